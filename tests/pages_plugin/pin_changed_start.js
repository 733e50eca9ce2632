// A start after another browser changed the PIN (plugin_change_beside.js,
// plugin_save_beside.js): the cache holds the new PIN or nothing, and no try is spent.
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("a new start spends no try", () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  const pins = api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO);
  assert.equal(pins.retriesLeft, 10, JSON.stringify(pins));
  if (!pins.isPinCached) api.login(0, NEW_PIN);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true);
  assert.deepEqual(api.enumerateKeys(0, ""), []);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
