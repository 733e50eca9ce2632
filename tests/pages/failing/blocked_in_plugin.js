// expect: timed out: the page is blocked
// timeout: 2
// A page blocked in plug-in code never returns to the loop that checks the timeout: the
// browser still ends it, with a message, soon after its timeout.
test("blocks in a synchronous plug-in call", () => {
  embed("application/x-kestrion-test").object.sleepFor(600000);
});
