// What a token other than the maker's cannot do here (README.md's table): SoftHSM2 has
// no GOST mechanisms, and the maker's extended entries are "not supported" behind the
// binding.
// setup: softhsm2-util --init-token --free --label first --so-pin 20491736 --pin 50836294 >/dev/null
"use strict";

const api = kestrion().object;

test("the maker's features and GOST are refused, each with its code", () => {
  const [id] = api.enumerateDevices();
  api.login(id, USER_PIN);
  assert.equal(api.getDeviceInfo(id, api.TOKEN_INFO_DEVICE_TYPE), 0, "no model of the maker's");
  assert.equal(thrown(() => api.getDeviceInfo(id, api.TOKEN_INFO_PINS_INFO)), "28");
  assert.equal(thrown(() => api.getDeviceInfo(id, api.TOKEN_INFO_FEATURES)), "28");
  const mechanisms = api.getDeviceInfo(id, api.TOKEN_INFO_SUPPORTED_MECHANISMS);
  assert.deepEqual(mechanisms.sign.hardware, [], "no GOST signing");
  assert.equal(thrown(() => api.generateKeyPair(id, null, "g", { publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 })), "28");
  assert.equal(thrown(() => api.digest(id, api.HASH_TYPE_GOST3411_12_256, "abc", {})), "147");
  assert.equal(thrown(() => api.changePin(id, null, null, {})), "28", "no PIN pad");
  const key = api.generateKeyPair(id, null, "r", { publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_RSA, signatureSize: 1024 });
  assert.equal(thrown(() => api.getJournal(id, key, {})), "29");
  api.logout(id);
  assert.equal(thrown(() => api.unblockUserPin(id, ADMIN_PIN)), "28");
});
