// Beside softhsm_unreadable.js: logged in to the first token, it waits until the second
// token was deleted and its slot answers no more.
"use strict";

const api = kestrion().object;

test("a deleted token hides no other", async () => {
  const labels = {};
  for (const id of api.enumerateDevices()) labels[api.getDeviceLabel(id)] = id;
  const { first, second } = labels;
  api.login(first, USER_PIN);
  const key = api.generateKeyPair(first, null, "kept", { publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_RSA, signatureSize: 1024 });
  print("ready");
  let ids;
  while ((ids = api.enumerateDevices()).includes(second)) await sleep(20);
  // softhsm2-util deletes the token's files while SoftHSM2 may be reading them: its token
  // information can then come once with a blank serial number, a token no device is made
  // of ("device not found"). The next reading fails for good.
  if (thrown(() => api.getDeviceLabel(second)) === "3") ids = api.enumerateDevices();
  assert.deepEqual(ids, [first]);
  assert.equal(api.getDeviceInfo(first, api.TOKEN_INFO_IS_LOGGED_IN), true);
  assert.deepEqual(api.enumerateKeys(first, ""), [key]);
  assert.deepEqual(await queuedResult(api, "enumerateKeys", first, ""), [[key]]);
  // The token's own failure (a general error, which has no code of its own), not "device
  // not found".
  assert.equal(thrown(() => api.getDeviceLabel(second)), "1");
  const r = await queued(api, "getDeviceLabel", second);
  assert.deepEqual([r.which, r.args[0]], ["err", 1]);
});
