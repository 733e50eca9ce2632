// expect: the page ended without quit()
// A test that waits on a promise nothing settles stops the page before its closing line.
"use strict";
test("waits for nothing that comes", () => new Promise(() => {}));
