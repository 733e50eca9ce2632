// Tearing an instance down while work is queued: the page waits for the queue to drain,
// no callback arrives afterwards, nothing hangs, and the objects are no longer valid.
"use strict";

const TYPE = "application/x-kestrion-test";

test("queued calls run to the end but their callbacks never arrive", async () => {
  const el = embed(TYPE);
  const api = el.object;
  const child = api.child;
  const arrived = [];
  const note = (what) => (...a) => arrived.push([what, ...a]);
  for (let i = 0; i < 3; i++) api.sleepFor(100, note("ok"), note("err"));
  api.fail(0, "late failure", note("ok"), note("err"));
  const items = ["read", "on", "the", "main", "thread"];
  api.describe({ items }, note("ok"), note("err")); // needs the main thread after shutdown
  for (let i = 0; i < 5; i++) api.callFromWorker(note("posted"), i);
  const start = Date.now();
  el.remove();
  assert.ok(Date.now() - start >= 250, "removal waits for the queue to drain");
  await sleep(200);
  assert.deepEqual(arrived, []);
  assert.equal(el.object, null, "the element has no object any more");
  assert.throws(() => api.add(1, 2), "This object is no longer valid");
  assert.throws(() => api.version, "This object is no longer valid");
  assert.throws(() => { api.x = 1; }, "This object is no longer valid");
  assert.throws(() => child.ping(), "This object is no longer valid");
  el.remove(); // a second removal is harmless
});

test("an instance torn down right after a call with callbacks drops its post", async () => {
  const el = embed(TYPE);
  const cb = callbacks(300);
  el.object.nothing(cb.ok, cb.err);
  el.remove();
  await assert.rejects(cb.result, /no callback/);
});

test("other instances keep working while one goes", async () => {
  const a = embed(TYPE), b = embed(TYPE);
  const cb = callbacks();
  b.object.sleepFor(50, cb.ok, cb.err);
  a.object.sleepFor(50, () => {}, () => {});
  a.remove();
  assert.deepEqual((await cb.result).args, [50]);
  b.remove();
});

test("the browser shuts the module down and starts it again for the next object", () => {
  const el = embed(TYPE);
  const [starts, stops] = el.object.moduleEvents;
  shutdownPlugins();
  assert.equal(el.object, null, "shutting the module down removes its instances");
  const again = embed(TYPE);
  assert.deepEqual(again.object.moduleEvents, [starts + 1, stops + 1]);
  again.remove();
});

test("a scriptable object that outlives its plug-in object reports the plug-in invalid", async () => {
  const el = embed(TYPE);
  const api = el.object;
  const cb = callbacks();
  api.sleepFor(50, cb.ok, cb.err);
  el.releasePluginKeepObject(); // test hook: waits for the queue, then the plug-in object goes
  assert.deepEqual((await cb.result).args, [50], "queued work finished and reported first");
  assert.equal(el.object, api);
  assert.throws(() => api.add(1, 2), "1");
  const lone = callbacks();
  assert.equal(api.add(1, 2, null, lone.err), 0);
  assert.deepEqual((await lone.result).args, [1, "The plugin is invalid"]);
  const both = callbacks();
  api.add(1, 2, both.ok, both.err);
  assert.deepEqual(await both.result, { which: "err", args: [1, "The plugin is invalid"] });
  el.remove();
  assert.throws(() => api.version, "This object is no longer valid");
});

test("a page getter that tears the plug-in down while the worker reads the page object", async () => {
  // The worker reads "items" on the main thread; a getter of that array ends the instance
  // (or all plug-ins) in the middle of the read, and the read goes on afterwards.
  const teardowns = [(el) => el.remove(), () => shutdownPlugins()];
  for (const tearDown of teardowns) {
    const el = embed(TYPE);
    const api = el.object;
    const items = ["a", "b", "c"];
    Object.defineProperty(items, 1, { enumerable: true, get() { tearDown(el); return "b"; } });
    for (let i = 3; i < 200; i++) items.push("item" + i);
    const arrived = [];
    api.describe({ items }, (...a) => arrived.push(["ok", ...a]), (...a) => arrived.push(["err", ...a]));
    await sleep(200);
    assert.deepEqual(arrived, [], "the queued call's callbacks are dropped");
    assert.equal(el.object, null);
    assert.throws(() => api.version, "This object is no longer valid");
  }
});

test("a page getter that releases the plug-in object while the worker reads the page object", async () => {
  // The release waits until the read is over: the queued call finishes with what it read.
  const el = embed(TYPE);
  const api = el.object;
  const items = ["a", "b", "c"];
  Object.defineProperty(items, 1, { enumerable: true, get() { el.releasePluginKeepObject(); return "b"; } });
  const cb = callbacks();
  api.describe({ items }, cb.ok, cb.err);
  assert.deepEqual(await cb.result, { which: "ok", args: [{ items: ["a", "b", "c"] }] });
  assert.equal(el.object, api);
  assert.throws(() => api.add(1, 2), "1");
  el.remove();
});

test("releasing the plug-in object while a queued call still needs the main thread", async () => {
  const el = embed(TYPE);
  const api = el.object;
  const cb = callbacks();
  api.sleepFor(100, () => {}, () => {});
  api.describe({ items: ["read", "while", "releasing"] }, cb.ok, cb.err);
  el.releasePluginKeepObject(); // waits for the queue; the worker's read must still be answered
  assert.deepEqual(await cb.result, { which: "ok", args: [{ items: ["read", "while", "releasing"] }] });
  assert.throws(() => api.add(1, 2), "1");
  el.remove();
});
