// The other user of plugin_set_other_user.js starts again once the first user's browsers
// have all logged in with the new PIN: its saved PIN is the new one and spends no try.
"use strict";

const api = kestrion().object;

test("the user who changed the PIN starts again at no cost", () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1, 2, 3, 4]);
  const pins = api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO);
  assert.equal(pins.retriesLeft, 10, JSON.stringify(pins));
  assert.equal(pins.isPinCached, true, JSON.stringify(pins));
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true);
  assert.deepEqual(api.enumerateKeys(0, "turn").length, 4);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
