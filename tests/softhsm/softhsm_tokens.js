// Several SoftHSM2 tokens, with callbacks: objects the stock tools made (pkcs11-tool: ids of
// 32 and 100 bytes, its longest, the latter with a label of 48 bytes, and a 4096-bit key;
// GnuTLS's p11tool: an id of 128 bytes on a key that may not sign), a token whose user PIN
// was never set, wrong PINs, a PIN change and formatting.
// requests: 1
// before: sh "$KEEP_TOKEN_KEYS"
// setup: softhsm2-util --init-token --free --label first --so-pin 20491736 --pin 50836294 >/dev/null
// setup: softhsm2-util --init-token --free --label second --so-pin 20491736 --pin 50836294 >/dev/null
// setup: pkcs11-tool --module "$SOFTHSM2_MODULE" --slot-index 2 --init-token --label nopin --so-pin 20491736 >/dev/null
// setup: P="pkcs11-tool --module $SOFTHSM2_MODULE --token-label second --login --pin 50836294"
// setup: $P --keypairgen --key-type rsa:1024 --label id32 --id $(printf '%064d' 32) >/dev/null
// setup: $P --keypairgen --key-type rsa:1024 --label "the key whose id has 100 bytes and a label of 48" --id $(printf '%0200d' 100) >/dev/null
// setup: $P --keypairgen --key-type rsa:4096 --label big --id 4096 >/dev/null
// setup: GNUTLS_PIN=50836294 p11tool --provider "$SOFTHSM2_MODULE" --login --generate-privkey=rsa --bits=1024 --label=nosign --id=$(printf '%0256d' 128) --mark-decrypt "pkcs11:token=second" >/dev/null 2>&1
"use strict";

const api = kestrion().object;
const HEX = /^([0-9a-f]{2})(:[0-9a-f]{2})*$/;
const colons = (hex) => hex.match(/../g).join(":");

test("tokens, objects pkcs11-tool made, PINs and formatting, with callbacks", async () => {
  const ids = await queuedResult(api, "enumerateDevices", {});
  assert.equal(ids[0].length, 3);
  const labels = {};
  for (const id of ids[0]) labels[(await queuedResult(api, "getDeviceLabel", id))[0]] = id;
  const first = labels.first, second = labels.second, nopin = labels.nopin;
  assert.ok(first !== undefined && second !== undefined && nopin !== undefined, JSON.stringify(labels));

  // A token whose user PIN was never set: no login; the others are unaffected.
  assert.equal((await queued(api, "login", nopin, USER_PIN)).which, "err");
  await queuedResult(api, "login", first, USER_PIN);

  // Wrong PINs are refused, each once, and a good one still logs in.
  for (let i = 0; i < 3; i++) {
    const r = await queued(api, "login", second, "00000000");
    assert.deepEqual([r.which, r.args[0]], ["err", 17]);
  }
  await queuedResult(api, "login", second, USER_PIN);

  const keys = (await queuedResult(api, "enumerateKeys", second, ""))[0];
  const noSign = colons("0".repeat(253) + "128");
  const want = [colons("0".repeat(62) + "32"), colons("0".repeat(197) + "100"), "40:96", noSign];
  assert.deepEqual(keys.slice().sort(), want.slice().sort());
  for (const key of keys) assert.ok(HEX.test(key), key);
  assert.equal((await queuedResult(api, "getKeyLabel", second, "40:96"))[0], "big");
  assert.equal((await queuedResult(api, "getKeyLabel", second, colons("0".repeat(197) + "100")))[0],
               "the key whose id has 100 bytes and a label of 48");
  assert.equal((await queuedResult(api, "getKeyInfo", second, "40:96", api.KEY_INFO_ALGORITHM))[0],
               api.PUBLIC_KEY_ALGORITHM_RSA);
  // The 4096-bit key signs a request, which the stock tool checks; the key that may not
  // sign is refused.
  print((await queuedResult(api, "createPkcs10", second, "40:96", [{ rdn: "commonName", value: "Big" }], {},
                            { hashAlgorithm: api.HASH_TYPE_SHA256 }))[0]);
  const refused = await queued(api, "createPkcs10", second, noSign, [{ rdn: "commonName", value: "No" }], {},
                               { hashAlgorithm: api.HASH_TYPE_SHA256 });
  assert.deepEqual([refused.which, refused.args[0]], ["err", 29]);
  assert.equal((await queuedResult(api, "getKeyLabel", second, noSign))[0], "nosign");
  assert.deepEqual((await queuedResult(api, "enumerateKeys", first, ""))[0], [], "the first token holds none");

  // A PIN change, and back.
  await queuedResult(api, "changePin", second, USER_PIN, "11223344", {});
  await queuedResult(api, "logout", second);
  assert.equal((await queued(api, "login", second, USER_PIN)).args[0], 17);
  await queuedResult(api, "login", second, "11223344");
  await queuedResult(api, "changePin", second, "11223344", USER_PIN, {});

  // Formatting: the objects go, the label given stays, the PINs work.
  await queuedResult(api, "logout", second);
  await queuedResult(api, "formatToken", second, { adminPin: ADMIN_PIN, newUserPin: USER_PIN, label: "formatted" });
  const after = (await queuedResult(api, "enumerateDevices", {}))[0];
  assert.equal(after.length, 3);
  const again = {};
  for (const id of after) again[(await queuedResult(api, "getDeviceLabel", id))[0]] = id;
  assert.ok(again.formatted !== undefined, JSON.stringify(again));
  await queuedResult(api, "login", again.formatted, USER_PIN);
  assert.deepEqual((await queuedResult(api, "enumerateKeys", again.formatted, ""))[0], []);
  assert.equal((await queuedResult(api, "getDeviceInfo", again.first, api.TOKEN_INFO_IS_LOGGED_IN))[0], true);
});
