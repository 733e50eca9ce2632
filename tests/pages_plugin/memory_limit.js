// Run in a browser whose memory is limited (see CMakeLists.txt): the page queues digests of a
// text much larger than what the browser can copy for all of them. Each call either runs or
// fails with an error the page can catch - thrown at once when the browser has no room
// for the text, or through the error callback when the queue is full - and the page goes on.
"use strict";

const api = kestrion().object;
api.enumerateDevices();
const TEXT = "0123456789abcdef".repeat((300 << 20) / 16);
if (TEXT.indexOf("#") !== -1) throw new Error("the text changed");  // flattens it first

test("queued digests of a text memory cannot hold for all are refused one by one, and the page goes on", async () => {
  const hash = api.HASH_TYPE_GOST3411_12_256;
  const thrown = [], pending = [];
  for (let i = 0; i < 40; i++) {
    const cb = callbacks(600000);
    try {
      assert.equal(api.digest(0, hash, TEXT, {}, cb.ok, cb.err), "");
      pending.push(cb.result);
    } catch (e) {
      cb.cancel();
      thrown.push(String(e && e.message !== undefined ? e.message : e));
    }
  }
  const settled = await Promise.all(pending);
  const results = settled.filter((r) => r.which === "ok").map((r) => r.args[0]);
  const refused = settled.filter((r) => r.which === "err").map((r) => r.args);
  for (const m of thrown) assert.ok(/out of memory/.test(m), `thrown: ${m}`);
  for (const [code, m] of refused)
    assert.ok(code === 1 && /they may hold at once|out of memory|bad_alloc/.test(m), `error callback: ${code} ${m}`);
  assert.ok(thrown.length + refused.length > 0, "no call ran out of room: the limit did not bite");
  print(`memory limit: ${results.length} ran, ${thrown.length} thrown at once, ${refused.length} to the error callback`);

  // The memory is back: the same text goes through (unless no copy of it ever fits), and
  // agrees with every call that ran.
  let digest;
  try {
    digest = api.digest(0, hash, TEXT, {});
  } catch (e) {
    assert.ok(/out of memory/.test(e.message) && results.length === 0, `thrown: ${e.message}`);
  }
  for (const r of results) assert.equal(r, digest);
  assert.deepEqual((await queuedResult(api, "digest", 0, hash, "abc", {})), [api.digest(0, hash, "abc", {})]);
});
