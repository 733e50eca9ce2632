// Synchronous calls: argument rules and messages, value conversion both ways, thrown texts.
"use strict";

const TYPE = "application/x-kestrion-test";
const el = embed(TYPE);
const api = el.object;

test("values go to the plug-in and come back", () => {
  const cases = [
    [1, 1], [-7, -7], [2.5, 2.5], [0, 0], [true, true], [false, false],
    ["text", "text"], ["", ""], ["Привет", "Привет"], [null, null], [undefined, undefined],
  ];
  for (const [given, back] of cases) assert.equal(api.echo(given), back, show(given));
  const fn = function () {};
  const obj = { a: 1 };
  assert.equal(api.echo(fn), fn, "a function keeps its identity");
  assert.equal(api.echo(obj), obj, "an object keeps its identity");
  assert.equal(api.same(obj), obj);
  assert.equal(api.same(null), null, "a null page object reaches the page as null");
});

test("numbers, texts, maps and lists convert to the declared types", () => {
  assert.equal(api.add(2, 3), 5);
  assert.equal(api.add("40", 2), 42, "text holding a number");
  assert.equal(api.add(true, 1.9), 2, "boolean is 1, a fraction is cut");
  assert.equal(api.add(-0.5, 0), 0, "-0.5 is cut to 0");
  assert.equal(api.concat(12, false), "12|false");
  assert.deepEqual(api.keys({ b: 1, a: 2, Z: 3 }), ["Z", "a", "b"], "keys in byte order");
  assert.deepEqual(api.keys(null), [], "null gives an empty map");
  assert.equal(api.count([1, 2, 3]), 3);
  assert.equal(api.count(undefined), 0, "undefined gives an empty list");
  assert.deepEqual(api.describe({ flag: "YES", items: ["a", 2, true], nested: { x: [1] }, mode: "7" }),
    { flag: true, items: ["a", "2", "true"], nested: { x: [1] }, mode: 7 });
  assert.equal(api.nullResult(), null);
  assert.equal(api.nothing(), undefined);
});

test("boolean conversion of values", () => {
  const cases = [
    ["y", true], ["T", true], ["yes", true], ["1", true], ["TRUE", true],
    ["2", false], ["no", false], ["on", false], ["", false], [2, true], [0.5, false], [0, false],
  ];
  for (const [v, expected] of cases) assert.equal(api.truth(v), expected, show(v));
  assert.throws(() => api.truth({}), "1", "an object is a conversion failure");
});

test("the argument checks refuse calls before the method runs", () => {
  const cases = [
    [() => api.add(1), "Error: Argument 2 is not optional."],
    [() => api.add(), "Error: Argument 1 is not optional."],
    [() => api.add(1, 2, null, null, 5), "Too many arguments, expected 4."],
    [() => api.add(-1, 2), /^Invalid argument conversion from int64 to unsigned long at index 1$/],
    [() => api.add(1, null), /^Invalid argument conversion from null to unsigned long at index 2$/],
    [() => api.add(1, {}), /^Invalid argument conversion from JSObject to unsigned long at index 2$/],
    [() => api.add(1, "x1"), /^Invalid argument conversion from string to unsigned long at index 2$/],
    [() => api.add(1, "2 and more"), /^Invalid argument conversion from string to unsigned long at index 2$/],
    [() => api.add("0\0x", 2), /^Invalid argument conversion from string to unsigned long at index 1$/],
    [() => api.add(1, 2, 3), /^Invalid argument conversion from int64 to .* at index 3$/],
    [() => api.add(1, 2, () => 1, "f"), /at index 4$/],
    [() => api.concat(undefined), /^Invalid argument conversion from undefined to std::string at index 1$/],
    [() => api.keys(5), /^Invalid argument conversion from int64 to FB::VariantMap at index 1$/],
    [() => api.count({ length: 1 }), /^Invalid argument conversion from JSObject to FB::VariantList at index 1$/],
    [() => api.add(1.8446744073709552e19, 0), /at index 1$/],
  ];
  for (const [call, message] of cases) assert.throws(call, message);
});

test("optional parameters: absent, null and undefined are not given", () => {
  assert.equal(api.concat("a"), "a|(none)");
  assert.equal(api.concat("a", null), "a|(none)");
  assert.equal(api.concat("a", undefined), "a|(none)");
  assert.equal(api.concat("a", ""), "a|", "empty text is given");
  assert.equal(api.echo(), undefined, "a missing plain value is undefined");
});

test("a failure becomes a script exception with its text", () => {
  assert.throws(() => api.fail(19, "User login required"), "19");
  assert.throws(() => api.fail(0, "boom"), "1");
  assert.throws(() => api.fail(19, "x", () => {}), "19", "a lone result callback changes nothing");
  assert.throws(() => api.missing(), /is not a function/);
});

test("the soft conversion to a page object", () => {
  const f = () => {};
  assert.equal(api.soft(f), f);
  assert.equal(api.soft(undefined), null);
  assert.equal(api.soft(null), null);
  assert.throws(() => api.soft(5), /^Invalid argument conversion from int64 to FB::JSObjectPtr at index 1$/);
});

test("texts cross whole, zero bytes included, both ways", () => {
  for (const text of ["a\0b", "\0", "\0\0x\0", "Пр\0ивет"]) {
    assert.equal(api.echo(text), text, show(text));
    assert.equal(api.concat(text, text), text + "|" + text, show(text));
  }
  assert.deepEqual(api.keys({ "k\0ey": 1, k: 2 }), ["k", "k\0ey"], "keys too");
  assert.deepEqual(api.describe({ items: ["x\0y"] }), { items: ["x\0y"] });
  assert.throws(() => api["add\0x"](1, 2), /is not a function/, "a member name is not cut short either");
});

test("lists beyond the bound are refused at once", async () => {
  const huge = [];
  huge.length = 2 ** 32 - 1; // a sparse array: cheap to make, 2^32-1 elements to copy
  const message = "a list longer than 1048576 elements cannot be passed to a plug-in";
  assert.throws(() => api.count(huge), message);
  assert.throws(() => api.describe({ items: huge }), "1", "read inside the method: its failure is a plain one");
  const cb = callbacks();
  api.describe({ items: huge }, cb.ok, cb.err); // read on the worker through the main thread
  assert.deepEqual(await cb.result, { which: "err", args: [1, message] });
  const sparse = [];
  sparse.length = 5000;
  assert.equal(api.count(sparse), 5000, "below the bound a sparse list is read whole");
});

test("Latin-1 texts cross as UTF-8, however long their ASCII start", () => {
  // "\u00c3\u00a9" sent as its Latin-1 bytes would come back as the one character "é".
  // Up to a text of several MiB, left for the UTF-8 path near its end.
  for (const ascii of [0, 1, 65535, 65536, 65537, 200000, 300000, 3 << 20, 9 << 20]) {
    const text = "x".repeat(ascii) + "\u00c3\u00a9" + "y".repeat(ascii % 7);
    assert.ok(api.echo(text) === text, `changed after ${ascii} ASCII characters`);
    const plain = "x".repeat(ascii) + "y";
    assert.ok(api.echo(plain) === plain, `${ascii + 1} ASCII characters changed`);
  }
});

test("a Latin-1 text's non-ASCII characters are found in every byte the ASCII check reads", () => {
  // The check reads a 64 KiB piece 64 bytes a step (four 16-byte lanes), then 8-byte words,
  // then single bytes: an 80-byte piece has one step and two words. The pair is put at
  // every place of it, in the first piece and in a later one.
  for (const before of [0, 65536]) {
    for (let at = 0; at <= 78; at++) {
      const text = "x".repeat(before + at) + "\u00c3\u00a9" + "y".repeat(78 - at);
      assert.ok(api.echo(text) === text, `changed with the pair at byte ${at} of a piece, after ${before}`);
    }
  }
});

test("a lone non-ASCII Latin-1 character is found in every byte the ASCII check reads", () => {
  // A pair has a second byte for a check that skips one to see; a lone "\u00e9" passed as its
  // Latin-1 byte would come back unchanged, but the UTF-8 beside it would not: the result of
  // concat is then not UTF-8, and its "\u0416" reaches the page as two Latin-1 characters.
  for (const before of [0, 65536]) {
    for (let at = 0; at <= 79; at++) {
      const text = "x".repeat(before + at) + "\u00e9" + "y".repeat(79 - at);
      assert.ok(api.concat(text, "\u0416") === text + "|\u0416", `changed with it at byte ${at}, after ${before}`);
    }
  }
});

test("big results reach the page whole, ASCII or not, returned and through callbacks", async () => {
  // Above 2 MiB an ASCII result is copied in 64 KiB pieces, each checked just before its
  // copy; any other is decoded whole, from whichever piece shows it, to Latin-1 when every
  // character fits, else to UTF-16.
  const piece = 65536;
  const ascii = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/".repeat((2 << 20) / 64 + 16);
  const cases = [
    ["ASCII", ascii, "end"],
    ["ASCII with zero characters", ascii + "\0" + ascii.slice(0, 100), "\0"],
    ["Latin-1 at its very end", ascii, "\u00e9"],
    ["Latin-1 at a later piece's first byte", "x".repeat(5 * piece) + "\u00e9" + ascii, "y"],
    ["Latin-1 at a piece's last byte", "x".repeat(6 * piece - 1) + "\u00e9" + ascii, "y"],
    ["Latin-1 only, none of it ASCII", "\u00e9\u00ff\u0080".repeat(1 << 19), "\u00c0"],
    ["Latin-1 with a zero character", "\u00e9".repeat(3 << 19), "\0\u00e9"],
    ["beyond Latin-1 at its start", "\u0416" + ascii, "z"],
    ["beyond Latin-1 in a later piece", ascii + "\u0416" + ascii.slice(0, 999), "z"],
    ["beyond Latin-1 at its very end", "\u00e9" + ascii, "\u0416"],
    ["Cyrillic throughout", "\u0436\u0416\u044f".repeat(1 << 19), "\u0436"],
    ["a surrogate pair at its very end", ascii, "\u{1F600}"],
    ["a surrogate pair across a piece's edge", "x".repeat(5 * piece - 2) + "\u{1F600}" + ascii, "y"],
    ["surrogate pairs and three-byte characters", "\u{10FFFF}\u20ac\u{1F600}".repeat(1 << 18), "\uffff"],
  ];
  for (const [name, a, b] of cases) {
    const expected = a + "|" + b;
    const got = api.concat(a, b);
    assert.ok(got.length === expected.length && got === expected, `${name}: returned`);
    const cb = callbacks();
    api.concat(a, b, cb.ok, cb.err);
    const { which, args } = await cb.result;
    assert.equal(which, "ok", name);
    assert.ok(args[0].length === expected.length && args[0] === expected, `${name}: through the callback`);
  }
});

test("a big result that is not UTF-8 reaches the page a character per byte, as a small one does", async () => {
  // Bytes written as Latin-1 characters (the test plug-in hands back their values), with
  // what the page gets when they are UTF-8; null: they are not, and come back as they went.
  const cases = [
    ["two-byte", "\u00d0\u0096", "\u0416"],
    ["four-byte", "\u00f0\u009f\u0098\u0080", "\u{1F600}"],
    ["Latin-1", "\u00c3\u00a9", "\u00e9"],
    ["a lone continuation byte", "\u0080", null],
    ["a four-byte character cut short", "\u00f0\u009f\u0098", null],
    ["a surrogate", "\u00ed\u00a0\u0080", null],
    ["an overlong form", "\u00c0\u00af", null],
    ["an overlong three-byte form", "\u00e0\u0080\u00af", null],
    ["beyond U+10FFFF", "\u00f4\u0090\u0080\u0080", null],
    ["a byte no UTF-8 has", "\u00ff", null],
  ];
  // In a small result, and in big ones: alone among ASCII, among Latin-1 (whose decoding
  // reads the whole text first) and beside a character beyond Latin-1, at either end.
  // A form of (the bytes, "\u00e9", "\u0416"), each given as bytes or as the page reads them.
  const ascii = "x".repeat((2 << 20) + 7);
  const forms = [
    ["small", (b) => "a" + b + "z"],
    ["big, at the end", (b) => ascii + b],
    ["big, at the start, Latin-1 after", (b, e) => b + ascii + e],
    ["big, beyond Latin-1 before", (b, e, zh) => zh + ascii + b],
  ];
  for (const [name, bytes, decoded] of cases) {
    // UTF-8 is the control: in a small result and one big one.
    for (const [where, form] of decoded === null ? forms : forms.slice(0, 2)) {
      const given = form(bytes, "\u00c3\u00a9", "\u00d0\u0096");
      const expected = decoded === null ? given : form(decoded, "\u00e9", "\u0416");
      const detail = `${name}, ${where}`;
      const got = api.bytes(given);
      assert.ok(got.length === expected.length && got === expected, `${detail}: returned ${got.length} characters`);
      if (where !== "big, at the end") continue;  // the same decoding through a callback
      const cb = callbacks();
      api.bytes(given, cb.ok, cb.err);
      const { which, args } = await cb.result;
      assert.equal(which, "ok", detail);
      assert.ok(args[0] === expected, `${detail}: through the callback`);
    }
  }
});
