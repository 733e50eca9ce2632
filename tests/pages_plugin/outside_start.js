// A start after the token tool set the PIN beside three browsers (plugin_set_outside.js):
// one try was spent in all, and the new PIN logs in.
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("one try was spent in all browsers", () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 9);
  api.login(0, NEW_PIN);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
