#!/bin/sh
# Adds every public key the SoftHSM2 tokens hold, as the stock tools read them from the
# tokens (GnuTLS's p11tool, then openssl), to the file $TOKEN_KEYS: one key a line, its
# DER in hex. run_softhsm_page.sh checks the keys of requests and signatures against it.
set -e
p11tool --provider "$SOFTHSM2_MODULE" --list-all 'pkcs11:type=public' | sed -n 's/^[[:space:]]*URL: //p' > "$TOKEN_KEYS.urls"
while IFS= read -r url; do
  p11tool --provider "$SOFTHSM2_MODULE" --export "$url" > "$TOKEN_KEYS.pem"
  openssl pkey -pubin -in "$TOKEN_KEYS.pem" -outform DER | basenc --base16 -w0 >> "$TOKEN_KEYS"
  echo >> "$TOKEN_KEYS"
done < "$TOKEN_KEYS.urls"
rm -f "$TOKEN_KEYS.urls" "$TOKEN_KEYS.pem"
