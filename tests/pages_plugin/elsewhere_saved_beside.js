// Beside plugin_change_elsewhere.js, in a plug-in folder of its own: the PIN the other
// browser then changes is saved in this folder's cache. Once the devices are rebuilt, the
// saved PIN is not tried, and the saved entry is gone.
"use strict";

const api = kestrion().object;

test("a PIN saved before a change in another plug-in folder is not tried", async () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  api.savePin(0);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), true);
  print("ready");
  await slotEvent(api, 1);  // the other browser has changed the PIN
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  assert.equal(thrown(() => api.enumerateKeys(0, "")), "8", "the PIN changed");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
