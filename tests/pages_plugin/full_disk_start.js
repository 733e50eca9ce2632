// A start of the browser on the full disk (plugin_full_disk.js).
"use strict";

const api = kestrion().object;

test("a start logs in with the cached PIN and spends no try", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  const pins = api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO);
  assert.equal(pins.retriesLeft, 10, JSON.stringify(pins));
  assert.equal(pins.isPinCached, true, JSON.stringify(pins));
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true);
  assert.deepEqual(api.enumerateKeys(0, ""), []);
});
