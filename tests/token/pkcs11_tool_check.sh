#!/usr/bin/env bash
# pkcs11-tool lists the slots and the token, logs in with the factory user
# PIN, changes it and lists objects.
set -euo pipefail
QX_TOOL_SLOTS=2 source "$(dirname "$0")/pkcs11_tool_lib.sh"
"$qxtoken" set main label "Tool check"

out=$(p11 -L)
echo "$out"
grep -q 'Slot 0' <<<"$out"
grep -q 'Slot 1' <<<"$out"
grep -q 'token manufacturer : Olvik Co.' <<<"$out"
grep -q 'token label *: Tool check' <<<"$out"

p11 --slot 0 --login --pin 50836294 --change-pin --new-pin 61728394
if p11 --slot 0 --login --pin 50836294 -O >/dev/null 2>&1; then
  echo "the old PIN still works" >&2
  exit 1
fi
printf 'hello' >"$dir/data.bin"
p11 --slot 0 --login --pin 61728394 --write-object "$dir/data.bin" --type data --label note
out=$(p11 --slot 0 --login --pin 61728394 -O)
echo "$out"
grep -q "label: *'note'" <<<"$out" || { echo "the data object is not listed" >&2; exit 1; }
echo OK
