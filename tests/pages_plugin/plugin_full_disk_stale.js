// A saved PIN goes stale where no mark shows (the token tool sets another) and the disk
// fills up, so its entry cannot go: the first start tries it once (full_disk_stale_first.js);
// five more starts, each after a good login that cleared the token's count of wrong tries,
// never try it again, and the PIN each page types logs in while saving it fails with 90
// (full_disk_stale_start.js). One try in all.
// setup: $QXTOKEN init 1
// setup: $QXTOKEN add sorna 0 stale-token
// after: $QXTOKEN pin stale-token user 13572468
// then full disk: full_disk_stale_first.js
// then full disk: full_disk_stale_start.js
// then full disk: full_disk_stale_start.js
// then full disk: full_disk_stale_start.js
// then full disk: full_disk_stale_start.js
// then full disk: full_disk_stale_start.js
"use strict";

const api = kestrion().object;

test("the PIN is saved while the disk has room", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  api.savePin(0);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), true);
});
