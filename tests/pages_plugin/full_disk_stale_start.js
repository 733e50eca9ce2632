// A later start on the full disk (plugin_full_disk_stale.js): the refused PIN the file still
// holds is not tried, though a good login cleared the token's count of wrong tries.
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("the refused saved PIN is not tried again, and the typed PIN logs in", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  const pins = api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO);
  assert.equal(pins.retriesLeft, 10, JSON.stringify(pins));
  assert.equal(pins.isPinCached, false, JSON.stringify(pins));
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false);
  api.login(0, NEW_PIN);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true);
  assert.equal(thrown(() => api.savePin(0)), "90");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
