// The standard RSA paths with callbacks, on a SoftHSM2 token bound as the maker's.
// setup: softhsm2-util --init-token --free --label first --so-pin 20491736 --pin 50836294 >/dev/null
// issue: prepare_rsa.js
// before: sh "$KEEP_TOKEN_KEYS"
// stock checks: 3
// requests: 1
// raw checks: 1
"use strict";

const api = kestrion().object;
const [CERT] = ISSUED.certificates;
load("rsa_common.js");
const call = async (method, ...args) => (await queuedResult(api, method, ...args))[0];

test("RSA flows on SoftHSM2, with callbacks", async () => {
  const [id] = await call("enumerateDevices", {});
  assert.equal(await call("getDeviceLabel", id), "first");
  const wrong = await queued(api, "login", id, "00000000");
  assert.deepEqual([wrong.which, wrong.args[0]], ["err", 17]);
  await call("login", id, USER_PIN);
  assert.equal(await call("getDeviceInfo", id, api.TOKEN_INFO_IS_LOGGED_IN), true);

  const [key] = await call("enumerateKeys", id, "");
  assert.equal(await call("getKeyLabel", id, key), "");
  assert.deepEqual(await call("enumerateKeys", id, MARKER), [key], "listed by its marker");
  assert.deepEqual(await call("enumerateKeys", id, MARKER.slice(0, 32)), [], "the whole marker counts");
  const label = "a key label that runs past thirty-two bytes: ключ";
  await call("setKeyLabel", id, key, label);
  assert.equal(await call("getKeyLabel", id, key), label);
  assert.equal(await call("getKeyInfo", id, key, api.KEY_INFO_ALGORITHM), api.PUBLIC_KEY_ALGORITHM_RSA);
  const handle = await call("importCertificate", id, CERT, api.CERT_CATEGORY_USER);
  assert.deepEqual(await call("enumerateCertificates", id, api.CERT_CATEGORY_USER), [handle]);
  assert.equal(await call("getKeyByCertificate", id, handle), key);
  assert.equal((await call("getCertificate", id, handle)).replace(/\s/g, ""), CERT.replace(/\s/g, ""));

  stockCheck("holds", await call("sign", id, handle, DATA, api.DATA_FORMAT_PLAIN,
                                 { rsaHashAlgorithm: api.HASH_TYPE_SHA256 }), DATA_HEX);
  const detached = await call("sign", id, handle, DATA, api.DATA_FORMAT_PLAIN,
                              { detached: true, rsaHashAlgorithm: api.HASH_TYPE_SHA256 });
  stockCheck("signed", detached, DATA_HEX);
  assert.equal(await call("verify", id, detached, { CA: [ISSUED.ca], data: DATA }), true);
  const hash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // SHA-256 of DATA
  const raw = await call("rawSign", id, key, hash.match(/../g).join(":"), { hashAlgorithm: api.HASH_TYPE_SHA256 });
  const certificate = CERT.replace(/-----[A-Z ]+-----/g, "").replace(/\s/g, "");
  print(`raw: ${certificate} ${hash.toUpperCase()} ${raw.replace(/:/g, "").toUpperCase()}`);
  stockCheck("opens", await call("cmsEncrypt", id, "", [ISSUED.ca], DATA, {}), DATA_HEX);
  assert.equal(await call("cmsDecrypt", id, key, ISSUED.envelopes[0], {}), "stock\0secret");
  print(await call("createPkcs10", id, key, [{ rdn: "commonName", value: "Queued" }], {},
                   { hashAlgorithm: api.HASH_TYPE_SHA256 }));

  await call("deleteCertificate", id, handle);
  assert.deepEqual(await call("enumerateCertificates", id, api.CERT_CATEGORY_USER), []);
  await call("deleteKeyPair", id, key);
  assert.deepEqual(await call("enumerateKeys", id, ""), []);
  await call("logout", id);
});
