// Beside plugin_set_outside_turns.js: logged in with the factory PIN, saved in even turns;
// at its turn (its slot comes) the browser lists the token, the page sees the PIN changed
// and types the new one. Only the first turn spends a try.
"use strict";

const api = kestrion().object;
const NEW_PIN = "13572468";

test("a PIN set outside the plug-in costs one try over four browsers in turn", async () => {
  assert.deepEqual(api.enumerateDevices(), [0]);
  api.login(0, USER_PIN);
  // The browsers start one after another: each takes the next turn.
  const turn = api.enumerateKeys(0, "turn").length + 1;
  api.generateKeyPair(0, null, "turn", { publicKeyAlgorithm: 2 });
  const saves = turn % 2 === 0;
  if (saves) api.savePin(0);
  print("ready");
  await slotEvent(api, turn);
  assert.equal(api.enumerateDevices().length, turn + 1);
  // The page logged in before: it is told the PIN changed, whatever the browser held.
  assert.equal(thrown(() => api.enumerateKeys(0, "")), "8", "the PIN changed");
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false);
  const pins = api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO);
  assert.equal(pins.retriesLeft, turn === 1 ? 9 : 10, `turn ${turn}`);
  api.login(0, NEW_PIN);
  assert.equal(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft, 10);
  print(`turn ${turn} done`);
});
