// What SoftHSM2 gives through standard calls alone. The keys the plug-in makes stay on it:
// the stock tool, straight on SoftHSM2, reads every private key back as private, sensitive
// and never extractable. The PIN state is the maker's extended information's (README.md).
// setup: softhsm2-util --init-token --free --label first --so-pin 20491736 --pin 50836294 >/dev/null
// after: GNUTLS_PIN=50836294 p11tool --provider "$SOFTHSM2_MODULE" --login --list-all-privkeys > privkeys.txt
// after: test "$(grep -c 'Type: Private key' privkeys.txt)" -eq 2
// after: test "$(grep 'Flags:' privkeys.txt | grep CKA_PRIVATE | grep CKA_SENSITIVE | grep CKA_NEVER_EXTRACTABLE | grep -vc CKA_EXTRACTABLE)" -eq 2
"use strict";

const api = kestrion().object;

test("key pairs made synchronously and queued", async () => {
  const [id] = api.enumerateDevices();
  api.login(id, USER_PIN);
  const options = { publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_RSA, signatureSize: 1024 };
  const sync = api.generateKeyPair(id, null, "sync", options);
  const [queuedKey] = await queuedResult(api, "generateKeyPair", id, null, "queued", options);
  assert.deepEqual(api.enumerateKeys(id, "").sort(), [sync, queuedKey].sort());
  api.logout(id);
});

test("the PIN state is refused, also once the standard flags say the count is low", () => {
  const [id] = api.enumerateDevices();
  assert.equal(thrown(() => api.login(id, "00000000")), "17");
  for (const code of [api.TOKEN_INFO_IS_PIN_CACHED, api.TOKEN_INFO_PIN_RETRIES_LEFT, api.TOKEN_INFO_PINS_INFO]) {
    assert.equal(thrown(() => api.getDeviceInfo(id, code)), "28", `code ${code}`);
  }
});
