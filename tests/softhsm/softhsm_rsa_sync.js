// The standard RSA paths, synchronously, on a SoftHSM2 token bound as the maker's.
// setup: softhsm2-util --init-token --free --label first --so-pin 20491736 --pin 50836294 >/dev/null
// issue: prepare_rsa.js
// before: sh "$KEEP_TOKEN_KEYS"
// stock checks: 3
// requests: 1
"use strict";

const api = kestrion().object;
const [CERT] = ISSUED.certificates;
load("rsa_common.js");

test("RSA flows on SoftHSM2", () => {
  const ids = api.enumerateDevices();
  assert.equal(ids.length, 1);
  const id = ids[0];
  assert.equal(api.getDeviceLabel(id), "first");
  assert.equal(api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN), false);
  assert.equal(thrown(() => api.login(id, "00000000")), "17");
  api.login(id, USER_PIN);
  assert.equal(api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN), true);

  const [key] = api.enumerateKeys(id, "");
  const handle = api.importCertificate(id, CERT, api.CERT_CATEGORY_USER);
  assert.deepEqual(api.enumerateCertificates(id, api.CERT_CATEGORY_USER), [handle]);
  assert.equal(api.getKeyByCertificate(id, handle), key);

  stockCheck("holds", api.sign(id, handle, DATA, api.DATA_FORMAT_PLAIN, { rsaHashAlgorithm: api.HASH_TYPE_SHA256 }), DATA_HEX);
  stockCheck("signed", api.sign(id, handle, DATA, api.DATA_FORMAT_PLAIN,
                                { detached: true, rsaHashAlgorithm: api.HASH_TYPE_SHA256 }), DATA_HEX);
  stockCheck("opens", api.cmsEncrypt(id, "", [ISSUED.ca], DATA, {}), DATA_HEX);
  assert.equal(api.cmsDecrypt(id, key, ISSUED.envelopes[0], {}), "stock\0secret");
  const own = api.cmsEncrypt(id, "", CERT, DATA, { cipherAlgorithm: api.CIPHER_ALGORITHM_AES256 });
  assert.equal(api.cmsDecrypt(id, key, own, {}), DATA);
  print(api.createPkcs10(id, key, [{ rdn: "commonName", value: "Again" }], {}, { hashAlgorithm: api.HASH_TYPE_SHA256 }));

  api.deleteCertificate(id, handle);
  assert.deepEqual(api.enumerateCertificates(id, api.CERT_CATEGORY_USER), []);
  api.deleteKeyPair(id, key);
  assert.deepEqual(api.enumerateKeys(id, ""), []);
  api.logout(id);
});
