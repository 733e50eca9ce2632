// Beside plugin_change_elsewhere.js, in a plug-in folder of its own: logged in with the PIN
// the other browser then changes.
"use strict";

const api = kestrion().object;

test("a change in another plug-in folder costs no try", async () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  print("ready");
  await slotEvent(api, 1);  // the other browser has changed the PIN
  assert.equal(thrown(() => api.savePin(0)), "8", "the PIN changed");
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  assert.equal(thrown(() => api.enumerateKeys(0, "")), "8", "the PIN changed");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
