// Many objects the stock tools made on a SoftHSM2 token: 62 key pairs and 122 certificates,
// each listed once.
// setup: softhsm2-util --init-token --free --label many --so-pin 20491736 --pin 50836294 >/dev/null
// setup: P="pkcs11-tool --module $SOFTHSM2_MODULE --token-label many --login --pin 50836294"
// setup: i=1; while [ $i -le 62 ]; do $P --keypairgen --key-type rsa:1024 --id $(printf '%04x' $i) >/dev/null 2>&1; i=$((i + 1)); done
// setup: openssl genrsa -out issuer.pem 1024 2>/dev/null
// setup: i=1; while [ $i -le 122 ]; do openssl req -x509 -key issuer.pem -subj "/CN=Certificate $i" -set_serial $i -days 2 -outform DER -out cert.der && $P --write-object cert.der --type cert --id $(printf 'c%03x' $i) >/dev/null 2>&1; i=$((i + 1)); done
"use strict";

const api = kestrion().object;

test("62 keys and 122 certificates, each once", async () => {
  const [id] = api.enumerateDevices();
  api.login(id, USER_PIN);
  const keys = api.enumerateKeys(id, "");
  assert.equal(keys.length, 62);
  assert.equal(new Set(keys).size, 62);
  assert.deepEqual((await queuedResult(api, "enumerateKeys", id, ""))[0].sort(), keys.slice().sort());
  const certificates = api.enumerateCertificates(id, api.CERT_CATEGORY_UNSPEC);
  assert.equal(certificates.length, 122);
  assert.equal(new Set(certificates).size, 122);
  const serials = new Set(certificates.map((handle) => api.getCertificateInfo(id, handle, api.CERT_INFO_SERIAL_NUMBER)));
  assert.equal(serials.size, 122);
});
