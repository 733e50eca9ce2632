#!/usr/bin/env bash
# pkcs11-tool's own module test runs clean with RSA and GOST key pairs on the
# token, and its signature checks (C_Verify) accept what the token signed and
# refuse a changed signature.
set -euo pipefail
source "$(dirname "$0")/pkcs11_tool_lib.sh"
pin=50836294

p11 --login --pin $pin --keypairgen --key-type rsa:1024 --id 01 --label rsa >/dev/null
p11 --login --pin $pin --keypairgen --key-type GOSTR3410:A --id 02 --label gost2001 >/dev/null
p11 --login --pin $pin --keypairgen --key-type GOSTR3410-2012-512:A --id 03 --label gost512 >/dev/null

out=$(p11 --test --login --pin $pin 2>&1) || { echo "$out"; echo "pkcs11-tool --test failed" >&2; exit 1; }
echo "$out"
grep -q '^No errors' <<<"$out" || { echo "pkcs11-tool --test reports errors" >&2; exit 1; }
if grep -q 'ALWAYS_AUTHENTICATE' <<<"$out"; then
  echo "a private key lacks CKA_ALWAYS_AUTHENTICATE" >&2
  exit 1
fi

# Every key's standard usage attributes are readable.
out=$(p11 --login --pin $pin -O 2>&1)
if grep -q 'CKR_ATTRIBUTE_TYPE_INVALID' <<<"$(grep -E 'ENCRYPT|DECRYPT|WRAP|UNWRAP|DERIVE|VERIFY|SIGN' <<<"$out")"; then
  echo "$out"
  echo "a standard key attribute is not readable" >&2
  exit 1
fi

# GOST signatures over a digest, checked by the token.
head -c 32 /dev/urandom >"$dir/h32"
head -c 64 /dev/urandom >"$dir/h64"
check() {  # id mechanism input
  p11 --login --pin $pin --sign --id "$1" -m "$2" -i "$3" -o "$dir/sig" >/dev/null
  # Whole outputs, not pipes into grep -q: a tool still writing when grep has left would
  # fail the pipeline.
  out=$(p11 --verify --id "$1" -m "$2" -i "$3" --signature-file "$dir/sig" 2>&1) || true
  grep -q 'Signature is valid' <<<"$out" || { echo "$out"; echo "a $2 signature was refused" >&2; exit 1; }
  # One changed byte must be refused: one bit flipped, so the byte surely changes.
  byte=$(od -An -tu1 -j5 -N1 "$dir/sig" | tr -d ' ')
  printf "\\$(printf '%03o' $((byte ^ 1)))" | dd of="$dir/sig" bs=1 seek=5 conv=notrunc status=none
  out=$(p11 --verify --id "$1" -m "$2" -i "$3" --signature-file "$dir/sig" 2>&1) || true
  if grep -q 'Signature is valid' <<<"$out"; then
    echo "a changed $2 signature was accepted" >&2
    exit 1
  fi
}
check 02 GOSTR3410 "$dir/h32"
check 03 GOSTR3410_512 "$dir/h64"
check 01 RSA-PKCS "$dir/h32"
echo OK
