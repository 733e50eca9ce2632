#!/bin/sh
# Runs one page against the plug-in in a folder of its own (so the PIN cache is the page's
# own) with a private emulated token state.
#   run_page.sh BROWSER PLUGIN MODULE QXTOKEN HARNESS PAGE
# Page lines "// setup: COMMAND" run first, with sh in the plug-in's folder ($QXTOKEN names
# the token tool). A page without them gets the module's default token in slot 0.
# A line "// issue: SCRIPT" runs SCRIPT in the browser first; every certificate request it
# prints is issued by a fresh GOST CA (openssl with the stock gost engine, in its own
# process), and the page then finds ISSUED = {ca, certificates: [...], crls: [older, newer]}
# defined: two CRLs of that CA, the older (an hour before) revoking nothing, the newer
# revoking the first certificate; ISSUED.peers holds, for each GOST request, the other side
# of a key agreement with its key, ISSUED.envelopes an envelope to each certificate and
# ISSUED.signed a message the CA signed (see below). ISSUED.recipients holds certificates
# of GOST R 34.10-2001 and 2012-512 keys the stock tool made and holds ({gost2001,
# gost2012_512}), which envelopes can go to (the "opens" checks below).
# Lines "// before: COMMAND" run like setup lines once the certificates are issued, just
# before the browsers beside and the page start.
# Lines "// stdout: TEXT" name lines the run must also write on standard output.
# Lines "stock: KIND MESSAGE BYTES" the page prints (MESSAGE a CMS message in base64 on one
# line, BYTES in upper-case hex) are checked afterwards by the stock tool with the CA's
# certificate and key, never by the plug-in: "signed", a detached signature over BYTES that
# verifies under the CA; "holds", an attached one that verifies under the CA and holds
# exactly BYTES; "opens", an envelope that the CA's key opens to exactly BYTES, and
# "opens:NAME" one that the key of ISSUED.recipients.NAME opens to exactly BYTES; "raw", a
# raw signature (MESSAGE in upper-case hex) of the hash BYTES by the key of the first
# certificate issued; "journal", the same over the GOST R 34.11-2012 256-bit hash of BYTES,
# which the stock tool computes; "value", the public value of that certificate's key
# (MESSAGE in upper-case hex, X then Y little-endian as getPublicKeyValue gives it, no
# BYTES), as the stock tool reads it from the certificate; "request", a certificate request
# (MESSAGE its DER, no BYTES) that its own key verifies ("verify OK": openssl req -verify
# exits with 0 either way). A page that prints them says how many in a line
# "// stock checks: N".
# Lines "// then: SCRIPT" name pages that run afterwards, in order, each in a new browser
# on the same plug-in folder and token state (a later start of the browser). Lines
# "// then full disk: SCRIPT" do the same with the PIN cache's writes failing as on a full
# disk (the library $KESTRION_FULL_DISK preloaded), "// then full home: SCRIPT" with the
# home disk (the marks' folder) full as well; all kinds run in the order given.
# A line "// beside: SCRIPT" starts SCRIPT in another browser on the same folder and token
# state before the page, which runs once that browser has printed the line "ready" (another
# browser process running beside it); "// beside elsewhere: SCRIPT" does the same from a
# plug-in folder of its own (the same user's PIN change marks, another PIN cache). Several
# such lines start several browsers, each in turn. Lines "// after: COMMAND" run like setup
# lines once the page has ended, then the browsers beside must end well before any "then"
# page runs.
# After commands may run "$ANOTHER_USER SCRIPT": SCRIPT in a new browser of another local
# user (a user id with no passwd entry, so that its marks are in its HOME, a folder of its
# own), from a plug-in folder of that user, on the same token state. Only root can start
# it: elsewhere such a page is skipped (exit status 77, the reason printed).
browser=$1 plugin=$2 module=$3 QXTOKEN=$4 harness=$5 page=$6
dir=$(dirname "$page")
work=$(mktemp -d) || exit 1
besidePids=
trap '[ -z "$besidePids" ] || kill $besidePids 2>/dev/null; rm -rf "$work"' EXIT INT TERM
# The plug-in folder closed to others' writes, whatever the umask: else it keeps no PIN.
mkdir "$work/state" "$work/ca"
plugin_folder() {
  mkdir -m 755 "$1" && ln -s "$plugin" "$1/libkestrion.so" && ln -s "$module" "$1/libqxpkcs11sorna.so"
}
plugin_folder "$work/plugin"
QXEMU_STATE_DIR=$work/state
# The PIN change marks of the page's own: pages share token serial numbers.
mkdir -m 700 "$work/marks"
KESTRION_PIN_MARKS_DIR=$work/marks
export QXEMU_STATE_DIR QXTOKEN KESTRION_PIN_MARKS_DIR
# The stock openssl tool as every test runs it (StockTool in tests/support): the gost engine
# named first, where the options are read, in the folder of its files; what it prints is kept
# in openssl.log there and shown when it fails.
stock_tool() {
  tool=$1
  shift
  openssl "$tool" -engine gost "$@" > last.log 2>&1 && status=0 || status=$?
  cat last.log >> openssl.log
  [ $status -eq 0 ] || { cat openssl.log >&2; return 1; }
}
# The same, when what the tool prints must hold the line TEXT.
stock_tool_says() {
  text=$1
  shift
  stock_tool "$@" && grep -qxF "$text" last.log || { cat openssl.log >&2; return 1; }
}
run_browser() {
  "$browser" --timeout 300 --plugin "$work/plugin/libkestrion.so" "$@"
}

another=
if grep '^// after: ' "$page" | grep -qF '$ANOTHER_USER'; then
  another=yes
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the page runs a browser as another local user, which only root can start"
    exit 77
  fi
fi

sed -n 's|^// setup: ||p' "$page" > "$work/setup.sh"
(cd "$work/plugin" && sh -e "$work/setup.sh" >/dev/null) || { echo "page setup failed"; exit 1; }

extra=
prepare=$(sed -n 's|^// issue: ||p' "$page")
if [ -n "$prepare" ]; then
  run_browser "$dir/common.js" "$dir/$prepare" > "$work/ca/prepare.out" || {
    cat "$work/ca/prepare.out"; echo "preparing the certificates failed"; exit 1; }
  (
    set -e
    cd "$work/ca"
    stock_tool genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key
    stock_tool req -new -x509 -key ca.key -subj "/CN=Page Test CA" -days 30 -md_gost12_256 -out ca.pem
    printf 'keyUsage=digitalSignature,keyEncipherment,keyAgreement\nextendedKeyUsage=clientAuth,emailProtection\n' > ext.cnf
    grep -q -- '-----BEGIN CERTIFICATE REQUEST-----' prepare.out || { echo "no certificate request printed"; exit 1; }
    awk '/-----BEGIN CERTIFICATE REQUEST-----/{n++; inside=1} inside{print > ("req" n ".pem")} /-----END CERTIFICATE REQUEST-----/{inside=0}' prepare.out
    {
      printf 'const ISSUED = { ca: %s, certificates: [' "$(awk '{printf "%s\\n", $0}' ca.pem | sed 's/.*/"&"/')"
      i=1
      while [ -f "req$i.pem" ]; do
        stock_tool x509 -req -in "req$i.pem" -CA ca.pem -CAkey ca.key -set_serial "$((1000 + i))" -days 10 \
          -extfile ext.cnf -out "cert$i.pem"
        printf '"%s",' "$(awk '{printf "%s\\n", $0}' "cert$i.pem")"
        i=$((i + 1))
      done
      # The other side of key agreement with each GOST request's key: a software key of
      # the stock gost engine ($KESTRION_GOST_PEER, in its own process), its public value
      # and the keys it agrees under the UKMs 1 and 01:02:...:08; null for other keys.
      printf '], peers: ['
      i=1
      while [ -f "req$i.pem" ]; do
        if "$KESTRION_GOST_PEER" "req$i.pem" 00:00:00:00:00:00:00:01 01:02:03:04:05:06:07:08 \
          > "peer$i.txt" 2>>openssl.log; then
          awk 'NR == 1 {printf "{value: \"%s\", agreed: [", $0} NR > 1 {printf "\"%s\",", $0}
               END {printf "]},"}' "peer$i.txt"
        else
          printf 'null,'
        fi
        i=$((i + 1))
      done
      # An envelope of the bytes "stock", zero, "secret" for each certificate, made by the
      # stock tool: GOST 28147-89 content for the GOST keys, AES-256 for the others.
      printf '], envelopes: ['
      printf 'stock\000secret' > secret.txt
      i=1
      while [ -f "cert$i.pem" ]; do
        if [ -s "peer$i.txt" ]; then cipher=-gost89; else cipher=-aes256; fi
        # The engine first: the cipher's name is looked up where it is read.
        stock_tool cms -encrypt -binary $cipher -in secret.txt -outform DER \
          -out "envelope$i.der" "cert$i.pem"
        printf '"%s",' "$(basenc --base64 -w0 "envelope$i.der")"
        i=$((i + 1))
      done
      # The same bytes signed by the CA with the stock tool, the bytes inside.
      stock_tool cms -sign -binary -nodetach -md md_gost12_256 -signer ca.pem -inkey ca.key \
        -in secret.txt -outform DER -out signed.der
      printf '], signed: "%s", recipients: {' "$(basenc --base64 -w0 signed.der)"
      for name in gost2001 gost2012_512; do
        stock_tool genpkey -algorithm "$name" -pkeyopt paramset:A -out "$name.key"
        stock_tool req -new -x509 -key "$name.key" -subj "/CN=Stock $name" -days 30 -out "$name.pem"
        printf '%s: "%s",' "$name" "$(awk '{printf "%s\\n", $0}' "$name.pem")"
      done
      printf '}, crls: ['
      printf '[ca]\ndefault_ca=page\n[page]\ndatabase=index.txt\ndefault_md=md_gost12_256\ndefault_crl_days=10\n' > crl.cnf
      : > index.txt
      stock_tool ca -gencrl -config crl.cnf -cert ca.pem -keyfile ca.key \
        -crl_lastupdate "$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)" -out older.pem
      printf 'R\t%s\t%s\t03E9\tunknown\t/CN=Page User\n' "$(date -u -d '+10 days' +%y%m%d%H%M%SZ)" \
        "$(date -u +%y%m%d%H%M%SZ)" > index.txt
      stock_tool ca -gencrl -config crl.cnf -cert ca.pem -keyfile ca.key -out newer.pem
      for crl in older.pem newer.pem; do printf '"%s",' "$(awk '{printf "%s\\n", $0}' "$crl")"; done
      printf '] };\n'
    } > issued.js
  ) || { echo "issuing the certificates failed"; exit 1; }
  extra=$work/ca/issued.js
fi

sed -n 's|^// before: ||p' "$page" > "$work/before.sh"
(cd "$work/plugin" && sh -e "$work/before.sh" >/dev/null) || { echo "the page's before commands failed"; exit 1; }

if [ -n "$another" ]; then
  uid=42000
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  # That user's browser runs from copies: the tree may sit where only root can read it
  # (a checkout in root's home). The build's own libraries go beside them.
  chmod 711 "$work"
  tree=$work/other-tree
  mkdir -m 755 "$tree" "$tree/lib" "$tree/plugin" || exit 1
  cp "$browser" "$harness" "$dir"/*.js "$tree/" && cp "$plugin" "$module" "$tree/plugin/" &&
    for lib in $(ldd "$browser" "$plugin" "$module" | awk '$3 ~ /^\// {print $3}' | sort -u); do
      case $lib in /lib/* | /usr/*) ;; *) cp "$lib" "$tree/lib/" ;; esac
    done && chmod -R a+rX "$tree" || { echo "cannot copy the browser for another local user"; exit 1; }
  # Sanitizer options may name a suppressions file in the tree: that user reads a copy.
  : > "$tree/sanitizer.env"
  for var in ASAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do
    eval "opts=\${$var:-}"
    file=$(printf '%s\n' "$opts" | sed -n 's/.*suppressions=\([^: ]*\).*/\1/p')
    [ -n "$file" ] || continue
    cp "$file" "$tree/$var.supp" || { echo "cannot copy $file for another local user"; exit 1; }
    opts=$(printf '%s\n' "$opts" | sed "s|suppressions=[^: ]*|suppressions=$tree/$var.supp|")
    printf "export %s='%s'\n" "$var" "$opts" >> "$tree/sanitizer.env"
  done
  chmod -R a+rX "$tree"
  # Else that browser fails for want of a file: say which.
  for file in "$tree"/* "$tree"/lib/* "$tree"/plugin/* ${extra:+"$extra"}; do
    setpriv --reuid="$uid" --regid="$uid" --clear-groups test -r "$file" ||
      { echo "another local user cannot read $file"; exit 1; }
  done
  mkdir -m 700 "$work/home-other" && mkdir -m 755 "$work/plugin-other" &&
    ln -s "$tree/plugin/$(basename "$plugin")" "$work/plugin-other/libkestrion.so" &&
    ln -s "$tree/plugin/$(basename "$module")" "$work/plugin-other/libqxpkcs11sorna.so" &&
    chown "$uid:$uid" "$work/home-other" "$work/plugin-other" || exit 1
  ANOTHER_USER=$work/another_user
  export ANOTHER_USER
  # The token state is handed to that user before each of its browsers: the emulator's
  # files are private to whoever wrote them last, and root reads them whoever owns them.
  cat > "$ANOTHER_USER" <<EOF
#!/bin/sh
chown -R $uid:$uid '$work/state' || exit 1
export HOME='$work/home-other'
unset KESTRION_PIN_MARKS_DIR
. '$tree/sanitizer.env'
LD_LIBRARY_PATH='$tree/lib' setpriv --reuid=$uid --regid=$uid --clear-groups \\
  '$tree/$(basename "$browser")' --timeout 300 --plugin '$work/plugin-other/libkestrion.so' \\
  '$tree/$(basename "$harness")' '$tree/common.js' $extra "$tree/\$1" \\
  > '$work/another_user.out' 2>&1 </dev/null
status=\$?
cat '$work/another_user.out' >&2
[ \$status -eq 0 ] || echo "the browser of another user failed" >&2
exit \$status
EOF
  chmod 755 "$ANOTHER_USER"
fi

grep -E '^// beside( elsewhere)?: ' "$page" > "$work/beside.list"
n=0
while IFS= read -r line; do
  n=$((n + 1))
  folder=$work/plugin
  case $line in
    "// beside elsewhere: "*) folder=$work/plugin$n; plugin_folder "$folder" || exit 1 ;;
  esac
  "$browser" --timeout 300 --plugin "$folder/libkestrion.so" "$harness" "$dir/common.js" $extra \
    "$dir/${line#*: }" > "$work/beside$n.out" 2>&1 </dev/null &
  pid=$!
  besidePids="$besidePids $pid"
  until grep -qx ready "$work/beside$n.out"; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/beside$n.out"; echo "the browser beside ended before it was ready"; exit 1; }
    sleep 0.1
  done
done < "$work/beside.list"

out=$(run_browser "$harness" "$dir/common.js" $extra "$page")
status=$?
printf '%s\n' "$out"
[ $status -eq 0 ] || exit $status
sed -n 's|^// after: ||p' "$page" > "$work/after.sh"
(cd "$work/plugin" && sh -e "$work/after.sh" >/dev/null) || { echo "the page's after commands failed"; exit 1; }
n=0
for pid in $besidePids; do
  n=$((n + 1))
  wait "$pid"
  status=$?
  cat "$work/beside$n.out"
  [ $status -eq 0 ] || { echo "the browser beside failed"; exit $status; }
done
besidePids=
sed -n 's|^// stdout: ||p' "$page" | while IFS= read -r line; do
  printf '%s\n' "$out" | grep -qxF "$line" || { echo "missing on standard output: $line"; exit 1; }
done || exit 1
printf '%s\n' "$out" | sed -n 's|^stock: ||p' > "$work/stock.list"
wanted=$(sed -n 's|^// stock checks: ||p' "$page")
printed=$(wc -l < "$work/stock.list")
[ "$printed" -eq "${wanted:-0}" ] || { echo "the page printed $printed stock checks, not ${wanted:-0}"; exit 1; }
n=0
while read -r kind message bytes; do
  n=$((n + 1))
  (
    set -e
    cd "$work/ca"
    case $kind in
      raw | journal | value) printf '%s' "$message" | basenc --base16 -d > "message$n.der" ;;
      *) printf '%s' "$message" | basenc --base64 -d > "message$n.der" ;;
    esac
    printf '%s' "$bytes" | basenc --base16 -d > "bytes$n"
    case $kind in
      signed) stock_tool cms -verify -binary -inform DER -in "message$n.der" \
                -content "bytes$n" -CAfile ca.pem -out /dev/null ;;
      holds) stock_tool cms -verify -binary -inform DER -in "message$n.der" \
               -CAfile ca.pem -out "content$n"
             cmp "content$n" "bytes$n" ;;
      opens | opens:*) key=${kind#opens:}
             [ "$key" != opens ] || key=ca
             stock_tool cms -decrypt -binary -inform DER -in "message$n.der" \
               -inkey "$key.key" -out "content$n"
             cmp "content$n" "bytes$n" ;;
      raw) stock_tool pkeyutl -verify -certin -inkey cert1.pem -in "bytes$n" \
             -sigfile "message$n.der" ;;
      journal) stock_tool dgst -md_gost12_256 -binary -out "hash$n" "bytes$n"
               stock_tool pkeyutl -verify -certin -inkey cert1.pem -in "hash$n" \
                 -sigfile "message$n.der" ;;
      value) stock_tool x509 -in cert1.pem -noout -pubkey -out "key$n.pem"
             at=$(openssl asn1parse -in "key$n.pem" | sed -n 's/^ *\([0-9]*\):.*BIT STRING.*/\1/p')
             openssl asn1parse -in "key$n.pem" -strparse "$at" |
               sed -n 's/.*OCTET STRING *\[HEX DUMP\]://p' > "value$n"
             printf '%s\n' "$message" | cmp - "value$n" ;;
      request) stock_tool_says "Certificate request self-signature verify OK" \
                 req -verify -noout -inform DER -in "message$n.der" ;;
      *) echo "no stock check $kind"; false ;;
    esac
  ) >> "$work/ca/stock.log" 2>&1 || { cat "$work/ca/stock.log"; echo "the stock tool refuses check $n: $kind of $bytes"; exit 1; }
done < "$work/stock.list" || exit 1
grep -E '^// then( full disk| full home)?: ' "$page" | while IFS= read -r line; do
  next=${line#*: }
  (
    case $line in
      "// then full home: "*)
        KESTRION_FULL_HOME=$KESTRION_PIN_MARKS_DIR
        export KESTRION_FULL_HOME ;;
    esac
    case $line in
      "// then full disk: "* | "// then full home: "*)
        # A sanitizer runtime need not come first: the preloaded library only wraps calls.
        LD_PRELOAD=$KESTRION_FULL_DISK
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
        export LD_PRELOAD ASAN_OPTIONS ;;
    esac
    run_browser "$harness" "$dir/common.js" $extra "$dir/$next" </dev/null
  ) || exit 1
done || exit 1
