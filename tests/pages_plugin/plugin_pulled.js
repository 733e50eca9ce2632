// A token pulled out as it made a key pair: the page is told the id of the pair the token
// made, and the next look reports the token removed. A token that refused the generation
// tells the page so and holds no new key.
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0
// setup: $QXTOKEN add sorna 1
// setup: $QXTOKEN fault C_GenerateKeyPair 0 remove slot=0
// setup: $QXTOKEN fault C_GenerateKeyPair 0x30 slot=1
"use strict";

const api = kestrion().object;

test("a pair made as the token is pulled is reported made", () => {
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  api.login(0, USER_PIN);
  const id = api.generateKeyPair(0, null, "pulled", { publicKeyAlgorithm: 2 });
  assert.ok(/^([0-9a-f]{2}:){19}[0-9a-f]{2}$/.test(id), id);
  assert.deepEqual(api.enumerateDevices({ mode: api.ENUMERATE_DEVICES_EVENTS }),
                   { connected: [], disconnected: [0] });

  api.login(1, USER_PIN);
  const refused = thrown(() => api.generateKeyPair(1, null, "refused", { publicKeyAlgorithm: 2 }));
  assert.ok(/^[1-9][0-9]*$/.test(refused), refused);
  assert.deepEqual(api.enumerateKeys(1, ""), [], "nothing was made");
  const made = api.generateKeyPair(1, null, "again", { publicKeyAlgorithm: 2 });
  assert.deepEqual(api.enumerateKeys(1, ""), [made]);
});
