// expect: expected a value other than 1
// A value equal to the one it must differ from fails its case.
test("fails", () => assert.notEqual(1, 1));
