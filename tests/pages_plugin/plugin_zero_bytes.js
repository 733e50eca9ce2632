// Text arguments are UTF-8 strings of any bytes: a zero byte from the page reaches every
// method whole, data keeps it, hex and base64 texts with it are refused rather than cut,
// a number given as text with one is refused, and a result with zero bytes reaches the
// page whole. The stock tool, not the plug-in, checks the messages made of such data.
// issue: prepare_flows.js
// stock checks: 6
"use strict";

const api = kestrion().object;
const [GOST_CERT] = ISSUED.certificates;
const DATA = "a\0b";
const DATA_BASE64 = "YQBi";
// GOST R 34.11-2012-256 of the bytes 61 00 62 (openssl dgst -engine gost -md_gost12_256).
// The bytes of DATA, as the stock tool must find them in a message.
const DATA_BYTES = "610062";
// For the stock tool's check after the page: a message, and the bytes it must cover.
const stockCheck = (kind, message, bytes) => print(`stock: ${kind} ${message.replace(/\s/g, "")} ${bytes}`);
const DATA_DIGEST = "0a:cb:a0:ff:64:9e:38:11:35:19:9e:99:a3:99:37:16:9b:ba:c6:08:dd:ad:e3:91:da:06:9b:57:87:8d:3e:02";

api.enumerateDevices();
api.login(0, USER_PIN);
const [gostKey] = api.enumerateKeys(0, "gost");
const gostHandle = api.importCertificate(0, GOST_CERT, api.CERT_CATEGORY_USER);

test("digest hashes the zero byte and what follows it", async () => {
  assert.equal(api.digest(0, api.HASH_TYPE_GOST3411_12_256, DATA, {}), DATA_DIGEST);
  assert.deepEqual((await queuedResult(api, "digest", 0, api.HASH_TYPE_GOST3411_12_256, DATA,
    { useHardwareHash: true })), [DATA_DIGEST]);
  assert.equal(api.digest(0, api.HASH_TYPE_GOST3411_12_256, DATA_BASE64, { base64: true }), DATA_DIGEST);
});

test("sign covers the whole data, attached and detached", async () => {
  const detached = api.sign(0, gostHandle, DATA, api.DATA_FORMAT_PLAIN, { detached: true });
  const check = { CA: [ISSUED.ca] };
  assert.equal(api.verify(0, detached, { ...check, data: DATA_BASE64, base64: true }), true);
  assert.equal(api.verify(0, detached, { ...check, data: DATA }), true);
  assert.equal(api.verify(0, detached, { ...check, data: "a" }), false, "signed more than the bytes before the zero");
  stockCheck("signed", detached, DATA_BYTES);
  const [attached] = await queuedResult(api, "sign", 0, gostHandle, DATA, api.DATA_FORMAT_PLAIN, {});
  assert.equal(api.verify(0, attached, check), true);
  stockCheck("holds", attached, DATA_BYTES);
  assert.equal(api.verify(0, ISSUED.signed, check), true, "the stock tool's message, a zero byte inside");
});

test("an envelope holds the whole content and gives it back whole", async () => {
  // The CA is a second recipient: its key, the stock tool's, opens the envelopes too.
  const envelope = api.cmsEncrypt(0, "", [GOST_CERT, ISSUED.ca], DATA, {});
  assert.equal(api.cmsDecrypt(0, gostKey, envelope, {}), DATA);
  stockCheck("opens", envelope, DATA_BYTES);
  const [listed] = await queuedResult(api, "cmsEncrypt", 0, "", [GOST_CERT, ISSUED.ca], "x\0\0y\0", {});
  assert.deepEqual(await queuedResult(api, "cmsDecrypt", 0, gostKey, listed, {}), ["x\0\0y\0"]);
  stockCheck("opens", listed, "7800007900");
  assert.equal(api.cmsDecrypt(0, gostKey, ISSUED.envelopes[0], {}), "stock\0secret", "the stock tool's envelope");
});

test("hex and base64 texts with a zero byte are refused, not cut short", async () => {
  const peer = api.generateKeyPair(0, null, "peer", { publicKeyAlgorithm: 2 });
  const peerValue = api.getPublicKeyValue(0, peer, {});
  const cases = [
    ["rawSign", "2", () => api.rawSign(0, gostKey, DATA_DIGEST + "\0:00", { hashAlgorithm: 2 })],
    ["rawSign key id", "2", () => api.rawSign(0, gostKey + "\0:00", DATA_DIGEST, { hashAlgorithm: 2 })],
    ["derive", "2", () => api.derive(0, gostKey, peerValue + "\0:00", {})],
    ["derive ukm", "2", () => api.derive(0, gostKey, peerValue, { ukm: "01:02:03:04:05:06:07:08\0:09" })],
    ["digest base64", "32", () => api.digest(0, 2, DATA_BASE64 + "\0YQ==", { base64: true })],
  ];
  for (const [what, code, call] of cases) assert.equal(thrown(call), code, what);
  // Whole, the same texts work.
  assert.equal(api.rawSign(0, gostKey, DATA_DIGEST, { hashAlgorithm: 2 }).length, 64 * 3 - 1);
  assert.ok(api.rawSign(0, gostKey, DATA, { computeHash: true }).length === 64 * 3 - 1);
  assert.equal(api.derive(0, gostKey, peerValue, { ukm: "01:02:03:04:05:06:07:08" }).length, 95);
  api.deleteKeyPair(0, peer);
});

test("large texts of any characters cross whole", async () => {
  // Large enough for the browser to prepare their pages before the copy; one text of
  // Latin-1 characters, one of two-byte ones, each with a zero byte inside.
  const latin = "\u00e9a\0".repeat(2 << 20);
  const wide = "\u0436\0\u20ac".repeat(1 << 20) + "end";
  // Their characters reach the token as UTF-8, zero bytes kept, as the stock tool finds
  // them in a short envelope; the long ones then cross whole.
  stockCheck("opens", api.cmsEncrypt(0, "", [GOST_CERT, ISSUED.ca], "\u00e9a\0\u0436\0\u20acend", {}),
    "C3A96100D0B600E282AC656E64");
  const [signedWide] = await queuedResult(api, "sign", 0, gostHandle, "\u0436\0\u20ac", api.DATA_FORMAT_PLAIN, {});
  stockCheck("holds", signedWide, "D0B600E282AC");
  for (const text of [latin, wide]) {
    const envelope = api.cmsEncrypt(0, "", GOST_CERT, text, {});
    assert.ok(api.cmsDecrypt(0, gostKey, envelope, {}) === text, "sync round trip");
    const [queuedEnvelope] = await queuedResult(api, "cmsEncrypt", 0, "", [GOST_CERT], text, {});
    const [back] = await queuedResult(api, "cmsDecrypt", 0, gostKey, queuedEnvelope, {});
    assert.ok(back === text, "queued round trip");
  }
});

test("texts the token takes as C strings are refused with a zero byte, and the token is not asked", async () => {
  const key = api.generateKeyPair(0, null, "whole", { publicKeyAlgorithm: 2 });
  api.setKeyLabel(0, key, "label");
  const keys = api.enumerateKeys(0, "");
  const label = api.getDeviceLabel(0);
  const pkcs10 = (subject, extensions, options) =>
    () => api.createPkcs10(0, key, subject, extensions, { hashAlgorithm: 2, ...options });
  const CN = [{ rdn: "commonName", value: "v" }];
  const loggedIn = [
    ["enumerateKeys marker", () => api.enumerateKeys(0, "whole\0x")],
    ["enumerateKeys marker, zero first", () => api.enumerateKeys(0, "\0whole")],
    ["generateKeyPair marker", () => api.generateKeyPair(0, null, "m\0x", { publicKeyAlgorithm: 2 })],
    ["setKeyLabel", () => api.setKeyLabel(0, key, "ab\0cd")],
    ["changePin old", () => api.changePin(0, USER_PIN + "\0x", "12345678", {})],
    ["changePin old, zero first", () => api.changePin(0, "\0" + USER_PIN, "12345678", {})],
    ["changePin new, zero first", () => api.changePin(0, USER_PIN, "\0" + "12345678", {})],
    ["changePin new", () => api.changePin(0, USER_PIN, "12345678\0x", {})],
    ["formatToken adminPin", () => api.formatToken(0, { adminPin: ADMIN_PIN + "\0x" })],
    ["formatToken newUserPin", () => api.formatToken(0, { newUserPin: USER_PIN + "\0x" })],
    ["formatToken label", () => api.formatToken(0, { label: "L\0hidden" })],
    ["createPkcs10 name", pkcs10([{ rdn: "commonName\0x", value: "v" }], {}, {})],
    ["createPkcs10 key usage", pkcs10(CN, { keyUsage: ["digitalSignature\0,keyCertSign"] }, {})],
    ["createPkcs10 policy", pkcs10(CN, { certificatePolicies: ["1.2.643.100.113.1\0.5"] }, {})],
    ["createPkcs10 sign tool", pkcs10(CN, {}, { subjectSignTool: "tool\0x" })],
    ["createPkcs10 extension", pkcs10(CN, {}, { customExtensions: [{ oid: "1.2.3\0.4", value: "BQA=", criticality: false }] })],
  ];
  for (const [what, call] of loggedIn) assert.equal(thrown(call), "2", what);
  assert.deepEqual((await queued(api, "setKeyLabel", 0, key, "ab\0cd")).args, [2, "Bad parameters"]);
  assert.deepEqual(api.enumerateKeys(0, ""), keys, "no key made or lost");
  assert.equal(api.getKeyLabel(0, key), "label");
  assert.equal(api.getDeviceLabel(0), label);

  api.logout(0);
  const loggedOut = [
    ["login", () => api.login(0, USER_PIN + "\0garbage")],
    ["login with a wrong PIN", () => api.login(0, "00000000\0")],
    // A zero first leaves an empty C string: the token would get no PIN at all.
    ["login, zero first", () => api.login(0, "\0" + USER_PIN)],
    ["unblockUserPin, zero first", () => api.unblockUserPin(0, "\0" + ADMIN_PIN)],
    ["initPin admin", () => api.changePin(0, ADMIN_PIN + "\0x", "12345678", { useAdminPin: true })],
    ["initPin new", () => api.changePin(0, ADMIN_PIN, "12345678\0x", { useAdminPin: true })],
    ["unblockUserPin", () => api.unblockUserPin(0, ADMIN_PIN + "\0x")],
  ];
  for (const [what, call] of loggedOut) assert.equal(thrown(call), "2", what);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PIN_RETRIES_LEFT), 10, "no try used");
  api.login(0, USER_PIN);
  api.deleteKeyPair(0, key);
});

test("a number given as text is whole or refused, never read up to a zero byte", async () => {
  const conversion = (index) => new RegExp(`^Invalid argument conversion from string to .* at index ${index}$`);
  assert.throws(() => api.getDeviceInfo(0, "12\0 34"), conversion(2));
  assert.throws(() => api.getDeviceInfo("0\0x", api.TOKEN_INFO_IS_LOGGED_IN), conversion(1));
  assert.throws(() => api.digest(0, "2 and more", DATA, {}), conversion(2));
  assert.throws(() => api.digest(0, "2\0junk", DATA, {}), conversion(2));
  const notANumber = thrown(() => api.rawSign(0, gostKey, DATA_DIGEST, { hashAlgorithm: "x" }));
  assert.equal(thrown(() => api.rawSign(0, gostKey, DATA_DIGEST, { hashAlgorithm: "2\0junk" })), notANumber);
  assert.equal(thrown(() => api.rawSign(0, gostKey, DATA_DIGEST, { hashAlgorithm: "2 and more" })), notANumber);
  assert.equal(api.getDeviceInfo(" 0 ", String(api.TOKEN_INFO_IS_LOGGED_IN)), true);
  assert.equal(api.digest(0, "2", DATA, {}), DATA_DIGEST);
});
