// Beside plugin_save_beside.js: logged in with the PIN the other browser then changes.
"use strict";

const api = kestrion().object;

test("a save after another browser changed the PIN is refused", async () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  api.login(0, USER_PIN);
  print("ready");
  await slotEvent(api, 1);  // the other browser has changed and cached the PIN
  assert.equal(thrown(() => api.savePin(0)), "8", "the PIN changed");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
