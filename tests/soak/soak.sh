#!/bin/sh
# Soak: several browsers at once drive the plug-in against two shared emulated tokens
# while the token of slot 1 is pulled out and put back again and again, and change, save
# and remove the PIN of slot 0's token, each in the PIN cache of a plug-in folder of its
# own (FOLDERS "own") or in the one they share ("shared"); now and then the token's tool
# sets that PIN outside the plug-in, and back. Each browser must pass soak.js (every
# queued call reaches exactly one callback) and end on its own; at every outside change,
# and at the end, the PIN tries the token spent must be wrong PINs the pages typed, plus
# one at most per outside change before; afterwards the tokens hold the same objects, PINs
# and PIN counters as before.
# WRONG "few" has the pages type few wrong PINs (they know the PIN set outside too; see
# soak.js), so the token's count of wrong tries is clear most of the time; "many" (the
# default) has them type the old PIN until it is set back.
# DISK "full-home" has the soak's browsers run on a full home disk (the user's marks, made
# by the setup runs) and full plug-in folders: the library $KESTRION_FULL_DISK preloaded,
# with KESTRION_FULL_HOME naming the marks' folder; "room" (the default) leaves them room.
#   soak.sh BROWSER PLUGIN MODULE QXTOKEN HARNESS COMMON [PROCESSES] [SECONDS] [FOLDERS] [WRONG]
#           [DISK]
browser=$1 plugin=$2 module=$3 qxtoken=$4 harness=$5 common=$6
processes=${7:-3} seconds=${8:-20} folders=${9:-own} wrong=${10:-many} disk=${11:-room}
outside_pin=20491573
here=$(dirname "$0")
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
QXEMU_STATE_DIR=$work/state
# The PIN change marks of the run's own, as a user's browsers share theirs.
mkdir -m 700 "$work/marks" && export KESTRION_PIN_MARKS_DIR=$work/marks
export QXEMU_STATE_DIR
fail() { echo "soak: $*"; exit 1; }

# A plug-in folder (and so a PIN cache) of its own for each setup run and each of the
# soak's browsers, as a user's browsers of several installs have. Closed to others'
# writes, whatever the umask.
folder() {
  mkdir -p -m 755 "$work/plugin$1"
  ln -sf "$plugin" "$work/plugin$1/libkestrion.so"
  ln -sf "$module" "$work/plugin$1/libqxpkcs11sorna.so"
  echo "$work/plugin$1/libkestrion.so"
}
# Every run ends by its own timeout (a hung browser too), so the script ends, reports and
# cleans up before the test's timeout (SOAK_TIMEOUT in CMakeLists.txt) could kill it.
browse() {
  n=$1 limit=$2; shift 2
  "$browser" --timeout "$limit" --plugin "$(folder "$n")" "$harness" "$common" "$@"
}
setup_limit=300 soak_limit=$((seconds + 300))
# The token's record of every module call of the soak's browsers: a refused PIN is a try.
trace=$work/trace

"$qxtoken" init 2 >/dev/null && "$qxtoken" add sorna 0 first >/dev/null && "$qxtoken" add sorna 1 second >/dev/null ||
  fail "token setup failed"

# Key pairs and certificate requests, certificates from a software GOST CA, imported.
mkdir "$work/ca"
browse 0 $setup_limit "$here/soak_prepare.js" > "$work/ca/requests.pem" || { cat "$work/ca/requests.pem"; fail "preparing failed"; }
(
  set -e
  cd "$work/ca"
  ossl() { openssl "$@" -engine gost >>openssl.log 2>&1 || { cat openssl.log; return 1; }; }
  ossl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key
  ossl req -new -x509 -key ca.key -subj "/CN=Soak CA" -days 30 -md_gost12_256 -out ca.pem
  awk '/-----BEGIN CERTIFICATE REQUEST-----/{n++; inside=1} inside{print > ("req" n ".pem")} /-----END CERTIFICATE REQUEST-----/{inside=0}' requests.pem
  printf 'const ISSUED = { certificates: ['
  for i in 1 2; do
    ossl x509 -req -in "req$i.pem" -CA ca.pem -CAkey ca.key -set_serial "$i" -days 10 -out "cert$i.pem"
    printf '"%s",' "$(awk '{printf "%s\\n", $0}' "cert$i.pem")"
  done
  printf '] };\n'
) > "$work/issued.js" || fail "issuing the certificates failed"
browse 0 $setup_limit "$work/issued.js" "$here/soak_prepare.js" || fail "importing the certificates failed"
# Each token's whole state: identity, objects, PINs and their counters.
# A PIN changed and changed back is the same PIN under a fresh salt: its hash is left out.
tokens() {
  { "$qxtoken" list && "$qxtoken" show first && "$qxtoken" show second; } | grep -v '"userPin"'
}
tokens > "$work/before" || fail "cannot read the tokens"

# Runs in a subshell of its own and becomes the browser, whose process id the trace names.
: > "$trace"
soak_browser() {
  export QXEMU_TRACE="$trace"
  if [ "$disk" = full-home ]; then
    # A sanitizer runtime need not come first: the preloaded library only wraps calls.
    export LD_PRELOAD="$KESTRION_FULL_DISK" KESTRION_FULL_HOME="$KESTRION_PIN_MARKS_DIR" \
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
  fi
  own=browser$1
  [ "$folders" = shared ] && own=shared
  exec "$browser" --timeout $soak_limit --plugin "$(folder "$own")" "$harness" "$common" "$work/soak$1.js" \
    "$here/soak.js"
}
i=1
while [ $i -le "$processes" ]; do
  echo "const SOAK = { id: $i, seconds: $seconds, processes: $processes," \
    "fewWrong: $([ "$wrong" = few ] && echo true || echo false), outsidePin: \"$outside_pin\" };" \
    > "$work/soak$i.js"
  soak_browser $i > "$work/out$i" 2>&1 &
  eval "pid$i=\$!"
  i=$((i + 1))
done

# The pages' PIN, which the runner puts back after setting another outside the plug-in.
user_pin=$(sed -n 's/^const USER_PIN = "\([0-9]*\)".*/\1/p' "$common")
[ -n "$user_pin" ] || fail "no user PIN in $common"
# The token's tool sets the PIN of slot 0's token, which fills its try counter as a PIN
# set by its administrator does. The change is entered in the trace first: a try it costs
# comes after it.
outside_changes=0
outside() {
  echo '{"fn":"outside","pid":0}' >> "$trace"
  "$qxtoken" pin first user "$1" >/dev/null && "$qxtoken" set first userLeft 10 >/dev/null ||
    fail "cannot set the PIN outside the plug-in"
  outside_changes=$((outside_changes + 1))
}

# Pull the token out and put it back until the browsers are past their time and each page
# has ended (one goes on past its time until it has made what its checks count on, and
# needs the outside sets that restore the PIN tries meanwhile), or its browser's timeout
# has passed; every fifth time, set the PIN outside the plug-in for two pulls, long enough
# for the browsers to list the tokens again with the PINs they keep.
end=$(( $(date +%s) + seconds ))
stop=$(( $(date +%s) + soak_limit ))
soaking() {
  [ "$(date +%s)" -lt $end ] && return 0
  [ "$(date +%s)" -lt $stop ] || return 1
  j=1
  while [ $j -le "$processes" ]; do
    grep -q '^[0-9]* passed, [0-9]* failed' "$work/out$j" || return 0
    j=$((j + 1))
  done
  return 1
}
pulls=0 outside_sets=0
while soaking; do
  sleep 0.7
  "$qxtoken" remove 1 >/dev/null || fail "cannot remove the token"
  [ $((pulls % 5)) -eq 1 ] && { outside $outside_pin; outside_sets=$((outside_sets + 1)); }
  sleep 0.3
  "$qxtoken" insert second 1 >/dev/null || fail "cannot insert the token"
  [ $((pulls % 5)) -eq 3 ] && outside "$user_pin"
  pulls=$((pulls + 1))
done
# The PIN the pages know, whenever the loop ended.
[ $((pulls % 5)) -eq 2 ] || [ $((pulls % 5)) -eq 3 ] && outside "$user_pin"
echo "soak: the token of slot 1 was pulled out and put back $pulls times"

status=0 spent=0 typed=0 calls=0 changes=0 saves=0 removes=0
i=1
while [ $i -le "$processes" ]; do
  eval "wait \$pid$i"
  rc=$?
  eval "pid=\$pid$i"
  cat "$work/out$i"
  [ $rc -eq 0 ] || { echo "soak: browser $i ended with status $rc"; status=1; }
  grep -q Sanitizer "$work/out$i" && { echo "soak: browser $i had a sanitizer report"; status=1; }
  # Every try the token spent for this browser (a PIN it refused: CKR_PIN_INCORRECT), and
  # the wrong PINs its page typed and was told of.
  tries=$(grep -c "\"pid\":$pid,.*\"rv\":160[,}]" "$trace")
  wrong=$(sed -n "s/^soak $i: .* \([0-9][0-9]*\) wrong PINs typed.*/\1/p" "$work/out$i")
  [ -n "$wrong" ] || { echo "soak: browser $i did not report its wrong PINs"; wrong=0; status=1; }
  echo "soak: browser $i spent $tries PIN tries; its page typed $wrong wrong PINs"
  spent=$((spent + tries)) typed=$((typed + wrong))
  calls=$((calls + $(sed -n "s/^soak $i: \([0-9][0-9]*\) calls,.*/\1/p" "$work/out$i" | grep . || echo 0)))
  set -- $(sed -n "s/^soak $i: \([0-9]*\) PIN changes and back, \([0-9]*\) saved, \([0-9]*\) removed,.*/\1 \2 \3/p" "$work/out$i") 0 0 0
  changes=$((changes + $1)) saves=$((saves + $2)) removes=$((removes + $3))
  i=$((i + 1))
done
# The trace in order: each try (a refused PIN) of a browser that its page was not told of
# is a try the plug-in made on its own. A page tells of a wrong PIN by an acknowledgement
# after the try, and each of a browser's two plug-in objects acknowledges before it types
# again: so at any point of the trace, the browser's typed tries so far number no more
# than its acknowledgements so far plus two, nor than all its acknowledgements. At each
# outside change, the tries left unexplained must number no more than the outside changes
# before it, and at the end no more than all of them.
unexplained=$(awk -v out="$work/steps" -v objects=2 '
  function pid_of(line) { match(line, /"pid":[0-9]+/); return substr(line, RSTART + 6, RLENGTH - 6) }
  function acked(line) { return line ~ /"fn":"C_DigestInit"/ && line ~ /"mech":4624[,}]/ && line ~ /"rv":0[,}]/ }
  function unexplained(  p, typed, n) {
    n = 0
    for (p in tries) {
      typed = seen[p] + objects
      if (typed > acks[p]) typed = acks[p]
      if (tries[p] > typed) n += tries[p] - typed
    }
    return n
  }
  function check(where,  n) {
    n = unexplained()
    if (n > changes) {
      printf "soak: %d tries no wrong PIN explains %s, after %d outside changes\n", n, where, changes > out
      bad = 1
    }
    return n
  }
  FNR == NR { if (acked($0)) acks[pid_of($0)]++; next }
  /"fn":"outside"/ { check("at outside change " (changes + 1)); changes++; next }
  acked($0) { seen[pid_of($0)]++ }
  /"rv":160[,}]/ { tries[pid_of($0)]++ }
  END { print check("at the end") }' "$trace" "$trace") || fail "cannot read the trace"
[ -s "$work/steps" ] && { cat "$work/steps"; status=1; }
echo "soak: figures: $calls calls, $pulls pulls, $changes PIN changes, $outside_sets outside sets," \
  "$saves saves, $removes removals, $spent tries spent, $typed wrong PINs typed," \
  "$outside_changes outside changes, $unexplained unexplained tries; $("$qxtoken" show first | grep '"userLeft"')"
[ $status -eq 0 ] || exit 1

# The tokens still work with their PINs (a good login restores the count wrong PINs
# lowered), and hold the same objects and PIN counters as before the soak.
browse 0 $setup_limit "$here/soak_check.js" || fail "the tokens do not work as before"
tokens > "$work/after" || fail "cannot read the tokens"
diff "$work/before" "$work/after" || fail "the tokens changed"
