#!/usr/bin/env bash
# The main job on the bundled sample: makes a patch from sample/old to
# sample/new with `vorn make`, applies it to a fresh copy of sample/old, and
# shows that the copy now equals sample/new, contents and times.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bash scripts/build.sh >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-sample-XXXXXX")
trap 'rm -rf "$work"' EXIT
bash sample/prepare.sh "$work"

run() { echo "\$ $*"; "$@"; }
run "$build/vorn" make "$work/old" "$work/new" -o "$work/PATCH2.EXE" --number 2 --purge 'TEMP\*.*'
cp -rp "$work/old" "$work/GALAXY"
echo
status=0
run "$work/PATCH2.EXE" "$work/GALAXY" || status=$?
echo "(exit status $status)"
echo
if diff -r "$work/GALAXY" "$work/new" >/dev/null &&
   # The stamp is written when the run ends; the other files keep their
   # release's times.
   [ "$(cd "$work/GALAXY" && find . -type f ! -name VORNPCH0.VER -printf '%P %T@\n' | sort)" = \
     "$(cd "$work/new" && find . -type f ! -name VORNPCH0.VER -printf '%P %T@\n' | sort)" ]; then
  echo "The patched copy equals sample/new, contents and modification times:"
  (cd "$work/GALAXY" && find . -type f | sort | xargs ls -l --time-style=+%Y-%m-%dT%H:%M:%S)
else
  echo "The patched copy differs from sample/new:" >&2
  diff -r "$work/GALAXY" "$work/new" >&2 || true
  exit 1
fi
