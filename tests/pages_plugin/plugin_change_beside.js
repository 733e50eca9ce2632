// A PIN changed in a browser whose device is not cached, while another browser has the PIN
// cached: the cache keeps no PIN the token refuses, and the next start spends no try. The
// browser beside (change_beside.js) started before the PIN was cached; this page caches it,
// then the browser beside changes it (pin_changed_start.js is the next start).
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0
// setup: $QXTOKEN add sorna 1
// beside: change_beside.js
// after: $QXTOKEN event 1
// then: pin_changed_start.js
"use strict";

const api = kestrion().object;

test("the PIN is cached while another browser runs", () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  api.login(0, USER_PIN);
  api.savePin(0);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), true);
});
