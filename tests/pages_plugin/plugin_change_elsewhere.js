// The PIN is changed in this browser while a browser of the same user in another plug-in
// folder is logged in with the old one (elsewhere_beside.js), and a third, in a folder of
// its own too, has saved it there (elsewhere_saved_beside.js): the change marks are the
// user's, not the folder's, so those browsers neither save the old PIN nor try it, saved
// or kept.
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0
// beside elsewhere: elsewhere_beside.js
// beside elsewhere: elsewhere_saved_beside.js
// after: $QXTOKEN add sorna 1
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("the PIN is changed in one plug-in folder", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  api.changePin(0, USER_PIN, NEW_PIN, {});
});
