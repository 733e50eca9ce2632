// Run before the SoftHSM2 pages: makes an RSA key pair on the first token and prints a
// certificate request for it; the runner has it issued.
"use strict";

load("rsa_common.js");
const api = embed(MIME).object;
const [id] = api.enumerateDevices();
api.login(id, USER_PIN);
const rsa = api.generateKeyPair(id, null, MARKER, { publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_RSA, signatureSize: 2048 });
print(api.createPkcs10(id, rsa, [{ rdn: "commonName", value: "SoftHSM2 User" }], {},
  { hashAlgorithm: api.HASH_TYPE_SHA256 }));
quit(0);
