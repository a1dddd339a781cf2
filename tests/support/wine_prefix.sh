#!/usr/bin/env bash
# The wine prefix of a test run of the Windows tier, made once (ctest runs
# this as the tier's set-up), and its server started to stay alive between
# the cases; `wine_prefix.sh PREFIX stop` ends it.  Where wine cannot run,
# the reason goes into PREFIX/.vorn-unavailable and the cases skip, saying
# it.  Only 64-bit programs are run: this wine has no 32-bit half, and a
# 32-bit program would fail without a word.
set -u
prefix=$1
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64
export WINEPREFIX="$prefix" WINEDEBUG=-all
if [ "${2:-}" = stop ]; then
  [ -x "$server" ] && "$server" -k 2>/dev/null
  exit 0
fi
mkdir -p "$prefix"
rm -f "$prefix/.vorn-ready" "$prefix/.vorn-unavailable"
unavailable() {
  echo "$1" >"$prefix/.vorn-unavailable"
  exit 0
}
[ -x "$wine" ] || unavailable "wine64 is not installed ($wine is missing)"
# The server first, persistent, so that the prefix's making and every case
# after it use the same one; one already running for the prefix is kept.
"$server" -p 2>/dev/null || "$server" -p0 2>/dev/null || true
"$wine" wineboot --init >"$prefix/.vorn-boot.log" 2>&1 ||
  unavailable "wine64 cannot make its prefix: $(tail -n 1 "$prefix/.vorn-boot.log")"
"$wine" cmd /c exit 7 </dev/null >/dev/null 2>&1
status=$?
[ "$status" = 7 ] || unavailable "wine64 runs no program here (a probe exited $status, not 7)"
touch "$prefix/.vorn-ready"
