// Four browsers of the user hold the PIN: two kept it (one of them in this page's plug-in
// folder, which keeps no PIN), two saved it, each in a plug-in folder of its own. The token
// tool sets another PIN, and the browsers list the token one after another, each page then
// typing the new PIN (turn_beside.js): one try is spent in all, by the first.
// The after commands give each browser its turn (a new slot) once the one before has
// printed that its turn is done (run_page.sh keeps the output of browser N beside in
// ../besideN.out).
// setup: $QXTOKEN init 5
// setup: $QXTOKEN add sorna 0 turn-token
// setup: chmod 775 .
// beside: turn_beside.js
// beside elsewhere: turn_beside.js
// beside elsewhere: turn_beside.js
// beside elsewhere: turn_beside.js
// after: $QXTOKEN pin turn-token user 13572468
// after: for turn in 1 2 3 4; do $QXTOKEN add sorna $turn; i=0; until grep -qx "turn $turn done" ../beside$turn.out; do i=$((i + 1)); if [ $i -ge 600 ] || grep -q "^FAIL" ../beside$turn.out; then cat ../beside$turn.out >&2; exit 1; fi; sleep 0.1; done; done
"use strict";

const api = kestrion().object;

test("the browsers beside hold the PIN, this folder keeps none", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  assert.equal(thrown(() => api.savePin(0)).split(":")[0], "90");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
});
