// expect: thrown in a callback
// A plug-in callback that throws is an uncaught error of the page, even when every case passes.
test("passes, but leaves a throwing callback behind", async () => {
  const api = embed("application/x-kestrion-test").object;
  await new Promise((called) => {
    api.add(1, 2, () => { called(); throw new Error("thrown in a callback"); }, () => {});
  });
});
