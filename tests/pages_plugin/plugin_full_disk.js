// A full disk never makes a start of the browser spend a PIN try. The PIN is cached while
// the disk has room; on the full disk a PIN change and a format, whose cached PIN could not
// go, are refused and leave the token's PIN as it was (full_disk_change.js), and three
// starts log in with the cached PIN, each with the token's tries unchanged
// (full_disk_start.js).
// setup: $QXTOKEN init 1
// setup: $QXTOKEN add sorna 0
// then full disk: full_disk_change.js
// then full disk: full_disk_start.js
// then full disk: full_disk_start.js
// then full disk: full_disk_start.js
"use strict";

const api = kestrion().object;

test("the PIN is cached while the disk has room", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  api.savePin(0);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), true);
});
