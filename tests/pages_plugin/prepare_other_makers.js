// Run before plugin_other_makers.js: makes a GOST key pair on each of the two tokens and
// prints a certificate request for each; the runner has them issued.
"use strict";

const api = embed(MIME).object;
for (const id of api.enumerateDevices()) {
  api.login(id, USER_PIN);
  const key = api.generateKeyPair(id, null, "gost", { publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 });
  print(api.createPkcs10(id, key, [{ rdn: "commonName", value: `Token ${id}` }], {},
    { hashAlgorithm: api.HASH_TYPE_GOST3411_12_256 }));
}
quit(0);
