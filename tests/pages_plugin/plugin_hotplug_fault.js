// Slot events are never lost, and a slot that fails to read is left out until it reads:
// each slot's token reads once at the start; then slot 0 fails to read once, and the
// token of slot 1 answers as removed.
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0
// setup: $QXTOKEN add trel 1
// setup: $QXTOKEN fault C_GetTokenInfo 0 slot=0
// setup: $QXTOKEN fault C_GetTokenInfo 0x30 slot=0
// setup: $QXTOKEN fault C_GetTokenInfo 0 slot=1
// setup: $QXTOKEN fault C_GetTokenInfo 0xE0 always slot=1
// setup: $QXTOKEN event 0
// setup: $QXTOKEN event 1
"use strict";

const api = kestrion().object;
const EVENTS = { mode: api.ENUMERATE_DEVICES_EVENTS };

test("a slot that failed to read comes back at the next look that reads it", () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  assert.deepEqual(api.enumerateDevices(EVENTS), { connected: [], disconnected: [0, 1] });
  assert.equal(thrown(() => api.getDeviceLabel(0)), "26", "the token's own failure");
  assert.equal(thrown(() => api.getDeviceLabel(1)), "3");
  assert.deepEqual(api.enumerateDevices(EVENTS), { connected: [0], disconnected: [] });
  assert.deepEqual(api.enumerateDevices(EVENTS), { connected: [], disconnected: [] }, "each event once");
  api.login(0, USER_PIN);
  assert.deepEqual(api.enumerateKeys(0, ""), []);
});
