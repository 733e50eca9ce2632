// Beside plugin_set_outside.js: logged in with the factory PIN, which the token tool then
// sets anew; the devices are rebuilt and the next call logs in again with the PIN kept.
"use strict";

const api = kestrion().object;

test("a PIN set outside the plug-in is tried once in all browsers", async () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  print("ready");
  await slotEvent(api, 1);  // the PIN is set
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  assert.equal(thrown(() => api.enumerateKeys(0, "")), "8", "the PIN changed");
  assert.ok(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft >= 9);
});
