#!/usr/bin/env bash
# Every C and C++ file of the tree is already as its .clang-format has it, so that
# formatting the files of a change touches the change's lines and no others.
# Usage: formatted.sh <source dir> <clang-format>
set -euo pipefail
cd "$1"
clang_format=$2
source tests/tree/formatted_files.sh
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout: no list of the tree's files" >&2
  exit 1
fi
# One report per file that differs.
if ! formatted_files | xargs -0 -r "$clang_format" --dry-run --Werror --ferror-limit=1; then
  echo "files differ from their .clang-format: scripts/format --changed formats the files changed" \
    "since the last commit, staged or not, and new ones (git clang-format would need them staged)" >&2
  exit 1
fi
echo "every C and C++ file is formatted"
