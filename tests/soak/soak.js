// One of several browsers run at once against the same tokens while the runner pulls
// the token of slot 1 out and puts it back. Two plug-in objects each keep a queue of
// calls going (listing, login, hashing, signing, verifying) for SOAK.seconds; every call
// must reach exactly one of its callbacks. Failures while the token is away are expected.
"use strict";

const stats = { calls: 0, ok: 0, err: 0, twice: 0, thrown: 0, signed: 0, codes: {} };
const open = new Set();

// A queued call: resolves with {which, args} once its first callback ran.
function call(api, method, ...args) {
  stats.calls++;
  const id = stats.calls;
  open.add(id);
  return new Promise((resolve) => {
    let done = false;
    const finish = (which) => (...a) => {
      if (done) {
        stats.twice++;
        print(`soak: call ${id} (${method}) reached a second callback: ${which}`);
        return;
      }
      done = true;
      open.delete(id);
      stats[which]++;
      if (which === "err") stats.codes[a[0]] = (stats.codes[a[0]] || 0) + 1;
      resolve({ which, args: a });
    };
    try {
      api[method](...args, finish("ok"), finish("err"));
    } catch (e) {
      // With both callbacks a call reports through them, never by throwing.
      stats.thrown++;
      print(`soak: call ${id} (${method}) threw ${e && e.message}`);
      done = true;
      open.delete(id);
      resolve({ which: "thrown", args: [e] });
    }
  });
}

async function round(api, device) {
  const calls = [
    call(api, "login", device, USER_PIN),
    call(api, "enumerateKeys", device, ""),
    call(api, "digest", device, api.HASH_TYPE_GOST3411_12_256, "soak", {}),
  ];
  const certificates = await call(api, "enumerateCertificates", device, api.CERT_CATEGORY_USER);
  if (certificates.which === "ok" && certificates.args[0].length > 0) {
    const signed = await call(api, "sign", device, certificates.args[0][0], "soak data", api.DATA_FORMAT_PLAIN,
                              { detached: true });
    if (signed.which === "ok") {
      const verified = await call(api, "verify", device, signed.args[0],
                                  { data: "soak data", verifyCertificate: false });
      if (verified.which === "ok") {
        assert.equal(verified.args[0], true, "a fresh signature verifies");
        stats.signed++;
      }
    }
  }
  if (Math.random() < 0.2) calls.push(call(api, "logout", device));
  await Promise.all(calls);
}

async function keepBusy(api, end) {
  while (Date.now() < end) {
    const listed = await call(api, "enumerateDevices");
    const devices = listed.which === "ok" ? listed.args[0] : [];
    await Promise.all(devices.map((device) => round(api, device)));
    // A synchronous call now and then, while the other object's worker is busy.
    try {
      api.getDeviceLabel(0);
    } catch (e) {
      // the token may be away
    }
  }
}

test("every queued call reaches exactly one callback while a token comes and goes", async () => {
  const end = Date.now() + SOAK.seconds * 1000;
  await Promise.all([kestrion().object, kestrion().object].map((api) => keepBusy(api, end)));
  // Late second callbacks would show up now.
  await sleep(500);
  print(`soak ${SOAK.id}: ${stats.calls} calls, ${stats.ok} ok, ${stats.err} failed ` +
        `${JSON.stringify(stats.codes)}, ${stats.signed} signed and verified`);
  assert.equal(open.size, 0, "calls without a callback");
  assert.equal(stats.twice, 0, "second callbacks");
  assert.equal(stats.thrown, 0, "calls that threw");
  assert.equal(stats.ok + stats.err + stats.thrown, stats.calls);
  assert.ok(stats.signed > 0, "signatures made at all");
});
