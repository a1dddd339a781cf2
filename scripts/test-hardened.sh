#!/usr/bin/env bash
# The hardened tier, run by CI after scripts/test.sh: every test again in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer (g++, into
# build-sanitize/ or $SANITIZE_BUILD_DIR), then each fuzz target for
# FUZZ_SECONDS (default 20) with libFuzzer (scripts/fuzz.sh).
#
#     bash scripts/test-hardened.sh [build | test | fuzz]    # one stage; all three by default
#
# The sanitizer's tree leaves to the plain one what would run there
# uninstrumented all the same: the Windows programs (cross-built once, by
# scripts/build.sh; the Windows tier skips here) and the DOS stub's runs in
# DOSBox and FreeDOS.  VORN_WERROR=ON makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SANITIZE_BUILD_DIR:-build-sanitize}
stages=${1:-build test fuzz}
if [[ $stages == *build* ]]; then
  bash scripts/setup.sh
  CC=gcc CXX=g++ cmake -S . -B "$build" -DVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORN_WINDOWS=OFF -DVORN_DOS_TIERS=OFF -DVORN_WERROR="${VORN_WERROR:-OFF}" >/dev/null
  cmake --build "$build" -j "$(nproc)"
fi
if [[ $stages == *test* ]]; then
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
fi
if [[ $stages == *fuzz* ]]; then
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
