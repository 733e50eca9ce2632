// Before the soak: a GOST key pair on each token with a certificate request, printed
// for the runner to issue (first run); the issued certificates imported (second run,
// ISSUED defined).
"use strict";

const api = embed(MIME).object;
const devices = api.enumerateDevices();
if (devices.length !== 2) throw new Error(`expected two tokens, found ${JSON.stringify(devices)}`);
for (const device of devices) {
  api.login(device, USER_PIN);
  if (typeof ISSUED === "undefined") {
    const key = api.generateKeyPair(device, null, "soak",
      { publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 });
    print(api.createPkcs10(device, key, [{ rdn: "commonName", value: `Soak ${device}` }],
      { keyUsage: ["digitalSignature"] }, { hashAlgorithm: api.HASH_TYPE_GOST3411_12_256 }));
  } else {
    api.importCertificate(device, ISSUED.certificates[device], api.CERT_CATEGORY_USER);
  }
}
quit(0);
