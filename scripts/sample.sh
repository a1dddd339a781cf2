#!/usr/bin/env bash
# The main job on the bundled sample: builds the patcher and the sample's
# patch executable, applies it to a fresh copy of sample/old, and shows that
# the copy now equals sample/new.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-sample-XXXXXX")
cp -r sample/old "$work/GALAXY"
./build/make_sample build/vornpatch sample "$work/PATCH2.EXE"
echo "\$ $work/PATCH2.EXE $work/GALAXY"
status=0
"$work/PATCH2.EXE" "$work/GALAXY" || status=$?
echo "(exit status $status)"
echo
if diff -r "$work/GALAXY" sample/new; then
  echo "The patched tree equals sample/new:"
  (cd "$work/GALAXY" && find . -type f | sort | xargs ls -l --time-style=+%Y-%m-%dT%H:%M:%S)
else
  echo "The patched tree differs from sample/new." >&2
  exit 1
fi
rm -rf "$work"
