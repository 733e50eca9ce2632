// A device the page can always reach: after a format, and when the token has locked the
// PIN that was kept in the PIN cache.
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("format, then log in with the new PIN at once", async () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  api.savePin(0);
  const r = await queued(api, "formatToken", 0, { newUserPin: NEW_PIN, label: "formatted" });
  assert.deepEqual(r.args, [], JSON.stringify(r));
  assert.equal(api.getDeviceLabel(0), "formatted", "the device shows the new token");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false);
  api.login(0, NEW_PIN);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true);
  assert.deepEqual(api.enumerateKeys(0, ""), [], "the login is real");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false, "the old PIN is forgotten");
  api.savePin(0);

  // A refused format leaves a device that works as well.
  assert.equal(thrown(() => api.formatToken(0, { adminPin: "00000000" })), "17");
  assert.equal(api.getDeviceLabel(0), "formatted");
  api.login(0, NEW_PIN);
  assert.deepEqual(api.enumerateKeys(0, ""), []);
  // The cache holds the new PIN: a new device logs in with it.
  assert.deepEqual(api.enumerateDevices(), [0]);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true);
});

test("a token locked while its PIN was cached is listed and unblocked", async () => {
  // Wrong old PINs use up the retries of the cached PIN. The token still takes that PIN, so
  // the entry stays; the token's count of wrong tries keeps every start from trying it.
  // Without a mark of the page, no lookup logs in again in between.
  api.logout(0);
  let code;
  for (let i = 0; i < 30 && code !== "18"; i++) code = thrown(() => api.changePin(0, "00000000", "11111111", null));
  assert.equal(code, "18", "the PIN is locked");

  assert.deepEqual(api.enumerateDevices(), [0], "the token is listed");
  const pins = api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO);
  assert.equal(pins.retriesLeft, 0, JSON.stringify(pins));
  assert.equal(pins.isPinCached, true, "the file keeps the PIN");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false);
  assert.equal(thrown(() => api.login(0, NEW_PIN)), "18");

  // The unblock changes no PIN: the saved one, still the token's, stays until removed.
  assert.deepEqual((await queued(api, "unblockUserPin", 0, ADMIN_PIN)).args, []);
  assert.deepEqual((await queued(api, "removePin", 0)).args, [true]);
  api.login(0, NEW_PIN);
  assert.deepEqual(api.enumerateKeys(0, ""), []);
  assert.deepEqual(api.enumerateDevices(), [0]);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false, "nothing cached any more");
});
