// One of several browsers run at once against the same tokens while the runner pulls
// the token of slot 1 out and puts it back. Two plug-in objects each keep a queue of
// calls going (listing, login, hashing, signing, verifying) for SOAK.seconds, and on until
// it has changed a PIN and made a signature; every call
// must reach exactly one of its callbacks. Failures while the token is away are expected.
// Now and then an object changes the PIN of device 0 (slot 0, never pulled) and at once
// back, or saves or removes it in its browser's PIN cache; each browser has a plug-in
// folder of its own, and the runner sets the PIN outside the plug-in now and then, and
// back. Every PIN the token refuses that a page typed is counted, and acknowledged to the
// token's call trace by a call nothing else makes: the runner holds each try the token
// spent against these. With SOAK.fewWrong the pages also know the PIN the runner sets
// outside, and an object that typed a PIN the token refused types the other one next: few
// wrong PINs are typed, and the token's count of wrong tries is clear most of the time,
// so that a try spent after a good login elsewhere shows.
"use strict";

const stats = {
  calls: 0, ok: 0, err: 0, twice: 0, thrown: 0, signed: 0, codes: {},
  wrongPins: 0, wrongElsewhere: 0, changes: 0, saves: 0, removes: 0, heldBack: 0, fewestLeft: Infinity,
  unacknowledged: 0,
};
const open = new Set();
// What each plug-in object believes device 0's PIN is (USER_PIN unless SOAK.fewWrong).
const known = new Map();
const pinOf = (api) => known.get(api) || USER_PIN;

// The PIN an object puts on device 0 for a moment; only that object knows it.
const OTHER_PIN = "61738205";
// Each object may type a stale PIN at once: PINs are typed on device 0 only while more
// tries than that are left, so no page locks the PIN.
const KEEP_LEFT = 2 * SOAK.processes;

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

// The PIN tries device 0's token has left, read at every step that may type a PIN there.
async function triesLeft(api) {
  const left = await call(api, "getDeviceInfo", 0, api.TOKEN_INFO_PIN_RETRIES_LEFT);
  if (left.which !== "ok") return 0;
  stats.fewestLeft = Math.min(stats.fewestLeft, left.args[0]);
  return left.args[0];
}

// Tells the token's call trace that the page was told of a wrong PIN it typed: a digest
// on the token with the GOST R 34.11-94 hash, which the soak uses for nothing else. A
// lookup that ends a stale login first answers with an error, and the next one goes on.
// The page waits for it, so an object types no PIN before its last wrong one is told of:
// the runner relies on that.
async function acknowledge(api) {
  for (let i = 0; i < 20; i++) {
    const done = await call(api, "digest", 0, api.HASH_TYPE_GOST3411_94, "wrong PIN", { useHardwareHash: true });
    if (done.which === "ok") return;
  }
  stats.unacknowledged++;
}

// A call with a PIN the page typed: a refusal of that PIN is a try the page explains.
async function typed(api, method, device, ...args) {
  const result = await call(api, method, device, ...args);
  if (result.which === "err" && result.args[0] === api.errorCodes.PIN_INCORRECT) {
    if (device === 0) {
      stats.wrongPins++;
      if (SOAK.fewWrong && method === "login")
        known.set(api, pinOf(api) === USER_PIN ? SOAK.outsidePin : USER_PIN);
      await acknowledge(api);
    } else {
      stats.wrongElsewhere++;
    }
  }
  return result;
}

async function login(api, device) {
  if (device === 0 && (await triesLeft(api)) <= KEEP_LEFT) {
    stats.heldBack++;
    return;
  }
  await typed(api, "login", device, device === 0 ? pinOf(api) : USER_PIN);
}

async function pinWork(api) {
  if ((await triesLeft(api)) <= KEEP_LEFT) {
    stats.heldBack++;
    return;
  }
  const pick = Math.random();
  // Each change has the other objects type a wrong PIN or two: few of them with fewWrong.
  if (pick < (SOAK.fewWrong ? 0.01 : 0.4)) {
    // A page that believes the PIN was set outside changes nothing.
    if (pinOf(api) !== USER_PIN) return;
    if ((await typed(api, "changePin", 0, USER_PIN, OTHER_PIN, {})).which !== "ok") return;
    stats.changes++;
    // Pages know the PIN USER_PIN only: put it back before anything else, unless the
    // runner set the PIN outside the plug-in meanwhile (it puts USER_PIN back itself).
    for (let i = 0; ; i++) {
      const back = await typed(api, "changePin", 0, OTHER_PIN, USER_PIN, {});
      if (back.which === "ok" || back.args[0] === api.errorCodes.PIN_INCORRECT) break;
      assert.ok(i < 100, `the PIN cannot be put back: ${JSON.stringify(back.args)}`);
      await sleep(10);
    }
  } else if (pick < 0.7) {
    if ((await typed(api, "login", 0, pinOf(api))).which === "ok" &&
        (await call(api, "savePin", 0)).which === "ok")
      stats.saves++;
  } else if ((await call(api, "removePin", 0)).which === "ok") {
    stats.removes++;
  }
}

async function round(api, device) {
  const calls = [
    login(api, device),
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

// Past its time a page goes on until it has made what the checks at the end count on: on
// a slow machine (a sanitizer, a loaded host) a round takes long, and the checks wait on
// these events, not on the clock.
const stillNeeded = () => stats.changes === 0 || stats.signed === 0;

async function keepBusy(api, end) {
  while (Date.now() < end || stillNeeded()) {
    const listed = await call(api, "enumerateDevices");
    const devices = listed.which === "ok" ? listed.args[0] : [];
    await Promise.all(devices.map((device) => round(api, device)));
    if (Math.random() < 0.3) await pinWork(api);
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
  // The runner reads the count of wrong PINs from this line.
  print(`soak ${SOAK.id}: ${stats.changes} PIN changes and back, ${stats.saves} saved, ` +
        `${stats.removes} removed, ${stats.heldBack} held back, fewest tries left ${stats.fewestLeft}, ` +
        `${stats.wrongPins} wrong PINs typed`);
  assert.equal(open.size, 0, "calls without a callback");
  assert.equal(stats.twice, 0, "second callbacks");
  assert.equal(stats.thrown, 0, "calls that threw");
  assert.equal(stats.ok + stats.err + stats.thrown, stats.calls);
  assert.ok(stats.signed > 0, "signatures made at all");
  assert.equal(stats.wrongElsewhere, 0, "PINs refused on a token whose PIN nobody changes");
  assert.equal(stats.unacknowledged, 0, "wrong PINs the trace was not told of");
  assert.ok(stats.changes > 0, "PIN changes made at all");
});
