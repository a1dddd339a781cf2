#!/usr/bin/env bash
# CI's fuzz step, and the work behind bench/fuzz.sh: runs the fuzz targets
# for SECONDS each (default $FUZZ_SECONDS, else 20), one after another, and
# reports for each the executions, the coverage libFuzzer reached (cov:
# edges, ft: features) and whether it found a fault.
#
#     bash scripts/fuzz.sh [SECONDS] [TARGET] [--jobs N]
#         TARGET: fuzz_patcher, fuzz_archive_reader or fuzz_round_trip; all
#         three by default.  With --jobs N each target runs on N cores at
#         once (libFuzzer's fork mode: N processes, each restarted from the
#         shared corpus), and the executions are those of all of them.
#
# Builds them with clang into build-fuzz/ (or $FUZZ_BUILD_DIR), without the
# Windows programs; VORN_WERROR=ON makes warnings errors.  A run starts from
# the seeds in tests/fuzz/corpus/TARGET and what earlier runs kept in
# build-fuzz/corpus/TARGET, where it adds what it finds; the repository's
# corpus is only read.  A fault leaves its reproducer in build-fuzz/crashes/
# and makes the script exit 1.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: bash scripts/fuzz.sh [SECONDS] [TARGET] [--jobs N]"
seconds=${FUZZ_SECONDS:-20}
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=(fuzz_patcher fuzz_archive_reader fuzz_round_trip)
jobs=1
while [ $# -gt 0 ]; do
  case $1 in
    --jobs) jobs=${2:?$usage}; shift 2 ;;
    fuzz_*) targets=("$1"); shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
fork=()
[ "$jobs" -gt 1 ] && fork=(-fork="$jobs")
build=${FUZZ_BUILD_DIR:-build-fuzz}

bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WINDOWS=OFF \
  -DVORN_WERROR="${VORN_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null

# fuzz_patcher's scratch trees: the patcher flushes every file it replaces
# to disk, which a tmpfs does at once.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

status=0
passed=0
failed=0
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/crashes"
  log="$build/$target.log"
  result=ok
  "$build/$target" "${fork[@]}" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$target-" \
    "$build/corpus/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1 || {
    result="FAULT: see $log and the reproducer in $build/crashes/"
    status=1
  }
  if [ "$result" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  # libFuzzer's last status line ("#N DONE cov: ... ft: ...", or the last
  # one before a fault; in fork mode "#N: cov: ...", N counting every job's
  # executions) and its final statistics, which fork mode does not give.
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$jobs" -gt 1 ]; then
    runs=$(grep -oE '^#[0-9]+' <<<"$last" | tr -d '#')
    took=$(grep -oE ' time: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || true)
    [ "${took:-0}" -gt 0 ] || took=1
    rate=$(( ${runs:-0} / took ))
  fi
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$last" || true)
  printf '%-20s %ss  %s runs  %s exec/s  %s  %s\n' "$target" "$seconds" \
    "${runs:-${last%% *}}" "${rate:-?}" "${cov:-}" "$result"
done
echo "fuzz: $passed passed, $failed failed"
exit $status
