#!/usr/bin/env bash
# Configures and builds everything into build/ (or $BUILD_DIR), the Windows
# programs included.  VORN_WERROR=ON (as CI sets it) makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B "${BUILD_DIR:-build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_WERROR="${VORN_WERROR:-OFF}" >/dev/null
cmake --build "${BUILD_DIR:-build}" -j "$(nproc)"
