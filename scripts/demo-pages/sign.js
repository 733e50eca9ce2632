// Demonstration, second page: the issued certificate stored on the token, then signing,
// verification, encryption and hashing, synchronously and with callbacks.
// ISSUED = {ca, certificate} and EXPECTED = {text, digest} (the text's GOST R 34.11-2012 (256)
// digest by openssl) are defined by the demo script.
"use strict";

const MIME = "application/x-velmora-pki";
const api = embed(MIME).object;
// A wrong result stops the demo: the browser exits non-zero with this message.
function check(ok, what) {
  if (!ok) throw new Error(`demo failed: ${what}`);
}
api.enumerateDevices();
api.login(0, "50836294");

const handle = api.importCertificate(0, ISSUED.certificate, api.CERT_CATEGORY_USER);
console.log(`certificate stored on the token, handle ${handle}`);
const fields = api.parseCertificate(0, handle);
console.log(`  subject CN ${fields.subject.find((e) => e.rdn === "commonName")?.value}, ` +
            `valid ${fields.validNotBefore} .. ${fields.validNotAfter}`);

const text = EXPECTED.text;
const cms = api.sign(0, handle, text, api.DATA_FORMAT_PLAIN, { addSignTime: true, addSystemInfo: true });
console.log(`CMS signed on the token (${cms.length} base64 characters)`);
const verified = api.verify(0, cms, { CA: [ISSUED.ca] });
console.log(`  verifies against the CA: ${verified}`);
check(verified === true, "the signature must verify against the CA");

const digest = api.digest(0, api.HASH_TYPE_GOST3411_12_256, text, {});
console.log(`GOST R 34.11-2012 (256) on the token: ${digest}`);
check(digest.replace(/:/g, "") === EXPECTED.digest, `the digest must be openssl's ${EXPECTED.digest}`);
console.log("  the same as openssl computes");

api.cmsEncrypt(0, "", ISSUED.certificate, "a secret for the token", {}, (envelope) => {
  console.log("CMS envelope made for the certificate (result callback, on the main thread)");
  api.cmsDecrypt(0, api.getKeyByCertificate(0, handle), envelope, {},
    (plain) => {
      console.log(`  opened on the token: "${plain}"`);
      check(plain === "a secret for the token", "the envelope must open to what was sealed");
    },
    (code, message) => check(false, `decryption failed: ${code} ${message}`));
}, (code, message) => check(false, `encryption failed: ${code} ${message}`));
