// Results a plug-in made wait in the main thread's loop while the process may take only a
// few MiB of data more: a real RLIMIT_DATA, set by the test plug-in from what the process
// holds at that moment, so the page does not depend on the machine. Whatever has no room
// reaches the error callback; every call hears exactly once. Big texts the page holds stay
// held to its end: one it dropped could be freed during a delivery and make room.
"use strict";

const api = embed("application/x-kestrion-test").object;
const KIB = 1024;
const PIECE = "0123456789abcdef".repeat(64);  // 1 KiB of ASCII
const WIDE = "\u0436";
const held = [];
const queued = [];  // every call's callbacks

// Flat before any limit: a comparison would otherwise flatten it under one.
function flat(text) {
  if (text.indexOf("#") !== -1) throw new Error("the text changed");
  return text;
}

// Queues repeat(piece, times) for each pair, lets the worker make every result, then lets
// the process take only roomMiB more data while they reach the page; the limit stays.
// Results are posted in call order: once a last small call's callback ran, theirs have.
async function deliverWithRoom(calls, roomMiB) {
  const pairs = calls.map(([piece, times]) => {
    const cb = callbacks();
    api.repeat(piece, times, cb.ok, cb.err);
    queued.push(cb);
    return cb;
  });
  const last = callbacks();
  api.repeat(WIDE, 1, last.ok, last.err);
  api.waitIdle();
  api.limitData(roomMiB);
  try {
    assert.deepEqual(await last.result, { which: "ok", args: [WIDE] }, "the small call after them");
  } finally {
    for (const cb of pairs) cb.cancel();
  }
  held.push(pairs);
  return pairs;
}

// The one callback of a call: true when it got its result whole, false when it was refused
// for lack of room (the only outcome when expected is null).
function delivered(cb, expected, detail) {
  assert.equal(cb.calls.length, 1, `${detail}: callbacks called`);
  const [{ which, args }] = cb.calls;
  if (which === "ok") {
    assert.equal(args.length, 1, detail);
    assert.notEqual(expected, null, `${detail}: delivered, where it has no room`);
    assert.ok(args[0] === expected, `${detail}: a result of ${args[0].length} characters is not the one made`);
    return true;
  }
  assert.deepEqual([args.length, args[0]], [2, 1], `${detail}: the error callback's arguments`);
  assert.ok(/out of memory/.test(args[1]), `${detail}: ${args[1]}`);
  return false;
}

test("under a data limit, results of 20 and 100 MiB reach exactly one callback; a call after them succeeds", async () => {
  const r20 = flat(PIECE.repeat(20 * KIB)), r10 = flat(PIECE.repeat(10 * KIB));
  held.push(r20, r10);
  try {
    // 64 MiB hold a 20 MiB result even copied on its way, never a 100 MiB one.
    const [c20, c100] = await deliverWithRoom([[PIECE, 20 * KIB], [PIECE, 100 * KIB]], 64);
    assert.ok(delivered(c20, r20, "20 MiB"), "the 20 MiB result arrives");
    assert.ok(!delivered(c100, null, "100 MiB"));
    // The refused result's room is back: a call of 10 MiB (several times that on its way
    // through the worker) under the same limit.
    const again = callbacks();
    api.repeat(PIECE, 10 * KIB, again.ok, again.err);
    const { which, args } = await again.result;
    assert.equal(which, "ok", `the call after them: ${args}`);
    assert.ok(args[0] === r10, "the call after them: its result");
    queued.push(again);
  } finally {
    api.limitData(0);
  }
});

test("under a data limit, a result with a character outside Latin-1 arrives whole or is refused, never garbled", async () => {
  // 4 MiB of UTF-8 that take 8 MiB as a page string of two-byte characters, 4 MiB as one of
  // a byte each: room between the two fits only the garbled form. Steps of half the text
  // meet that span wherever the copies on the way put it.
  const piece = PIECE.slice(1) + WIDE;
  const expected = flat(piece.repeat(4 * KIB));
  held.push(expected);
  const seen = [];
  try {
    for (let room = 4; room <= 16; room += 2) {
      const [cb] = await deliverWithRoom([[piece, 4 * KIB]], room);
      seen.push(delivered(cb, expected, `${room} MiB of room`) ? "whole" : "refused");
      api.limitData(0);
    }
  } finally {
    api.limitData(0);
  }
  print(`room 4..16 MiB: ${seen.join(" ")}`);
  assert.equal(seen[0], "refused", "4 MiB of room hold no 8 MiB page string");
  assert.equal(seen[seen.length - 1], "whole", "16 MiB of room hold it");
});

test("no call heard twice", async () => {
  const last = callbacks();
  api.repeat(WIDE, 1, last.ok, last.err);
  await last.result;
  assert.deepEqual(queued.map((cb) => cb.calls.length), queued.map(() => 1));
});
