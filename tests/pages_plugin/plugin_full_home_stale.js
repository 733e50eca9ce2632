// A saved PIN goes stale where no mark shows (the token tool sets another) while the home
// disk, where the user's marks are, fills up as well as the plug-in folder: the refusal is
// recorded in place. The first start tries the PIN once (full_disk_stale_first.js); five
// more starts, each after a good login that cleared the token's count of wrong tries, never
// try it again (full_disk_stale_start.js). One try in all.
// setup: $QXTOKEN init 1
// setup: $QXTOKEN add sorna 0 home-token
// after: $QXTOKEN pin home-token user 13572468
// then full home: full_disk_stale_first.js
// then full home: full_disk_stale_start.js
// then full home: full_disk_stale_start.js
// then full home: full_disk_stale_start.js
// then full home: full_disk_stale_start.js
// then full home: full_disk_stale_start.js
"use strict";

const api = kestrion().object;

test("the PIN is saved, and its marks made, while the home disk has room", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  api.savePin(0);
  const pins = api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO);
  assert.equal(pins.isPinCached, true, JSON.stringify(pins));
  assert.equal(pins.retriesLeft, 10, JSON.stringify(pins));
});
