// One measurement of bench/page from a page against the emulated token; run by
// run_page_bench.py after tests/pages_plugin/common.js and a line defining BENCH:
//   {mode: "prepare"}                  a GOST 2012-256 key pair; prints its request
//   {mode: "import", cert}             stores the issued certificate; prints its handle
//   {mode: "digest", mib, reps, queued}  ms per digest of mib MiB (sync or with callbacks)
//   {mode: "sign", handle, reps, how}  ms for the first signature, then ms per small
//                                      detached signature after it: "sync",
//                                      "callbacks" (one at a time) or "queued" (all at once)
//   {mode: "return", mib, reps}        ms for a queued digest of mib MiB to return (burst)
//   {mode: "memory", mib, call}        builds the text, then one digest ("none", "sync",
//                                      "callbacks"); the peak is read from outside
//   {mode: "cms", job, mib, reps, handle, ca, queued}  ms of one CMS call (reps 1) over
//                                      mib MiB of text, after an untimed small signature:
//                                      "sign-detached", "sign", "verify-detached",
//                                      "verify" (a message the page signed untimed before);
//                                      queued: with callbacks, until the result is back
//   {mode: "decrypt", mib, reps, handle}  ms of a queued cmsDecrypt of an envelope (made
//                                      untimed to the token's certificate) of mib MiB of
//                                      Cyrillic UTF-8, until its text is back in the page
// With reps 0, digest, return, cms and decrypt do all but the calls: the runner takes that run's
// CPU and page faults from the others' to count those of the calls alone.
"use strict";

const api = kestrion().object;
api.enumerateDevices();
api.login(0, USER_PIN);

// The same pattern page_ref builds, flat (not a rope) before any timing.
function pageText(mib) {
  const unit = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/";
  const text = unit.repeat((mib << 20) / unit.length);
  if (text.indexOf("#") !== -1) throw new Error("the pattern changed");  // flattens the rope
  return text;
}

function fail(code, message) {
  print(`error ${code} ${message}`);
  quit(1);
}

function queuedAll(count, start) {
  return new Promise((resolve) => {
    let done = 0;
    if (count === 0) resolve();
    const ok = () => { if (++done === count) resolve(); };
    for (let i = 0; i < count; i++) start(ok);
  });
}

(async () => {
  const b = BENCH;
  switch (b.mode) {
    case "prepare": {
      const key = api.generateKeyPair(0, null, "bench",
        { publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 });
      print(api.createPkcs10(0, key, [{ rdn: "commonName", value: "Bench Page" }],
        { keyUsage: ["digitalSignature"] }, { hashAlgorithm: api.HASH_TYPE_GOST3411_12_256 }));
      break;
    }
    case "import":
      print(`handle ${api.importCertificate(0, b.cert, api.CERT_CATEGORY_USER)}`);
      break;
    case "digest": {
      const text = pageText(b.mib);
      const start = performance.now();
      if (b.queued) {
        for (let i = 0; i < b.reps; i++)
          await new Promise((resolve) => api.digest(0, api.HASH_TYPE_GOST3411_12_256, text, {}, resolve, fail));
      } else {
        for (let i = 0; i < b.reps; i++) api.digest(0, api.HASH_TYPE_GOST3411_12_256, text, {});
      }
      print(`ms ${(performance.now() - start) / b.reps}`);
      break;
    }
    case "sign": {
      const content = "small content to sign";
      const opts = { detached: true };
      // The first signature reads the key and certificate from the token and the token
      // sets up its curve tables: timed apart, as the reference makes its key untimed.
      const first = performance.now();
      api.sign(0, b.handle, content, 0, opts);
      print(`first ${performance.now() - first}`);
      const start = performance.now();
      if (b.how === "sync") {
        for (let i = 0; i < b.reps; i++) api.sign(0, b.handle, content, 0, opts);
      } else if (b.how === "callbacks") {
        for (let i = 0; i < b.reps; i++)
          await new Promise((resolve) => api.sign(0, b.handle, content, 0, opts, resolve, fail));
      } else {
        await queuedAll(b.reps, (ok) => api.sign(0, b.handle, content, 0, opts, ok, fail));
      }
      print(`ms ${(performance.now() - start) / b.reps}`);
      break;
    }
    case "return": {
      // A burst of queued calls: the page's time per call until it has its value back.
      const text = pageText(b.mib);
      const start = performance.now();
      const done = queuedAll(b.reps, (ok) => api.digest(0, api.HASH_TYPE_GOST3411_12_256, text, {}, ok, fail));
      const elapsed = performance.now() - start;
      await done;
      print(`ms ${elapsed / b.reps}`);
      break;
    }
    case "cms": {
      const text = pageText(b.mib);
      const detached = b.job.endsWith("-detached");
      api.sign(0, b.handle, "small content to sign", 0, { detached: true });
      const message = b.job.startsWith("verify") ? api.sign(0, b.handle, text, 0, { detached }) : "";
      const start = performance.now();
      if (b.reps === 0) {
        // all but the call
      } else if (b.job.startsWith("sign") && b.queued) {
        await new Promise((resolve) => api.sign(0, b.handle, text, 0, { detached }, resolve, fail));
      } else if (b.job.startsWith("sign")) {
        api.sign(0, b.handle, text, 0, { detached });
      } else if (!api.verify(0, message, detached ? { data: text, CA: [b.ca] } : { CA: [b.ca] })) {
        fail(0, "the page's own message did not verify");
      }
      print(`ms ${performance.now() - start}`);
      break;
    }
    case "decrypt": {
      // 32 Cyrillic letters, 64 bytes of UTF-8.
      const text = "\u0430\u0431\u0432\u0433\u0434\u0435\u0436\u0437\u0438\u0439\u043a\u043b\u043c\u043d\u043e\u043f"
        .concat("\u0440\u0441\u0442\u0443\u0444\u0445\u0446\u0447\u0448\u0449\u044a\u044b\u044c\u044d\u044e\u044f")
        .repeat((b.mib << 20) / 64);
      const envelope = api.cmsEncrypt(0, "", [api.getCertificate(0, b.handle)], text, {});
      const key = api.getKeyByCertificate(0, b.handle);
      const start = performance.now();
      for (let i = 0; i < b.reps; i++) {
        const back = await new Promise((resolve) => api.cmsDecrypt(0, key, envelope, {}, resolve, fail));
        if (back.length !== text.length) fail(0, `${back.length} characters back of ${text.length}`);
      }
      print(`ms ${b.reps ? (performance.now() - start) / b.reps : 0}`);
      break;
    }
    case "memory": {
      const text = pageText(b.mib);
      if (b.call === "sync") api.digest(0, api.HASH_TYPE_GOST3411_12_256, text, {});
      if (b.call === "callbacks")
        await new Promise((resolve) => api.digest(0, api.HASH_TYPE_GOST3411_12_256, text, {}, resolve, fail));
      print(`length ${text.length}`);
      break;
    }
  }
  quit(0);
})();
