// A browser that logged in before another changed and cached the PIN does not save its old
// PIN over the new entry, and the next start spends no try. The browser beside
// (save_beside.js) logs in first; this page changes the cached PIN, then the browser beside
// tries to save its PIN (pin_changed_start.js is the next start).
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0
// setup: $QXTOKEN add sorna 1
// beside: save_beside.js
// after: $QXTOKEN event 1
// then: pin_changed_start.js
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("the cached PIN is changed while another browser is logged in", () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  api.login(0, USER_PIN);
  api.savePin(0);
  api.changePin(0, USER_PIN, NEW_PIN, {});
  const pins = api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO);
  assert.equal(pins.isPinCached, true, JSON.stringify(pins));
});
