// Beside plugin_change_beside.js: started before the PIN was cached, so not cached here.
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("a PIN change by a device that is not cached", async () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false);
  print("ready");
  await slotEvent(api, 1);  // the other browser has cached the PIN
  api.changePin(0, USER_PIN, NEW_PIN, {});
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
