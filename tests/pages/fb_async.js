// Calls with callbacks: queued on the instance's worker, results and errors posted back to
// the main thread in call order, never inside the call.
"use strict";

const el = embed("application/x-kestrion-test");
const api = el.object;

test("with both callbacks the call returns the default value and the result comes later", async () => {
  const cases = [
    ["add", [2, 3], 0, [5]],
    ["concat", ["a", "b"], "", ["a|b"]],
    ["echo", [{ k: 1 }], undefined, null],
    ["keys", [{ b: 1, a: 2 }], [], [["a", "b"]]],
    ["describe", [{ mode: 3 }], {}, [{ mode: 3 }]],
    ["truth", ["yes"], false, [true]],
    ["nothing", [], undefined, []],
    ["nullResult", [], undefined, [null]],
  ];
  for (const [name, args, immediate, delivered] of cases) {
    const cb = callbacks();
    let returned = false;
    const ok = (...a) => {
      assert.ok(returned, `${name}: the callback ran inside the call`);
      cb.ok(...a);
    };
    const r = api[name](...args, ok, cb.err);
    returned = true;
    assert.deepEqual(r, immediate, `${name}: immediate value`);
    const got = await cb.result;
    assert.equal(got.which, "ok", `${name}: ${show(got.args)}`);
    if (delivered) assert.deepEqual(got.args, delivered, `${name}: delivered`);
  }
  // A page object given back stays the page's own object.
  const obj = { k: 1 };
  const cb = callbacks();
  api.echo(obj, cb.ok, cb.err);
  assert.equal((await cb.result).args[0], obj);
});

test("queued calls run and report in call order", async () => {
  const order = [];
  const done = callbacks();
  api.sleepFor(50, (v) => order.push(v), done.err);
  api.add(1, 1, (v) => order.push(v), done.err);
  api.fail(7, "seven", done.err, (code) => order.push(`e${code}`));
  api.sleepFor(1, (v) => { order.push(v); done.ok(); }, done.err);
  assert.equal(order.length, 0, "nothing arrives inside the calls");
  await done.result;
  assert.deepEqual(order, [50, 2, "e7", 1]);
  assert.equal(done.calls.length, 1);
});

test("failures on the worker reach the error callback with a code and a message", async () => {
  const cases = [
    [() => api.fail.bind(api, 19, "User login required"), [19, "User login required"]],
    [() => api.fail.bind(api, 0, "plain failure"), [1, "plain failure"]],
    [() => api.describe.bind(api, { flag: {} }), [2, "bad cast"]],
    [() => api.describe.bind(api, { items: 5 }), [2, "bad cast"]],
  ];
  for (const [make, expected] of cases) {
    const cb = callbacks();
    make()(cb.ok, cb.err);
    const got = await cb.result;
    assert.equal(got.which, "err");
    assert.deepEqual(got.args, expected);
  }
});

test("a lone error callback gets only failures without a code, later", async () => {
  let returned = false;
  const cb = callbacks();
  const r = api.describe({ flag: {} }, null, (...a) => {
    assert.ok(returned, "the error callback ran inside the call");
    cb.err(...a);
  });
  returned = true;
  assert.deepEqual(r, {}, "the default value is returned");
  assert.deepEqual((await cb.result).args, [1, "bad cast"]);

  const cb2 = callbacks();
  assert.equal(api.fail(0, "oops", undefined, cb2.err), "");
  assert.deepEqual((await cb2.result).args, [1, "oops"]);

  // A failure with a code is thrown, and the lone error callback is not called.
  const cb3 = callbacks(300);
  assert.throws(() => api.fail(19, "login", null, cb3.err), "19");
  await assert.rejects(cb3.result, /no callback/);
});

test("a lone result callback is never called", async () => {
  const cb = callbacks(300);
  assert.equal(api.add(1, 2, cb.ok), 3);
  await assert.rejects(cb.result, /no callback/);
});

test("the worker reads page objects through the main thread", async () => {
  const items = ["x", 1, false];
  const nested = { deep: { a: 1 } };
  let reads = 0;
  const counted = {};
  Object.defineProperty(counted, "v", { enumerable: true, get() { reads++; return 4; } });
  const cb = callbacks();
  api.describe({ flag: 1, items, nested, mode: " 12 " }, cb.ok, cb.err);
  const got = await cb.result;
  assert.equal(got.which, "ok", show(got.args));
  assert.deepEqual(got.args[0], { flag: true, items: ["x", "1", "false"], nested: { deep: { a: 1 } }, mode: 12 });
  assert.equal(got.args[0].nested.deep, nested.deep, "nested objects stay references");

  const cb2 = callbacks();
  api.describe({ nested: counted }, cb2.ok, cb2.err);
  assert.deepEqual((await cb2.result).args[0], { nested: { v: 4 } });
  assert.equal(reads, 1);

  const throwing = {};
  Object.defineProperty(throwing, "bad", { enumerable: true, get() { throw new Error("getter failed"); } });
  const cb3 = callbacks();
  api.describe({ nested: throwing }, cb3.ok, cb3.err);
  assert.deepEqual((await cb3.result).args, [1, "getter failed"]);
});

test("posts from the worker arrive on the main thread in order", async () => {
  const got = [];
  const done = callbacks();
  for (let i = 0; i < 20; i++) api.callFromWorker((v) => { got.push(v); if (v === 19) done.ok(); }, i);
  await done.result;
  assert.deepEqual(got, [...Array(20).keys()]);
});

test("a post to a named member calls it on its object", async () => {
  const done = callbacks();
  const target = { seen: [], add(v) { this.seen.push(v); done.ok(); } };
  api.callFromWorker(target, 7, "add");
  await done.result;
  assert.deepEqual(target.seen, [7]);
});

test("a callback that is not a function: the call is refused or the post is dropped", async () => {
  assert.throws(() => api.add(1, 2, 5, () => {}), /^Invalid argument conversion from int64 to .* at index 3$/);
  const cb = callbacks();
  api.add(1, 2, {}, cb.err); // an object is accepted as a callback; calling it does nothing
  api.nothing(cb.ok, cb.err);
  assert.equal((await cb.result).which, "ok");
});
