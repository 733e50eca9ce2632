// The browser started again after plugin_format_cached.js formatted the token.
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("a new start logs in with the new PIN and spends no try", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
  api.login(0, NEW_PIN);
  assert.deepEqual(api.enumerateKeys(0, ""), []);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
