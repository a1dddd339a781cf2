#!/usr/bin/env bash
# CI's layout step: every C++ file of the checkout as .clang-format lays it
# out.  Prints what clang-format would change and exits 1 if anything.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "layout: the files above differ from .clang-format's layout;" \
       "clang-format -i FILE mends them" >&2
  exit 1
fi
echo "layout: ${#files[@]} files as .clang-format lays them out"
