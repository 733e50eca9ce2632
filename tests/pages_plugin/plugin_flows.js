// End-to-end flows against the emulated token: PINs, keys, certificates, signing,
// encryption, key agreement, requests, parsing, journal and formatting.
// issue: prepare_flows.js
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0
// setup: $QXTOKEN journal sorna-0000001F 0a0b0c
// stock checks: 10
"use strict";

const api = kestrion().object;
const [GOST_CERT, RSA_CERT] = ISSUED.certificates;
let gostKey, rsaKey, gostHandle, rsaHandle;

function pemBody(pem) {
  return pem.replace(/-----[^-]+-----/g, "").replace(/\s+/g, "");
}
const HEX = /^([0-9a-f]{2})(:[0-9a-f]{2})*$/;
// For the stock tool's check after the page: a message (a raw signature as hex
// text), and the bytes it must cover, in upper-case hex.
const upperHex = (text) => text.replace(/:/g, "").toUpperCase();
const stockCheck = (kind, message, bytes) => print(`stock: ${kind} ${message.replace(/\s/g, "")} ${bytes}`);

test("login, logout and PIN checks", async () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  assert.equal(thrown(() => api.enumerateKeys(0, "")), "19", "keys need a login");
  assert.equal(thrown(() => api.login(0, "00000000")), "17");
  assert.deepEqual((await queued(api, "login", 0, USER_PIN)).args, [], "no result: called without arguments");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true);
  assert.equal(thrown(() => api.login(0, USER_PIN)), "93");
  assert.equal(thrown(() => api.unblockUserPin(0, ADMIN_PIN)), "93");
  api.logout(0);
  assert.equal(thrown(() => api.logout(0)), "19");
  api.login(0, USER_PIN);
});

test("PIN cache and PIN change", async () => {
  assert.equal(api.removePin(0), false);
  api.savePin(0);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), true);
  api.logout(0);
  assert.equal(thrown(() => api.login(0, USER_PIN)), "93", "the token stays logged in while its PIN is cached");
  assert.deepEqual((await queued(api, "removePin", 0)).args, [true]);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false);
  assert.equal(thrown(() => api.enumerateKeys(0, "")), "19");
  assert.equal(thrown(() => api.savePin(0)), "19");

  api.changePin(0, ADMIN_PIN, "11223344", { useAdminPin: "yes" });
  api.unblockUserPin(0, ADMIN_PIN);
  api.login(0, "11223344");
  api.changePin(0, "11223344", USER_PIN, null);
  api.logout(0);
  api.login(0, USER_PIN);
  assert.equal(thrown(() => api.changePin(9, USER_PIN, null, {})), "2", "checked before the device");
  assert.equal(thrown(() => api.changePin(0, null, null, {})), "28", "only the PIN-pad model changes it itself");
});

test("key pairs: list by marker, labels, generation and deletion", async () => {
  [gostKey] = api.enumerateKeys(0, "gost");
  [rsaKey] = api.enumerateKeys(0, "rsa");
  assert.ok(HEX.test(gostKey) && HEX.test(rsaKey), `${gostKey} ${rsaKey}`);
  assert.deepEqual(api.enumerateKeys(0, "GOST"), [], "markers compare exactly");
  const all = api.enumerateKeys(0, "");
  assert.deepEqual(all, [gostKey, rsaKey].sort());
  assert.deepEqual((await queued(api, "enumerateKeys", 0, "")).args, [all], "one array argument");
  assert.equal(api.getKeyLabel(0, gostKey), "");
  api.setKeyLabel(0, gostKey, "signing key");
  assert.equal(api.getKeyLabel(0, gostKey), "signing key");

  const made = await queued(api, "generateKeyPair", 0, null, "temp", { publicKeyAlgorithm: 1 });
  assert.equal(made.value, "");
  const temp = made.args[0];
  assert.deepEqual(api.enumerateKeys(0, "temp"), [temp]);
  assert.equal(api.getKeyInfo(0, temp, api.KEY_INFO_ALGORITHM), api.PUBLIC_KEY_ALGORITHM_GOST3410_2001);
  assert.deepEqual((await queued(api, "deleteKeyPair", 0, temp)).args, []);
  assert.deepEqual(api.enumerateKeys(0, "temp"), []);
  assert.equal(thrown(() => api.getKeyLabel(0, temp)), "20");
  assert.equal(thrown(() => api.getKeyLabel(0, "")), "2");
  assert.equal(thrown(() => api.generateKeyPair(0, null, "", { publicKeyAlgorithm: 256 })), "2");
});

test("key information", async () => {
  assert.equal(api.getKeyInfo(0, gostKey, 1), api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256);
  assert.deepEqual((await queued(api, "getKeyInfo", 0, rsaKey, 1)).args, [api.PUBLIC_KEY_ALGORITHM_RSA]);
  assert.equal(thrown(() => api.getKeyInfo(9, gostKey, 2)), "2", "the code is checked first");
  const value = api.getPublicKeyValue(0, gostKey, {});
  assert.ok(HEX.test(value) && value.length === 64 * 3 - 1, value);
  assert.equal(thrown(() => api.getPublicKeyValue(0, rsaKey, {})), "29");
});

test("token certificates: import, list, read and delete", async () => {
  gostHandle = api.importCertificate(0, GOST_CERT, api.CERT_CATEGORY_USER);
  assert.equal(thrown(() => api.importCertificate(0, GOST_CERT, api.CERT_CATEGORY_USER)), "6");
  const queuedImport = await queued(api, "importCertificate", 0, pemBody(RSA_CERT), api.CERT_CATEGORY_UNSPEC);
  assert.equal(queuedImport.value, "");
  rsaHandle = queuedImport.args[0];
  const caHandle = api.importCertificate(0, ISSUED.ca, api.CERT_CATEGORY_CA);
  assert.equal(thrown(() => api.importCertificate(0, ISSUED.ca, 4)), "5");

  assert.deepEqual(api.enumerateCertificates(0, api.CERT_CATEGORY_USER), [gostHandle, rsaHandle].sort());
  assert.deepEqual((await queued(api, "enumerateCertificates", 0, api.CERT_CATEGORY_CA)).args, [[caHandle]]);
  assert.deepEqual(api.enumerateCertificates(0, 7), []);
  assert.equal(pemBody(api.getCertificate(0, gostHandle)), pemBody(GOST_CERT));
  assert.equal(api.getCertificateInfo(0, gostHandle, api.CERT_INFO_SERIAL_NUMBER), "03:E9");
  assert.deepEqual((await queued(api, "getCertificateInfo", 0, rsaHandle, 0)).args, ["03:EA"]);
  assert.equal(thrown(() => api.getCertificateInfo(9, gostHandle, 1)), "2");
  assert.equal(thrown(() => api.getCertificate(9, "")), "2");
  assert.equal(api.getKeyByCertificate(0, gostHandle), gostKey);
  assert.equal(api.getKeyByCertificate(0, rsaHandle), rsaKey);

  assert.deepEqual((await queued(api, "deleteCertificate", 0, caHandle)).args, []);
  assert.equal(thrown(() => api.getCertificate(0, caHandle)), "22");
});

test("certificate parsing and the system store", async () => {
  const fields = api.parseCertificate(0, gostHandle);
  assert.deepEqual(fields.subject, [{ rdn: "commonName", value: "Page User" }, { rdn: "countryName", value: "RU" }]);
  assert.deepEqual(fields.issuer, [{ rdn: "commonName", value: "Page Test CA" }]);
  assert.equal(fields.serialNumber, "03:E9");
  assert.ok(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(fields.validNotAfter), fields.validNotAfter);
  assert.ok(Array.isArray(fields.extensions.keyUsage) && Array.isArray(fields.extensions.extKeyUsage));
  assert.deepEqual(api.parseCertificateFromString(GOST_CERT), fields);
  assert.deepEqual((await queued(api, "parseCertificateFromString", pemBody(GOST_CERT))).args, [fields]);
  assert.equal(thrown(() => api.parseCertificateFromString("")), "2");
  assert.equal(thrown(() => api.parseCertificateFromString("!!!!")), "32");
  assert.equal(thrown(() => api.parseCertificate(9, "")), "2");
  assert.equal(thrown(() => api.parseCertificate(9, gostHandle)), "3");

  assert.deepEqual(api.enumerateStoreCertificates({ storeType: 1 }), []);
  assert.deepEqual((await queued(api, "enumerateStoreCertificates", {})).args, [[]]);
  assert.equal(thrown(() => api.getStoreCertificate(gostHandle, {})), "22");
  assert.deepEqual((await queued(api, "getStoreCertificate", gostHandle, {})).args, [22, "No certificate has been found"]);
  assert.equal(thrown(() => api.getStoreCertificate("zz", {})), "2");
});

test("CMS signing and verification", async () => {
  const cms = api.sign(0, gostHandle, "hello", api.DATA_FORMAT_PLAIN, {});
  assert.ok(/^([A-Za-z0-9+/=]{64}\n)*[A-Za-z0-9+/=]{1,64}\n$/.test(cms), "base64 in lines of 64");
  assert.equal(api.verify(0, cms, { CA: [ISSUED.ca] }), true);
  assert.equal(thrown(() => api.verify(0, cms, {})), "12", "no CA for the chain");
  assert.equal(api.verify(0, cms, { verifyCertificate: false }), true);
  // A CRL file holds a CA's lists one after another: the newer one revokes the signer.
  const [OLDER_CRL, NEWER_CRL] = ISSUED.crls;
  assert.equal(api.verify(0, cms, { CA: [ISSUED.ca], CRL: [OLDER_CRL] }), true);
  assert.equal(thrown(() => api.verify(0, cms, { CA: [ISSUED.ca], CRL: [OLDER_CRL + NEWER_CRL] })), "57");
  assert.equal(thrown(() => api.verify(0, cms, { CA: [ISSUED.ca], CRL: [OLDER_CRL, NEWER_CRL] })), "57");

  const detached = await queued(api, "sign", 0, gostHandle, "aGVsbG8=", api.DATA_FORMAT_BASE64,
    { detached: true, addSignTime: true, addSystemInfo: true });
  assert.equal(detached.value, "");
  const [sig] = detached.args;
  assert.deepEqual((await queued(api, "verify", 0, sig, { data: "hello", CA: [ISSUED.ca] })).args, [true]);
  assert.equal(api.verify(0, sig, { data: "hellO", verifyCertificate: false }), false);

  assert.deepEqual((await queued(api, "sign", 0, "00:".repeat(19) + "00", "x", 0, {})).args,
    [22, "No certificate has been found"]);
  assert.deepEqual((await queued(api, "sign", 0, gostHandle, "x", 3, {})).args, [2, "Bad parameters"]);
  // Base64 data is signed whole or refused: a cut tail is no base64, line breaks alone are no data.
  assert.equal(thrown(() => api.sign(0, gostHandle, "aGVsbG8gd29ybGQ", api.DATA_FORMAT_BASE64, {})), "32");
  assert.equal(thrown(() => api.sign(0, gostHandle, "\r\n", api.DATA_FORMAT_BASE64, {})), "2");

  const rsaCms = api.sign(0, rsaHandle, "hello", 0, { rsaHashAlgorithm: api.HASH_TYPE_SHA256 });
  assert.equal(api.verify(0, rsaCms, { CA: [ISSUED.ca] }), true);
  stockCheck("holds", rsaCms, "68656C6C6F");

  // A message the stock tool signed.
  assert.equal(api.verify(0, ISSUED.signed, { CA: [ISSUED.ca] }), true);
  assert.equal(api.verify(0, ISSUED.signed, { CA: [ISSUED.ca], useHardwareHash: true }), true);

  const auth = api.authenticate(0, gostHandle, "challenge");
  assert.equal(api.verify(0, auth, { CA: [ISSUED.ca] }), true);
  assert.equal(thrown(() => api.authenticate(0, gostHandle, "")), "2");
});

test("digests and raw signatures", async () => {
  const soft = api.digest(0, api.HASH_TYPE_GOST3411_12_256, "abc", {});
  // As the stock gost engine hashes it.
  assert.equal(soft, "4e:29:19:cf:13:7e:d4:1e:c4:fb:62:70:c6:18:26:cc:4f:ff:b6:60:34:1e:0a:f3:68:8c:d0:62:6d:23:b4:81");
  assert.deepEqual((await queued(api, "digest", 0, 2, "YWJj", { base64: true, useHardwareHash: true })).args, [soft]);
  assert.equal(api.digest(0, 2, "YW\r\nJj\r\n", { base64: true }), soft);
  assert.equal(thrown(() => api.digest(0, 2, "YWJjZA", { base64: true })), "32", "not hashed as abc");
  assert.equal(thrown(() => api.digest(0, 2, "YWJj=YWJj", { base64: true })), "32");
  assert.equal(api.digest(0, 4, "abc", {}).length, 64 * 3 - 1);
  assert.equal(thrown(() => api.digest(0, api.HASH_TYPE_SHA256, "abc", {})), "2");
  const signature = api.rawSign(0, gostKey, soft, { hashAlgorithm: 2 });
  assert.equal(signature.length, 64 * 3 - 1);
  stockCheck("raw", upperHex(signature), upperHex(soft));
  const computed = api.rawSign(0, gostKey, "abc", { computeHash: true });
  assert.ok(HEX.test(computed));
  stockCheck("raw", upperHex(computed), upperHex(soft));
  stockCheck("raw", upperHex(api.rawSign(0, gostKey, "abc", { computeHash: true, useHardwareHash: true })),
    upperHex(soft));
});

test("CMS encryption and decryption", async () => {
  const envelope = api.cmsEncrypt(0, "", GOST_CERT, "secret", {});
  assert.equal(api.cmsDecrypt(0, gostKey, envelope, { ignored: 1 }), "secret");
  const listed = await queued(api, "cmsEncrypt", 0, "", [GOST_CERT], "c2VjcmV0", { base64: true });
  assert.deepEqual((await queued(api, "cmsDecrypt", 0, gostKey, listed.args[0], {})).args, ["secret"]);
  assert.equal(thrown(() => api.cmsEncrypt(9, "x", GOST_CERT, "secret", {})), "2");
  assert.equal(thrown(() => api.cmsEncrypt(0, "", GOST_CERT, "secret", { cipherAlgorithm: 32 })), "2");
  assert.equal(thrown(() => api.cmsEncrypt(0, "", RSA_CERT, "secret", {})), "2");
  const rsaEnvelope = api.cmsEncrypt(0, "", RSA_CERT, "secret", { cipherAlgorithm: api.CIPHER_ALGORITHM_AES256 });
  assert.equal(api.cmsDecrypt(0, rsaKey, rsaEnvelope, {}), "secret");
  // The stock tool opens envelopes to its own GOST R 34.10-2001 and 2012-512 keys.
  stockCheck("opens:gost2001", api.cmsEncrypt(0, "", ISSUED.recipients.gost2001, "secret", {}), "736563726574");
  stockCheck("opens:gost2012_512", api.cmsEncrypt(0, "", [ISSUED.recipients.gost2012_512], "secret", {}),
    "736563726574");
  // Envelopes the stock tool made open as well.
  assert.equal(api.cmsDecrypt(0, gostKey, ISSUED.envelopes[0], {}), "stock\0secret");
  assert.equal(api.cmsDecrypt(0, rsaKey, ISSUED.envelopes[1], {}), "stock\0secret");
  assert.equal(thrown(() => api.cmsDecrypt(9, gostKey, "", {})), "2");
  assert.deepEqual((await queued(api, "cmsEncrypt", 0, "", {}, "secret", {})).args, [2, "bad cast"]);
});

test("key agreement", async () => {
  // The other side: a software key of the stock gost engine, in the runner's process.
  const peer = ISSUED.peers[0];
  assert.ok(peer, "no other side for the GOST key");
  const ours = api.derive(0, gostKey, peer.value, {});
  assert.equal(ours, peer.agreed[0], "the UKM is 1 unless given");
  const theirs = await queued(api, "derive", 0, gostKey, peer.value, { ukm: "01:02:03:04:05:06:07:08" });
  assert.deepEqual(theirs.args, [peer.agreed[1]], "the UKM counts");
  assert.equal(thrown(() => api.derive(0, gostKey, peer.value, { ukm: "00:00:00:00:00:00:00:00" })), "2");
  assert.equal(thrown(() => api.derive(0, gostKey, peer.value, { ukm: "01:02:03:04:05:06:07" })), "2");
  assert.equal(thrown(() => api.derive(0, rsaKey, peer.value, {})), "29");
});

test("certificate requests", async () => {
  const subject = [{ rdn: "commonName", value: "Request" }, { value: "skipped" }];
  // The boolean form signs with GOST R 34.11-94, which suits only a GOST R 34.10-2001 key.
  const key2001 = api.generateKeyPair(0, null, "", { publicKeyAlgorithm: 1 });
  const pem = api.createPkcs10(0, key2001, subject, { keyUsage: [] }, true);
  assert.ok(pem.startsWith("-----BEGIN CERTIFICATE REQUEST-----\n"), pem);
  stockCheck("request", pemBody(pem), "");
  assert.equal(thrown(() => api.createPkcs10(0, gostKey, subject, {}, false)), "2", "hash unsuited to the key");
  api.deleteKeyPair(0, key2001);
  const r = await queued(api, "createPkcs10", 0, gostKey, subject, {}, { hashAlgorithm: 2, subjectSignTool: "tool" });
  assert.equal(r.value, "");
  assert.ok(r.args[0].startsWith("-----BEGIN CERTIFICATE REQUEST-----"));
  stockCheck("request", pemBody(r.args[0]), "");
  assert.equal(thrown(() => api.createPkcs10(9, gostKey, subject, {}, {})), "2", "no hashAlgorithm");
  assert.equal(thrown(() => api.createPkcs10(9, gostKey, subject, {})), "2", "options left out");
  assert.equal(thrown(() => api.createPkcs10(0, gostKey, [{ rdn: "commonName" }], {}, true)), "2");
});

test("journal", async () => {
  const journal = api.getJournal(0, gostKey, {});
  assert.deepEqual(Object.keys(journal).sort(), ["journal", "signature"]);
  assert.equal(journal.journal, "0a:0b:0c");
  assert.ok(HEX.test(journal.signature));
  // The stock tool checks the signature with the key of the GOST certificate, whose public
  // value is the key's.
  stockCheck("journal", upperHex(journal.signature), "0A0B0C");
  stockCheck("value", upperHex(api.getPublicKeyValue(0, gostKey, {})), "");
  const q = await queued(api, "getJournal", 0, gostKey, {});
  assert.equal(q.value, undefined);
  assert.equal(q.args[0].journal, "0a:0b:0c");
  assert.equal(thrown(() => api.getJournal(0, rsaKey, {})), "29");
});

test("formatting the token", async () => {
  const label = api.getDeviceLabel(0);
  api.logout(0);
  const r = await queued(api, "formatToken", 0, {});
  assert.deepEqual(r, { value: undefined, which: "ok", args: [] });
  assert.equal(api.getDeviceLabel(0), label, "the label is kept");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false);
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  assert.deepEqual(api.enumerateKeys(0, ""), []);
  assert.deepEqual(api.enumerateCertificates(0, 1), []);
  api.logout(0);
  assert.equal(api.formatToken(0, { label: "" }), undefined);
  api.enumerateDevices();
  assert.equal(api.getDeviceLabel(0), "");
});
