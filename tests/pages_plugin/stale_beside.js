// Beside plugin_stale_beside.js: logged in with the PIN the other browser then changes.
"use strict";

const api = kestrion().object;

test("the old PIN is neither saved nor tried after another browser changed it", async () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  api.login(0, USER_PIN);
  print("ready");
  await slotEvent(api, 1);  // the other browser has changed the PIN
  assert.equal(thrown(() => api.savePin(0)), "8", "the PIN changed");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false);
  // Every device is rebuilt; the next call would log in again with the PIN kept.
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  assert.equal(thrown(() => api.enumerateKeys(0, "")), "8", "the PIN changed");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
