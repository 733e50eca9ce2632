// plugin_set_outside_turns.js with the PIN changed by another local user through the
// plug-in (other_user_change.js): that user's marks show the change, this user's do not.
// This user's four browsers then list the token one after another, each page typing the
// new PIN (turn_beside.js): one try is spent in all, by the first; the change cost the
// other user nothing, and its next start logs in with the PIN it saved
// (other_user_back.js). Runs only as root.
// setup: $QXTOKEN init 5
// setup: $QXTOKEN add sorna 0 turn-token
// setup: chmod 775 .
// beside: turn_beside.js
// beside elsewhere: turn_beside.js
// beside elsewhere: turn_beside.js
// beside elsewhere: turn_beside.js
// after: $ANOTHER_USER other_user_change.js
// after: for turn in 1 2 3 4; do $QXTOKEN add sorna $turn; i=0; until grep -qx "turn $turn done" ../beside$turn.out; do i=$((i + 1)); if [ $i -ge 600 ] || grep -q "^FAIL" ../beside$turn.out; then cat ../beside$turn.out >&2; exit 1; fi; sleep 0.1; done; done
// after: test -d ../home-other/.kestrion-pin-marks
// after: $ANOTHER_USER other_user_back.js
"use strict";

const api = kestrion().object;

test("this folder keeps no PIN, the browsers beside keep theirs", () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  assert.equal(thrown(() => api.savePin(0)).split(":")[0], "90");
});
