// The first start on the full disk after the token tool set another PIN
// (plugin_full_disk_stale.js): the saved PIN is tried once, and the page's PIN logs in.
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("the stale saved PIN costs one try, and the typed PIN logs in", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  const pins = api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO);
  assert.equal(pins.retriesLeft, 9, JSON.stringify(pins));
  assert.equal(pins.isPinCached, false, JSON.stringify(pins));
  api.login(0, NEW_PIN);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
  assert.equal(thrown(() => api.savePin(0)), "90");
});
