// What other makers' tokens taught, on the emulated token: slot 0 knows no certificate
// category and makes keys extractable unless told otherwise; slot 1 is as the maker's.
// Certificates list, read, find their keys and sign on both; the keys the plug-in made stay
// on the token, as the stock tool reads their attributes back.
// setup: $QXTOKEN init 2
// setup: $QXTOKEN add sorna 0 plain
// setup: $QXTOKEN set plain refusesCategory true
// setup: $QXTOKEN set plain extractableByDefault true
// setup: $QXTOKEN add sorna 1 maker
// issue: prepare_other_makers.js
// stock checks: 2
// after: export LD_PRELOAD="$QX_TOOL_PRELOAD" ASAN_OPTIONS=detect_leaks=0
// after: for url in $(p11tool --provider "$PWD/libqxpkcs11sorna.so" --list-token-urls); do GNUTLS_PIN=50836294 p11tool --provider "$PWD/libqxpkcs11sorna.so" --login --list-all-privkeys "$url"; done > privkeys.txt
// after: test "$(grep -c 'Type: Private key' privkeys.txt)" -eq 2
// after: test "$(grep 'Flags:' privkeys.txt | grep CKA_PRIVATE | grep CKA_SENSITIVE | grep CKA_NEVER_EXTRACTABLE | grep -vc CKA_EXTRACTABLE)" -eq 2
"use strict";

const api = kestrion().object;
const DATA_HEX = "68656C6C6F";
const pemBody = (pem) => pem.replace(/-----[^-]+-----/g, "").replace(/\s+/g, "");
const stockCheck = (kind, message, bytes) => print(`stock: ${kind} ${message.replace(/\s/g, "")} ${bytes}`);

test("a certificate is unspecified where the token knows no category, a user's where it does", () => {
  const categories = [api.CERT_CATEGORY_UNSPEC, api.CERT_CATEGORY_USER, api.CERT_CATEGORY_CA, api.CERT_CATEGORY_OTHER];
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  for (const [id, listed] of [[0, api.CERT_CATEGORY_UNSPEC], [1, api.CERT_CATEGORY_USER]]) {
    api.login(id, USER_PIN);
    const [key] = api.enumerateKeys(id, "gost");
    const certificate = ISSUED.certificates[id];
    const handle = api.importCertificate(id, certificate, api.CERT_CATEGORY_UNSPEC);
    for (const category of categories) {
      assert.deepEqual(api.enumerateCertificates(id, category), category === listed ? [handle] : [], `token ${id}, category ${category}`);
    }
    assert.equal(api.getKeyByCertificate(id, handle), key);
    assert.equal(pemBody(api.getCertificate(id, handle)), pemBody(certificate));
    assert.deepEqual(api.parseCertificate(id, handle).subject, [{ rdn: "commonName", value: `Token ${id}` }]);
    stockCheck("signed", api.sign(id, handle, "hello", api.DATA_FORMAT_PLAIN, { detached: true }), DATA_HEX);
    assert.equal(thrown(() => api.importCertificate(id, certificate, api.CERT_CATEGORY_USER)), "6", `token ${id}`);
    api.deleteCertificate(id, handle);
    for (const category of categories) assert.deepEqual(api.enumerateCertificates(id, category), []);
    assert.equal(api.importCertificate(id, certificate, api.CERT_CATEGORY_USER), handle, "imported again once deleted");
    api.logout(id);
  }
});
