// expect: timed out
// timeout: 2
// A page that keeps running is stopped at the timeout and fails.
test("never ends", () => new Promise(() => {
  const tick = () => setTimeout(tick, 10);
  tick();
}));
