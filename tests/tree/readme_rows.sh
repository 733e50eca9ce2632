#!/usr/bin/env bash
# tests/README.md's rows against the registered tests: every test of a folder must
# be selected by a row that names the folder, and every row must select a test.
# Usage: readme_rows.sh <README.md> <build dir> <ctest>
set -euo pipefail
readme=$1 build=$2 ctest=$3

# Test names under a build folder (its subfolders included), one a line.
names() {
  local dir=$1
  shift
  "$ctest" --test-dir "$dir" -N "$@" | sed -n 's/^ *Test *#[0-9]*: \(.*[^ ]\)  # GetParam() = .*/\1/p; t; s/^ *Test *#[0-9]*: //p'
}

failures=0
fail() {
  echo "$*" >&2
  failures=$((failures + 1))
}

declare -A folderOf=() # test name -> its folder under tests/
for dir in "$build"/tests/*/; do
  [ -f "$dir/CTestTestfile.cmake" ] || continue
  folder=$(basename "$dir")
  while IFS= read -r name; do
    folderOf["$name"]=$folder
  done < <(names "$dir")
done

declare -A covered=() # test name -> 1 once a row naming its folder selects it
rows=0
inTable=0 # the rows are those of the table headed "| component", up to its end
while IFS= read -r line; do
  case "$line" in
    '| component '*) inTable=1; continue ;;
    '|---'*) continue ;;
    '| '*) [ "$inTable" = 1 ] || continue ;;
    *) if [ "$inTable" = 1 ]; then break; fi; continue ;;
  esac
  rows=$((rows + 1))
  # A table cell's code writes | as \|.
  line=${line//\\|/$'\x01'}
  IFS='|' read -r _ component folders selection _ <<<"$line"
  selection=${selection//$'\x01'/|}
  include=$(sed -n "s/.*-R '\([^']*\)'.*/\1/p" <<<"$selection")
  exclude=$(sed -n "s/.*-E '\([^']*\)'.*/\1/p" <<<"$selection")
  if [ -z "$include" ]; then
    fail "row${component}: no -R '<regex>' in${selection}"
    continue
  fi
  args=(-R "$include")
  if [ -n "$exclude" ]; then args+=(-E "$exclude"); fi
  declare -A rowFolders=()
  for folder in $(grep -o '`[^`]*/`' <<<"$folders" | tr -d '`'); do
    folder=${folder%/}
    if [ ! -f "$build/tests/$folder/CTestTestfile.cmake" ]; then
      fail "row${component}: no test folder $folder"
    fi
    rowFolders["$folder"]=1
  done
  selected=0
  while IFS= read -r name; do
    selected=$((selected + 1))
    folder=${folderOf["$name"]:-none}
    if [ -n "${rowFolders["$folder"]:-}" ]; then covered["$name"]=1; fi
  done < <(names "$build" "${args[@]}")
  if [ "$selected" -eq 0 ]; then
    fail "row${component}: ${args[*]} selects no test"
  fi
  unset rowFolders
done <"$readme"
if [ "$rows" -eq 0 ]; then
  fail "$readme: no rows"
fi

while IFS= read -r name; do
  folder=${folderOf["$name"]:-}
  if [ -z "$folder" ]; then
    fail "$name is in no folder of tests/, so in no row"
  elif [ -z "${covered["$name"]:-}" ]; then
    fail "$name (in tests/$folder/) is selected by no row that names $folder/"
  fi
done < <(names "$build")

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s): tests/README.md's rows do not match the registered tests" >&2
  exit 1
fi
echo "every test is selected by a row naming its folder; every row selects a test"
