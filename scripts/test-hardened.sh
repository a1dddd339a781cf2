#!/usr/bin/env bash
# The hardened tier, run by CI after scripts/test.sh: every test again in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer (g++, into
# build-sanitize/ or $SANITIZE_BUILD_DIR), then each fuzz target for
# FUZZ_SECONDS (default 20) with libFuzzer (clang, into build-fuzz/ or
# $FUZZ_BUILD_DIR; see bench/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SANITIZE_BUILD_DIR:-build-sanitize}
bash scripts/setup.sh
CC=gcc CXX=g++ cmake -S . -B "$build" -DVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
bash bench/fuzz.sh "${FUZZ_SECONDS:-20}"
