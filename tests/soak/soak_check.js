// After the soak: each token still holds its one key pair and certificate, and signs.
"use strict";

test("the tokens work as before the soak", () => {
  const api = kestrion().object;
  assert.deepEqual(api.enumerateDevices(), [0, 1]);
  for (const device of [0, 1]) {
    api.login(device, USER_PIN);
    const keys = api.enumerateKeys(device, "soak");
    assert.equal(keys.length, 1, `key pairs on device ${device}`);
    const certificates = api.enumerateCertificates(device, api.CERT_CATEGORY_USER);
    assert.equal(certificates.length, 1, `certificates on device ${device}`);
    assert.equal(api.getKeyByCertificate(device, certificates[0]), keys[0]);
    const cms = api.sign(device, certificates[0], "after", api.DATA_FORMAT_PLAIN, {});
    assert.equal(api.verify(device, cms, { verifyCertificate: false }), true);
  }
});
