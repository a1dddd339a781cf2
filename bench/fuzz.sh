#!/usr/bin/env bash
# Runs the fuzz targets for SECONDS each, one after another, and reports for
# each the executions, the coverage libFuzzer reached (cov: edges, ft:
# features) and whether it found a fault.
#
#     bash bench/fuzz.sh SECONDS [TARGET]    # TARGET: fuzz_patcher, fuzz_archive_reader
#                                            # or fuzz_round_trip; all three by default
#
# Builds them with clang into build-fuzz/ (or $FUZZ_BUILD_DIR).  A run
# starts from the seeds in tests/fuzz/corpus/TARGET and what earlier runs
# kept in build-fuzz/corpus/TARGET, where it adds what it finds; the
# repository's corpus is only read.  A fault leaves its reproducer in
# build-fuzz/crashes/ and makes the script exit 1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: bash bench/fuzz.sh SECONDS [TARGET]}
if [ $# -ge 2 ]; then
  targets=("$2")
else
  targets=(fuzz_patcher fuzz_archive_reader fuzz_round_trip)
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}

bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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
  "$build/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$target-" \
    "$build/corpus/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1 || {
    result="FAULT: see $log and the reproducer in $build/crashes/"
    status=1
  }
  if [ "$result" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  # libFuzzer's last status line ("#N DONE cov: ... ft: ...", or the last
  # one before a fault) and its final statistics.
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$last" || true)
  printf '%-20s %ss  %s runs  %s exec/s  %s  %s\n' "$target" "$seconds" \
    "${runs:-${last%% *}}" "${rate:-?}" "${cov:-}" "$result"
done
echo "fuzz: $passed passed, $failed failed"
exit $status
