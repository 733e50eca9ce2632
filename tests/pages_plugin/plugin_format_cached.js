// A format forgets the PIN kept in the PIN cache: the next start of the browser does not
// try the old token's PIN on the formatted one (restart_formatted.js).
// setup: $QXTOKEN init 1
// setup: $QXTOKEN add sorna 0
// then: restart_formatted.js
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("format a token whose PIN is cached", async () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  api.savePin(0);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), true);
  const r = await queued(api, "formatToken", 0, { newUserPin: NEW_PIN });
  assert.deepEqual(r.args, [], JSON.stringify(r));
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false);
});
