// Memory a page and its plug-in objects use: the page has the room a desktop browser
// gives it, a plug-in method is one function, and plug-in objects the page dropped go.
"use strict";

const TYPE = "application/x-kestrion-test";
const api = embed(TYPE).object;
const other = embed(TYPE).object;

test("a page holds more than 64 MiB of live script data", () => {
  const live = [];
  for (let i = 0; i < 3000000; i++) live.push({ index: i, half: i / 2 });
  gc();
  assert.equal(live.length, 3000000);
  assert.equal(live[2999999].index, 2999999);
});

test("a method read twice is the same function, one per object", () => {
  assert.ok(api.add === api.add);
  assert.ok(Object.getOwnPropertyDescriptor(api, "add").value === api.add);
  assert.ok(api.child.ping === api.child.ping);
  assert.notEqual(api.add, other.add, "each object has its own");
  const add = api.add;
  gc();
  assert.ok(api.add === add, "and keeps it across a collection");
});

test("objects a method returned and the page dropped are released after a collection", async () => {
  const before = api.liveChildren;
  const make = (n) => {
    for (let i = 0; i < n; i++) api.makeChild("dropped");
  };
  make(200);
  assert.equal(api.liveChildren, before + 200);
  const kept = api.makeChild("kept");
  gc();
  await sleep(0);  // the loop lets go of what the collector handed back
  assert.equal(api.liveChildren, before + 1, "only the object the page holds is left");
  assert.equal(kept.ping(), "pong");
  assert.ok(api.echo(kept) === kept, "and it keeps its identity");
});

test("a text read from a page object takes no more room on its way than a text argument", () => {
  const text = "0123456789abcdef".repeat(4 << 20);  // 64 MiB
  if (text.indexOf("#") !== -1) throw new Error("the text changed");  // flattens it first
  api.markPeak();
  const argument = api.peakGrowth(text);
  api.markPeak();
  const inObject = api.peakGrowth({ data: text });
  assert.ok(argument >= 64 * 1024, `the argument's own copy is counted (${argument} KiB)`);
  assert.ok(inObject < argument * 1.5, `${inObject} KiB for the object against ${argument} KiB`);
});
