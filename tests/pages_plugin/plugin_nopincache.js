// A PIN cache whose lock cannot be made: the instance starts with a cache that keeps nothing.
// setup: mkdir pcache.lock
"use strict";

test("saving a PIN fails with code 90 while everything else works", async () => {
  const api = kestrion().object;
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  assert.equal(thrown(() => api.savePin(0)), "90");
  // The text says why the cache keeps nothing.
  const [code, text] = (await queued(api, "savePin", 0)).args;
  assert.equal(code, 90);
  assert.ok(text.startsWith("Cannot save pin in cache: PIN cache lock file: "), text);
  assert.equal(api.removePin(0), false);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true);
});
