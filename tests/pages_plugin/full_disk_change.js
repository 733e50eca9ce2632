// The browser started on a full disk after plugin_full_disk.js cached the PIN.
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("a change that would leave the cached PIN stale is refused", async () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true, "the cached login");
  // Refused with the cache's error.
  assert.equal(thrown(() => api.changePin(0, USER_PIN, NEW_PIN, {})), "90");
  const r = await queued(api, "formatToken", 0, { newUserPin: NEW_PIN, label: "formatted" });
  assert.equal(r.which, "err", JSON.stringify(r));
  assert.equal(r.args[0], 90, JSON.stringify(r));
  assert.ok(api.getDeviceLabel(0) !== "formatted", "not formatted");
  const pins = api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO);
  assert.equal(pins.isPinCached, true, JSON.stringify(pins));
  assert.equal(pins.retriesLeft, 10, JSON.stringify(pins));
  // The token still takes the cached PIN: the device's login is real.
  assert.deepEqual(api.enumerateKeys(0, ""), []);
});
