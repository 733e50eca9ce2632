// The scriptable object: identity, properties, constants, methods, standard members and
// the paths of an instance whose plug-in object is gone.
"use strict";

const METHODS = ["authenticate", "changePin", "cmsDecrypt", "cmsEncrypt", "createPkcs10", "deleteCertificate",
  "deleteKeyPair", "derive", "digest", "enumerateCertificates", "enumerateStoreCertificates", "enumerateDevices",
  "enumerateKeys", "formatToken", "generateKeyPair", "getCertificate", "getStoreCertificate", "getCertificateInfo",
  "getDeviceInfo", "getDeviceLabel", "getDeviceModel", "getDeviceType", "getJournal", "getKeyByCertificate",
  "getKeyLabel", "getKeyInfo", "getPublicKeyValue", "importCertificate", "login", "logout", "parseCertificate",
  "parseCertificateFromString", "rawSign", "removePin", "savePin", "setKeyLabel", "sign", "unblockUserPin",
  "verify"];

const CONSTANTS = {
  CERT_CATEGORY_UNSPEC: 0, CERT_CATEGORY_USER: 1, CERT_CATEGORY_CA: 2, CERT_CATEGORY_OTHER: 3,
  CERT_INFO_SERIAL_NUMBER: 0,
  CIPHER_ALGORITHM_DES: 1, CIPHER_ALGORITHM_3DES: 2, CIPHER_ALGORITHM_AES128: 4, CIPHER_ALGORITHM_AES192: 8,
  CIPHER_ALGORITHM_AES256: 16, CIPHER_ALGORITHM_GOST28147: 32,
  KEY_TYPE_COMMON: 0, KEY_TYPE_JOURNAL: 1,
  TOKEN_TYPE_VELMORA_SORNA: 1, TOKEN_TYPE_VELMORA_SORNA_SC: 4, TOKEN_TYPE_VELMORA_TREL: 2,
  TOKEN_TYPE_VELMORA_DAKEL_2: 3, TOKEN_TYPE_UNKNOWN: 0,
  INTERFACE_TYPE_USB: 1, INTERFACE_TYPE_BT: 2, INTERFACE_TYPE_UART: 4, INTERFACE_TYPE_ISO: 8,
  INTERFACE_TYPE_SD: 16, INTERFACE_TYPE_NFC: 32,
  TOKEN_INFO_MODEL: 4, TOKEN_INFO_READER: 6, TOKEN_INFO_LABEL: 3, TOKEN_INFO_DEVICE_TYPE: 0, TOKEN_INFO_SERIAL: 5,
  TOKEN_INFO_IS_PIN_CACHED: 2, TOKEN_INFO_IS_LOGGED_IN: 1, TOKEN_INFO_FORMATS: 7, TOKEN_INFO_ALGORITHMS: 10,
  TOKEN_INFO_SUPPORTED_MECHANISMS: 11, TOKEN_INFO_SPEED: 9, TOKEN_INFO_FEATURES: 8,
  TOKEN_INFO_PIN_RETRIES_LEFT: 12, TOKEN_INFO_PINS_INFO: 13, TOKEN_INFO_FKN_SUPPORTED: 14,
  BIO_TYPE_NOT_SUPPORTED: 0, BIO_TYPE_NOT_SPECIFIED: 1,
  SECURE_MESSAGING_OFF: 0, SECURE_MESSAGING_ON: 1, SECURE_MESSAGING_ENHANCED: 2, SECURE_MESSAGING_UNSUPPORTED: 3,
  SECURE_MESSAGING_NOT_SPECIFIED: 4,
  KEY_INFO_ALGORITHM: 1,
  DATA_FORMAT_BASE64: 1, DATA_FORMAT_PLAIN: 0, DATA_FORMAT_HASH: 2,
  HASH_TYPE_GOST3411_94: 1, HASH_TYPE_GOST3411_12_256: 2, HASH_TYPE_GOST3411_12_512: 4, HASH_TYPE_MD5: 8,
  HASH_TYPE_SHA1: 16, HASH_TYPE_SHA256: 32, HASH_TYPE_SHA512: 64,
  PUBLIC_KEY_ALGORITHM_GOST3410_2001: 1, PUBLIC_KEY_ALGORITHM_GOST3410_2012_256: 2,
  PUBLIC_KEY_ALGORITHM_GOST3410_2012_512: 4, PUBLIC_KEY_ALGORITHM_RSA: 8, PUBLIC_KEY_ALGORITHM_RSA_512: 256,
  PUBLIC_KEY_ALGORITHM_RSA_768: 512, PUBLIC_KEY_ALGORITHM_RSA_1024: 1024, PUBLIC_KEY_ALGORITHM_RSA_1280: 2048,
  PUBLIC_KEY_ALGORITHM_RSA_1536: 4096, PUBLIC_KEY_ALGORITHM_RSA_1792: 8192, PUBLIC_KEY_ALGORITHM_RSA_2048: 16384,
  DEVICE_DATA_FORMAT_PLAIN: 1, DEVICE_DATA_FORMAT_RAW: 2, DEVICE_DATA_FORMAT_DAKEL2: 4, DEVICE_DATA_FORMAT_XML: 8,
  DEVICE_DATA_FORMAT_SAFETOUCH: 16,
  ENUMERATE_DEVICES_UNDEFINED: 0, ENUMERATE_DEVICES_LIST: 1, ENUMERATE_DEVICES_EVENTS: 2,
};

const first = kestrion();
const second = kestrion();
const api = first.object;
const other = second.object;

test("properties and standard members", () => {
  assert.equal(api.version, "4.4.0.0");
  api.version = "9.9";
  assert.equal(api.version, "4.4.0.0", "writes to version are ignored");
  assert.equal(api.valid, true);
  assert.equal(api.value, "<JSAPI-Auto Javascript Object>");
  assert.equal(api.toString(), "<JSAPI-Auto Javascript Object>");
  const codes = api.errorCodes;
  assert.equal(api.errorCodes, codes, "the same error-code object on every read");
  api.errorCodes = 5;
  assert.equal(api.errorCodes, codes);
  assert.equal(codes.BAD_PARAMS, 2);
  assert.equal(codes.USER_NOT_LOGGED_IN, 19);
  assert.equal(codes.CANT_HARDWARE_VERIFY_CMS, 166);
  assert.notEqual(other.errorCodes, codes, "each scriptable object has its own");
});

test("the 76 constants with their values", () => {
  assert.equal(Object.keys(CONSTANTS).length, 76);
  for (const [name, value] of Object.entries(CONSTANTS)) {
    assert.equal(api[name], value, name);
    assert.equal(typeof api[name], "number", name);
  }
  assert.equal(api.getAttribute("HASH_TYPE_SHA256"), 32);
});

test("constants are read-only to setAttribute; an assignment replaces one on its object only", () => {
  assert.throws(() => api.setAttribute("HASH_TYPE_SHA256", 1), "Cannot set read-only property HASH_TYPE_SHA256");
  assert.equal(api.HASH_TYPE_SHA256, 32);
  delete api.CERT_CATEGORY_CA;
  assert.equal(api.CERT_CATEGORY_CA, 2);
  api.HASH_TYPE_SHA256 = 1;
  assert.equal(api.HASH_TYPE_SHA256, 1);
  assert.equal(other.HASH_TYPE_SHA256, 32);
});

test("every method; a method cannot be replaced", () => {
  for (const m of METHODS) assert.equal(typeof api[m], "function", m);
  assert.throws(() => { api.sign = 5; }, "This property cannot be changed");
  assert.equal(typeof api.sign, "function");
  assert.throws(() => api.noSuchMethod(), /noSuchMethod/);
});

test("member names: constants, methods, properties and standard members, sorted", () => {
  const names = Object.keys(other);
  assert.deepEqual(names, [...names].sort());
  const expected = [...Object.keys(CONSTANTS), ...METHODS, "version", "errorCodes", "toString", "getAttribute",
    "setAttribute", "value", "valid"].sort();
  assert.deepEqual(names, expected);
});

test("both instances share the devices but log in separately", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  assert.deepEqual(other.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  assert.equal(api.getDeviceInfo(0, CONSTANTS.TOKEN_INFO_IS_LOGGED_IN), true);
  assert.equal(other.getDeviceInfo(0, CONSTANTS.TOKEN_INFO_IS_LOGGED_IN), false);
  assert.equal(thrown(() => other.logout(0)), "19");
  api.logout(0);
  assert.equal(api.getDeviceInfo(0, CONSTANTS.TOKEN_INFO_IS_LOGGED_IN), false);
});

test("a scriptable object whose plug-in object is gone", async () => {
  const el = kestrion();
  const gone = el.object;
  const cb = callbacks();
  gone.getDeviceLabel(0, cb.ok, cb.err);
  el.releasePluginKeepObject();   // waits for the queue first
  assert.equal((await cb.result).which, "ok", "queued work still ran");
  assert.equal(gone.version, "4.4.0.0", "properties still read");
  assert.equal(thrown(() => gone.getDeviceLabel(0)), "1");
  const lone = callbacks();
  assert.equal(gone.getDeviceLabel(0, null, lone.err), "");
  assert.deepEqual((await lone.result).args, [1, "The plugin is invalid"]);
  const both = callbacks();
  assert.equal(gone.removePin(0, both.ok, both.err), false);
  assert.deepEqual(await both.result, { which: "err", args: [1, "The plugin is invalid"] });
  el.remove();
  assert.throws(() => gone.version, "This object is no longer valid");
});

test("the module shut down and started again rebuilds the device manager", () => {
  shutdownPlugins();
  assert.equal(first.object, null);
  const again = kestrion();
  assert.deepEqual(again.object.enumerateDevices(), [0]);
  assert.equal(again.object.getDeviceLabel(0).length > 0, true);
  again.remove();
});
