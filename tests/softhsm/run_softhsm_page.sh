#!/bin/sh
# Runs one page (tests/pages_plugin/run_page.sh) with the plug-in bound to SoftHSM2 through
# the maker's binding module, on SoftHSM2 tokens of the page's own (SOFTHSM2_CONF names a
# folder made here; the page's setup lines make the tokens with softhsm2-util), so pages
# run side by side.
#   run_softhsm_page.sh BROWSER PLUGIN SHIM QXTOKEN HARNESS PAGE
# Besides run_page.sh's checks, every certificate request the page prints must verify
# with its own key under the stock tool (openssl req -verify saying "verify OK": it exits
# with 0 either way; "// requests: N" says how many), and every line "raw: CERT HASH
# SIGNATURE" (CERT a certificate's DER in base64, HASH the SHA-256 hash and SIGNATURE the
# raw RSA signature in hex) must verify with the certificate's key ("// raw checks: N").
# The key of each request, of each raw signature's certificate and of each signer of the
# page's "stock: signed" and "stock: holds" messages must be one the tokens held: the page
# has the stock tools read them from the tokens before it starts, in a line
# '// before: sh "$KEEP_TOKEN_KEYS"' (token_keys.sh).
browser=$1 plugin=$2 shim=$3 qxtoken=$4 harness=$5 page=$6
here=$(dirname "$0")
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/tokens" "$work/pages"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' \
  "$work/tokens" > "$work/softhsm2.conf"
SOFTHSM2_CONF=$work/softhsm2.conf
TOKEN_KEYS=$work/token_keys
KEEP_TOKEN_KEYS=$(cd "$here" && pwd)/token_keys.sh
export SOFTHSM2_CONF TOKEN_KEYS KEEP_TOKEN_KEYS
# run_page.sh reads common.js and the page's other scripts from the page's folder.
ln -s "$(cd "$here/../pages_plugin" && pwd)/common.js" "$work/pages/common.js"
for script in "$here"/*.js; do ln -s "$(cd "$(dirname "$script")" && pwd)/$(basename "$script")" "$work/pages/"; done
sh "$here/../pages_plugin/run_page.sh" "$browser" "$plugin" "$shim" "$qxtoken" "$harness" \
  "$work/pages/$(basename "$page")" > "$work/out" 2>&1
status=$?
cat "$work/out"
[ $status -eq 0 ] || exit $status
# Whether the public key (PEM on standard input) is one the tokens held.
token_key() {
  key=$(openssl pkey -pubin -outform DER | basenc --base16 -w0) && [ -n "$key" ] &&
    grep -qxF "$key" "$TOKEN_KEYS" 2>/dev/null || {
    echo "not a key of the tokens (read before the page: '// before: sh \"\$KEEP_TOKEN_KEYS\"')"; false; }
}
awk '/-----BEGIN CERTIFICATE REQUEST-----/{n++; inside=1} inside{print > ("'"$work"'/req" n ".pem")}
     /-----END CERTIFICATE REQUEST-----/{inside=0}' "$work/out"
wanted=$(sed -n 's|^// requests: ||p' "$page")
n=0
for req in "$work"/req*.pem; do
  [ -f "$req" ] || continue
  n=$((n + 1))
  { openssl req -verify -noout -in "$req" && openssl req -pubkey -noout -in "$req" | token_key; } \
    > "$work/req.log" 2>&1 && grep -qxF 'Certificate request self-signature verify OK' "$work/req.log" || {
    cat "$work/req.log" "$req"; echo "the stock tool refuses request $n"; exit 1; }
done
[ "$n" -eq "${wanted:-0}" ] || { echo "the page printed $n certificate requests, not ${wanted:-0}"; exit 1; }
grep '^raw: ' "$work/out" > "$work/raw.list"
wanted=$(sed -n 's|^// raw checks: ||p' "$page")
[ "$(wc -l < "$work/raw.list")" -eq "${wanted:-0}" ] || { echo "the page printed another number of raw signatures than ${wanted:-0}"; exit 1; }
n=0
while read -r tag cert hash signature; do
  n=$((n + 1))
  (
    set -e
    cd "$work"
    printf '%s' "$cert" | openssl base64 -d -A > cert.der
    openssl x509 -inform DER -in cert.der -pubkey -noout > key.pem
    printf '%s' "$hash" | basenc --base16 -d > hash.bin
    printf '%s' "$signature" | basenc --base16 -d > signature.bin
    openssl pkeyutl -verify -pubin -inkey key.pem -pkeyopt digest:sha256 -in hash.bin -sigfile signature.bin
    token_key < key.pem
  ) > "$work/raw.log" 2>&1 || { cat "$work/raw.log"; echo "the stock tool refuses raw signature $n"; exit 1; }
done < "$work/raw.list" || exit 1
# run_page.sh verified the signed messages under the CA; here their signers' keys.
grep -E '^stock: (signed|holds) ' "$work/out" > "$work/signed.list"
n=0
while read -r tag kind message bytes; do
  n=$((n + 1))
  (
    set -e
    cd "$work"
    printf '%s' "$message" | basenc --base64 -d > message.der
    printf '%s' "$bytes" | basenc --base16 -d > bytes.bin
    content=
    [ "$kind" = holds ] || content="-content bytes.bin"
    openssl cms -verify -noverify -binary -inform DER -in message.der $content -signer signer.pem -out /dev/null
    openssl x509 -in signer.pem -pubkey -noout | token_key
  ) > "$work/signed.log" 2>&1 || { cat "$work/signed.log"; echo "the signer of message $n is not the token's"; exit 1; }
done < "$work/signed.list" || exit 1
