// The token tool sets the PIN while three browsers are logged in with the old one (two in
// this page's plug-in folder, one in a folder of its own): once their devices are rebuilt
// and log in again with the PIN they keep, one try is spent in all of them together, not
// one each (outside_beside.js); the next start (outside_start.js) finds that one try.
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0 pin-token
// beside: outside_beside.js
// beside: outside_beside.js
// beside elsewhere: outside_beside.js
// after: $QXTOKEN pin pin-token user 13572468
// after: $QXTOKEN add sorna 1
// then: outside_start.js
"use strict";

const api = kestrion().object;

test("the browsers beside are logged in", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
