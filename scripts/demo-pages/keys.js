// Demonstration, first page: what a web page sees of the tokens, a login, a key pair made
// on the token and a certificate request for it (printed for the demo's CA to issue).
"use strict";

const MIME = "application/x-velmora-pki";
const api = embed(MIME).object;
// A wrong result stops the demo: the browser exits non-zero with this message.
function check(ok, what) {
  if (!ok) throw new Error(`demo failed: ${what}`);
}

console.log(`Kestrion ${api.version}: ${api.enumerateDevices().length} token(s)`);
for (const id of api.enumerateDevices()) {
  const info = (code) => api.getDeviceInfo(id, code);
  console.log(`  device ${id}: "${info(api.TOKEN_INFO_LABEL)}", ${info(api.TOKEN_INFO_MODEL)}, ` +
              `serial ${info(api.TOKEN_INFO_SERIAL)}, PIN tries left ${info(api.TOKEN_INFO_PIN_RETRIES_LEFT)}`);
}

let wrongPin = "(nothing thrown)";
try {
  api.login(0, "00000000");
} catch (e) {
  wrongPin = e.message;
}
console.log(`login with a wrong PIN throws error code ${wrongPin} (errorCodes.PIN_INCORRECT = ${api.errorCodes.PIN_INCORRECT})`);
check(wrongPin === String(api.errorCodes.PIN_INCORRECT), "a wrong PIN must throw PIN_INCORRECT");
api.login(0, "50836294");
console.log("logged in with the factory user PIN");

const key = api.generateKeyPair(0, null, "demo",
  { publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 });
console.log(`GOST R 34.10-2012 (256) key pair made on the token, id ${key}`);
console.log(api.createPkcs10(0, key,
  [{ rdn: "commonName", value: "Demo User" }, { rdn: "countryName", value: "RU" }],
  { keyUsage: ["digitalSignature", "keyEncipherment"] },
  { hashAlgorithm: api.HASH_TYPE_GOST3411_12_256 }));
