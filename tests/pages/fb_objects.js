// The scriptable object: properties, read-only constants, dynamic attributes, standard
// members, member names and object identity.
"use strict";

const TYPE = "application/x-kestrion-test";
const first = embed(TYPE);
const second = embed(TYPE);
const api = first.object;
const other = second.object;

test("the element keeps one scriptable object", () => {
  assert.equal(first.object, api);
  assert.notEqual(api, other, "each instance has its own");
  assert.equal(first.error, 0);
});

test("standard members and properties", () => {
  assert.equal(api.valid, true);
  assert.equal(api.value, "<JSAPI-Auto Javascript Object>");
  assert.equal(api.toString(), "<JSAPI-Auto Javascript Object>");
  assert.equal(String(api), "<JSAPI-Auto Javascript Object>");
  assert.equal(api.version, "1.0");
  api.version = "2.0";
  api.valid = false;
  assert.equal(api.version, "1.0", "a write through a dummy setter is ignored");
  assert.equal(api.valid, true);
  assert.ok(api.fsPath.endsWith("/libfbtestplugin.so") && api.fsPath.startsWith("/"), api.fsPath);
});

test("constants are read-only to setAttribute but a plain assignment replaces them on one object", () => {
  assert.equal(api.CONST_INT, 7);
  assert.equal(api.CONST_UL, 16384);
  assert.equal(api.getAttribute("CONST_UL"), 16384);
  assert.equal(api.getAttribute("NO_SUCH"), undefined);
  assert.throws(() => api.setAttribute("CONST_UL", 1), "Cannot set read-only property CONST_UL");
  assert.equal(api.CONST_UL, 16384);
  delete api.CONST_INT;
  assert.equal(api.CONST_INT, 7, "deleting a constant leaves it");
  api.CONST_UL = 1;
  assert.equal(api.CONST_UL, 1);
  assert.equal(other.CONST_UL, 16384, "the other instance keeps its constant");
  api.setAttribute("CONST_UL", 3);
  assert.equal(api.getAttribute("CONST_UL"), 3, "the replaced attribute is writable");
});

test("dynamic attributes and methods", () => {
  const f = () => 1;
  api.extra = f;
  assert.equal(api.extra, f, "a page object stored on the plug-in object comes back as itself");
  api.setAttribute("made", "here");
  assert.equal(api.made, "here");
  assert.ok("extra" in api && "add" in api && !("nope" in api));
  assert.equal(api.nope, undefined);
  assert.throws(() => { api.add = 5; }, "This property cannot be changed");
  assert.equal(api.add(1, 1), 2, "the method stays callable");
  assert.equal(typeof api.add, "function");
  const add = api.add;
  assert.equal(add(2, 2), 4, "a method taken off its object still calls it");
});

test("member names are listed sorted by their characters", () => {
  const names = Object.keys(other);
  assert.deepEqual(names, [...names].sort());
  for (const n of ["CONST_INT", "CONST_UL", "add", "child", "getAttribute", "setAttribute", "toString", "valid",
    "value", "version"])
    assert.ok(names.includes(n), n);
  assert.ok(Object.keys(api).includes("extra"), "dynamic attributes are listed");
});

test("child objects: identity kept, held weakly or retained", () => {
  assert.equal(api.child, api.child, "the same object on every read");
  assert.equal(api.child.ping(), "pong");
  assert.equal(api.child.name, "child");
  const made = api.makeChild("made");
  assert.equal(made.name, "made");
  assert.notEqual(made, api.makeChild("made"), "a new object each call");
  gc();
  assert.equal(made.ping(), "pong", "a retained object stays while the page holds it");
  assert.equal(api.echo(made), made, "a scriptable object passed back keeps its identity");
});
