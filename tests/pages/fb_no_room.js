// Run with --fail-texts-above 1048576 (tests/pages/CMakeLists.txt): a page string that
// would take more than 1 MiB finds no room, as when memory runs out while a result is made.
"use strict";

const api = embed("application/x-kestrion-test").object;

test("a queued result the browser has no room for reaches the error callback, and only it", async () => {
  const half = "a".repeat(600000);
  // 1.2 MB of ASCII: no room for it in any form.
  const ascii = callbacks();
  api.concat(half, half, ascii.ok, ascii.err);
  // As UTF-8 its characters take two bytes each (1.2 MB); one per byte (600 KB) they would
  // fit, garbled.
  const wide = callbacks();
  api.concat(half, "\u0416", wide.ok, wide.err);
  // Callbacks are posted in call order: once this one ran, the two before it have.
  const after = callbacks();
  api.concat("x", "\u0416", after.ok, after.err);
  assert.deepEqual(await after.result, { which: "ok", args: ["x|\u0416"] });
  for (const [name, cb] of [["ASCII", ascii], ["wide", wide]]) {
    const which = cb.calls.map((c) => c.which).join();
    assert.equal(which, "err", `${name}: the callbacks called`);
    const [code, message] = cb.calls[0].args;
    assert.equal(code, 1, name);
    assert.ok(/^out of memory/.test(message), `${name}: ${message}`);
  }
});

test("a result with no room is an error the page can catch on the synchronous path too", () => {
  const half = "a".repeat(600000);
  assert.throws(() => api.concat(half, half), /out of memory/);
  assert.throws(() => api.concat(half, "\u0416"), /out of memory/);
  assert.equal(api.concat("x", "\u0416"), "x|\u0416");
});
