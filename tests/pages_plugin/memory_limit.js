// Run in a browser whose memory is limited, with the bound on what queued calls hold
// lowered to 4 MiB (see CMakeLists.txt): a text the browser has no room to copy is an error
// the page catches at once, and a queued call past the bound goes to its error callback
// before its text is copied, whatever room the browser has. The page goes on.
// stdout: memory limit: 3 ran, 1 thrown at once, 2 to the error callback
"use strict";

const api = kestrion().object;
api.enumerateDevices();
const MIB = 1 << 20;
// Held once, never twice, under the data limit; no room for it under a sanitizer either.
const HUGE = "0123456789abcdef".repeat((300 * MIB) / 16);
if (HUGE.indexOf("#") !== -1) throw new Error("the text changed");  // flattens it first
const TEXT = "0123456789abcdef".repeat(MIB / 16);  // room for it in every build

function messageOf(e) {
  return String(e && e.message !== undefined ? e.message : e);
}

test("queued calls past the bound go to their error callbacks without a copy, and the page goes on", async () => {
  const hash = api.HASH_TYPE_GOST3411_12_256;
  const thrown = [];
  try {
    api.digest(0, hash, HUGE, {});
  } catch (e) {
    thrown.push(messageOf(e));
  }
  // The worker reads the recipients from the page, which waits until this test awaits: the
  // calls queued behind it stay queued. It holds the one byte of its data.
  const first = callbacks(600000);
  api.cmsEncrypt(0, "", ["not a certificate"], "x", {}, first.ok, first.err);
  // 1 + 3 MiB fill the bound; the fourth MiB and the huge text pass it.
  const pending = [];
  for (const text of [TEXT, TEXT, TEXT, TEXT, HUGE]) {
    const cb = callbacks(600000);
    try {
      assert.equal(api.digest(0, hash, text, {}, cb.ok, cb.err), "");
      pending.push(cb.result);
    } catch (e) {
      cb.cancel();
      thrown.push(messageOf(e));
    }
  }
  assert.equal((await first.result).which, "err", "the first call's recipient is no certificate");
  const settled = await Promise.all(pending);
  const results = settled.filter((r) => r.which === "ok").map((r) => r.args[0]);
  const refused = settled.filter((r) => r.which === "err").map((r) => r.args);
  print(`memory limit: ${results.length} ran, ${thrown.length} thrown at once, ${refused.length} to the error callback`);
  for (const m of thrown) assert.ok(/^out of memory: no room for a text of 314572800 characters/.test(m), `thrown: ${m}`);
  for (const [code, m] of refused)
    assert.ok(code === 1 && /^Queued calls already hold 4 MiB of data; [0-9]+ MiB more would pass the 4 MiB they may hold at once/.test(m),
              `error callback: ${code} ${m}`);
  assert.deepEqual(refused.map(([, m]) => /; ([0-9]+) MiB more/.exec(m)[1]), ["1", "300"]);

  // The queue has drained: what it held is back, and the digests agree.
  const digest = api.digest(0, hash, TEXT, {});
  assert.deepEqual(results, [digest, digest, digest]);
  assert.deepEqual(await queuedResult(api, "digest", 0, hash, TEXT, {}), [digest]);
});
