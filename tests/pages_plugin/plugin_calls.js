// The calling convention of the script methods and the device information methods.
// setup: $QXTOKEN init 4
// setup: $QXTOKEN add sorna 0
// setup: $QXTOKEN add foreign 2
"use strict";

const el = kestrion();
const api = el.object;

test("first enumeration in events form reports every present token as connected", async () => {
  const r = await queued(api, "enumerateDevices", { mode: api.ENUMERATE_DEVICES_EVENTS });
  assert.equal(r.value, undefined, "queued: an empty value at once");
  assert.deepEqual(r, { value: undefined, which: "ok", args: [{ connected: [0, 2], disconnected: [] }] });
  assert.deepEqual(api.enumerateDevices({ mode: 2 }), { connected: [], disconnected: [] }, "nothing changed since");
});

test("enumerateDevices calling forms", async () => {
  assert.deepEqual(api.enumerateDevices(), [0, 2]);
  assert.deepEqual(api.enumerateDevices(null), [0, 2]);
  const cb = callbacks();
  assert.deepEqual(api.enumerateDevices(cb.ok), [0, 2], "a lone function: synchronous");
  // Two functions: the first is the result callback (and the options), the second the error callback.
  const f = callbacks(), g = callbacks();
  assert.equal(api.enumerateDevices(f.ok, g.err), undefined);
  assert.deepEqual(await f.result, { which: "ok", args: [[0, 2]] });
  const lone = callbacks();
  assert.equal(api.enumerateDevices(undefined, lone.err), undefined);
  assert.deepEqual(await lone.result, { which: "err", args: [1, "Invalid Arguments"] });
  assert.equal(thrown(() => api.enumerateDevices(5, cb.err)), "1");
  assert.equal(thrown(() => api.enumerateDevices({ mode: 3 })), "2");
  assert.deepEqual((await queued(api, "enumerateDevices", { mode: 3 })).args, [2, "Bad parameters"]);
  assert.deepEqual((await queued(api, "enumerateDevices", { mode: {} })).args, [2, "bad cast"]);
  await sleep(50);
  assert.equal(cb.calls.length, 0, "callbacks of synchronous or refused calls never run");
});

test("device information", async () => {
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_LABEL), api.getDeviceLabel(0));
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_MODEL), api.getDeviceModel(0));
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_DEVICE_TYPE), api.getDeviceType(0));
  assert.equal(api.getDeviceType(0), api.TOKEN_TYPE_VELMORA_SORNA);
  assert.equal(api.getDeviceType(2), api.TOKEN_TYPE_UNKNOWN);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_SERIAL), "0000000031", "serial 1F in decimal");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false);
  const mech = api.getDeviceInfo(0, api.TOKEN_INFO_SUPPORTED_MECHANISMS);
  assert.deepEqual(Object.keys(mech).sort(), ["cipher", "hash", "sign"]);
  assert.ok(Array.isArray(mech.hash.software) && Array.isArray(mech.hash.hardware));
  const features = api.getDeviceInfo(0, api.TOKEN_INFO_FEATURES);
  assert.ok(Array.isArray(features.interfaces) && typeof features.journal === "boolean");
  assert.equal(thrown(() => api.getDeviceInfo(0, 15)), "2");
  assert.deepEqual((await queued(api, "getDeviceInfo", 0, api.TOKEN_INFO_LABEL)).args, [api.getDeviceLabel(0)]);
  assert.deepEqual((await queued(api, "getDeviceType", 0)).args, [1]);
  assert.equal(thrown(() => api.getDeviceLabel(7)), "3");
  assert.deepEqual(await queued(api, "getDeviceLabel", 7),
    { value: "", which: "err", args: [3, "No device has been found"] });
});

test("PIN tries left: the token's count, one less after a wrong PIN", () => {
  const left = () => api.getDeviceInfo(0, api.TOKEN_INFO_PIN_RETRIES_LEFT);
  assert.equal(left(), 10);
  assert.equal(thrown(() => api.login(0, "00000000")), String(api.errorCodes.PIN_INCORRECT));
  assert.equal(left(), 9);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 9);
  api.login(0, USER_PIN);
  api.logout(0);
  assert.equal(left(), 10, "the right PIN restores the count");
});

test("the framework refuses arguments before the method runs", () => {
  const cb = callbacks();
  assert.throws(() => api.sign(0, "a", "b"), "Error: Argument 4 is not optional.");
  assert.throws(() => api.sign(0, "a", "b", 0, {}, cb.ok, cb.err, 1), "Too many arguments, expected 7.");
  assert.throws(() => api.sign(0, "a", "b", 0, {}, 5, cb.err), /^Invalid argument conversion .* at index 6$/);
  assert.throws(() => api.getDeviceLabel(-1), /^Invalid argument conversion .* at index 1$/);
  assert.throws(() => api.getJournal(0, "01"), "Error: Argument 3 is not optional.");
  assert.throws(() => api.formatToken(0), "Error: Argument 2 is not optional.");
  assert.throws(() => api.enumerateStoreCertificates(), "Error: Argument 1 is not optional.");
});

test("failures by path: system errors, conversion failures and a lone error callback", async () => {
  const lone = callbacks();
  // A system error with a lone error callback: thrown as its code, the callback not called.
  assert.equal(thrown(() => api.sign(0, "01", "data", 7, {}, null, lone.err)), "2");
  // An option that cannot be converted.
  const detached = { detached: {} };
  assert.deepEqual((await queued(api, "sign", 0, "01", "data", 0, detached)).args, [2, "bad cast"]);
  assert.equal(api.sign(0, "01", "data", 0, detached, null, lone.err), "");
  assert.deepEqual(await lone.result, { which: "err", args: [1, "bad cast"] });
  assert.equal(lone.calls.length, 1, "the earlier system error did not reach it");
  assert.equal(thrown(() => api.sign(0, "01", "data", 0, detached)), "1");
  // Null options are an empty map: the call gets as far as the login check.
  assert.equal(thrown(() => api.sign(0, "01", "data", 0, null)), "19");
});

test("queued calls run in call order, each after the method returned", async () => {
  const order = [];
  const done = [];
  let returned = false;
  for (const id of [0, 2, 0]) {
    done.push(new Promise((resolve) => {
      api.getDeviceType(id, (t) => { order.push([id, t, returned]); resolve(); }, (c) => resolve(c));
    }));
  }
  returned = true;
  await Promise.all(done);
  assert.deepEqual(order, [[0, 1, true], [2, 0, true], [0, 1, true]]);
});

test("tearing an object down waits for its queue and drops its callbacks", async () => {
  const doomed = kestrion();
  const cb = callbacks();
  for (let i = 0; i < 3; ++i) doomed.object.getDeviceInfo(0, api.TOKEN_INFO_SUPPORTED_MECHANISMS, cb.ok, cb.err);
  doomed.object.authenticate(0, "01", "salt", cb.ok, cb.err);
  doomed.remove();
  await sleep(100);
  assert.equal(cb.calls.length, 0);
  assert.deepEqual(api.enumerateDevices(), [0, 2], "the other object goes on");
});

test("a page getter that tears the plug-in down while a queued call reads the page's options", async () => {
  // The worker reads the options (and then the custom extensions) through the main thread;
  // a getter ends the object, or all plug-ins, in the middle of that read.
  const teardowns = [["remove", (el) => el.remove()], ["shutdownPlugins", () => shutdownPlugins()]];
  for (const [how, tearDown] of teardowns) {
    for (const where of ["options", "customExtensions"]) {
      const doomed = kestrion();
      const extension = { oid: "1.2.643.100.111", value: "DAR0b29s", criticality: false };
      const custom = [extension];
      const options = { hashAlgorithm: 2, customExtensions: custom };
      const target = where === "options" ? options : custom;
      Object.defineProperty(target, where === "options" ? "a" : 1,
        { enumerable: true, get() { tearDown(doomed); return where === "options" ? 1 : extension; } });
      for (let i = 0; i < 100; i++) target[where === "options" ? "z" + i : i + 2] = extension;
      const cb = callbacks(300);
      doomed.object.createPkcs10(0, "01", [{ rdn: "commonName", value: "x" }], {}, options, cb.ok, cb.err);
      await assert.rejects(cb.result, /no callback/, `${how} in ${where}: the callbacks are dropped`);
      assert.equal(doomed.object, null, `${how} in ${where}`);
    }
  }
  // Synchronously: the call reads its options on the main thread and goes on afterwards.
  for (const [how, tearDown] of teardowns) {
    const doomed = kestrion();
    const gone = doomed.object;
    gone.enumerateDevices();
    const options = { get hashAlgorithm() { tearDown(doomed); return 2; } };
    assert.equal(thrown(() => gone.createPkcs10(0, "01", [{ rdn: "commonName", value: "x" }], {}, options)), "19",
      `${how}: the call ends as it would have`);
    assert.equal(doomed.object, null, how);
  }
  assert.deepEqual(kestrion().object.enumerateDevices(), [0, 2], "the plug-in goes on");
});
