// Two tokens, the page logged in to the first; then the second cannot be read (the
// module answers a device error for its token information). The first keeps its device
// and login in every plug-in object; a page that names the second is told its failure.
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0
// setup: $QXTOKEN add trel 1
// setup: $QXTOKEN fault C_GetTokenInfo 0 slot=1
// setup: $QXTOKEN fault C_GetTokenInfo 0x30 always slot=1
"use strict";

const first = kestrion().object;
const other = kestrion().object;
const EVENTS = { mode: first.ENUMERATE_DEVICES_EVENTS };

test("a token that cannot be read hides no other", async () => {
  assert.deepEqual(first.enumerateDevices(), [0, 1]);
  first.login(0, USER_PIN);
  const key = first.generateKeyPair(0, null, "kept", { publicKeyAlgorithm: 1 });

  assert.deepEqual(first.enumerateDevices(), [0]);
  assert.deepEqual(await queuedResult(first, "enumerateDevices", {}), [[0]]);
  assert.deepEqual(first.enumerateDevices(EVENTS), { connected: [], disconnected: [] });
  assert.equal(first.getDeviceInfo(0, first.TOKEN_INFO_IS_LOGGED_IN), true);
  assert.deepEqual(first.enumerateKeys(0, ""), [key]);

  assert.equal(thrown(() => first.getDeviceLabel(1)), "26");
  assert.equal(thrown(() => first.login(1, USER_PIN)), "26");
  const queuedLabel = await queued(first, "getDeviceLabel", 1);
  assert.equal(queuedLabel.which, "err");
  assert.equal(queuedLabel.args[0], 26);

  // Another plug-in object of the process: the first token is there; its lookup
  // without a login mark logs the token out, and the page's next call logs it in again.
  assert.deepEqual(other.enumerateDevices(), [0]);
  assert.equal(other.getDeviceInfo(0, other.TOKEN_INFO_IS_LOGGED_IN), false);
  assert.equal(thrown(() => other.getDeviceLabel(1)), "26");
  assert.deepEqual(await queuedResult(first, "enumerateKeys", 0, ""), [[key]]);
});
