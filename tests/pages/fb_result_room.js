// The room a big result takes on its way to the page, read from the process's peak
// memory (not run under a sanitizer: tests/pages/CMakeLists.txt).
"use strict";

const api = embed("application/x-kestrion-test").object;

test("a big result of Latin-1 characters beyond ASCII takes a byte a character in the page", () => {
  // Against an ASCII result of as many characters: one more byte of UTF-8 a character on
  // the plug-in's side, none more in the page (UTF-16 would be one more there too).
  const n = 16 << 20;
  const growth = (piece) => {
    gc(); // the texts before freed now, not while the peak is read
    api.markPeak();
    const text = api.repeat(piece, n);
    const kib = api.peakGrowth(0);
    assert.ok(text === piece.repeat(n), `the text of ${show(piece)}`);
    return kib * 1024;
  };
  const ascii = growth("e");
  const latin1 = growth("\u00e9");
  const more = (latin1 - ascii) / n;
  print(`bytes a character: ASCII ${ascii / n}, Latin-1 ${latin1 / n}`);
  assert.ok(more > 0.5 && more < 1.5, `${more} bytes a character more than ASCII's ${ascii / n}`);
});
