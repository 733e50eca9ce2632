#!/bin/sh
# Runs the demo and passes only when it exits 0 and wrote every expected line.
#   check_demo.sh DEMO_RUN BUILD_DIR LINE...
demo=$1 build=$2
shift 2
out=$(bash "$demo" "$build" 2>&1)
status=$?
printf '%s\n' "$out"
if [ $status -ne 0 ]; then
  echo "the demo exited with status $status"
  exit 1
fi
for line in "$@"; do
  printf '%s\n' "$out" | grep -qxF -- "$line" || { echo "missing from the demo's output: $line"; exit 1; }
done
