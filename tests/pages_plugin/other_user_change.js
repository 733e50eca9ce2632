// Another local user beside plugin_set_other_user.js, on the same token: it saves the
// factory PIN and changes it through the plug-in, spending no try.
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("another user changes the PIN through the plug-in", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  api.savePin(0);
  api.changePin(0, USER_PIN, NEW_PIN, {});
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
