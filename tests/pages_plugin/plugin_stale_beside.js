// A PIN changed in a browser while the cache holds no entry for the token, beside another
// browser logged in with the old PIN: that browser neither saves the old PIN nor tries it
// again once its devices are rebuilt, and the next start spends no try. The browser beside
// (stale_beside.js) logs in first; this page then changes the PIN (pin_changed_start.js is
// the next start).
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0
// setup: $QXTOKEN add sorna 1
// beside: stale_beside.js
// after: $QXTOKEN event 1
// then: pin_changed_start.js
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("the PIN is changed while nothing is cached", () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  api.login(0, USER_PIN);
  api.changePin(0, USER_PIN, NEW_PIN, {});
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false);
});
