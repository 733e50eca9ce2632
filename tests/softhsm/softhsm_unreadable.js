// Two SoftHSM2 tokens; the browser beside logs in to the first, then the second is deleted
// while SoftHSM2 still lists its slot (its token information then fails with a general
// error). The browser beside must keep the first token, its device and login, and be told
// the second's failure (beside_unreadable.js).
// setup: softhsm2-util --init-token --free --label first --so-pin 20491736 --pin 50836294 >/dev/null
// setup: softhsm2-util --init-token --free --label second --so-pin 20491736 --pin 50836294 >/dev/null
// beside: beside_unreadable.js
// after: softhsm2-util --delete-token --token second >/dev/null
"use strict";

test("the browser beside is logged in to the first token", () => {
  const api = kestrion().object;
  assert.equal(api.enumerateDevices().length, 2);
});
