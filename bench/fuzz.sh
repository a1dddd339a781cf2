#!/usr/bin/env bash
# The fuzz targets as a benchmark: as long as asked, on as many cores as
# asked, with each target's executions, rate and coverage.  The work is
# CI's fuzz step, scripts/fuzz.sh, which says more.
#
#     bash bench/fuzz.sh SECONDS [TARGET] [--jobs N]
set -euo pipefail
cd "$(dirname "$0")/.."
if ! [[ ${1:-} =~ ^[0-9]+$ ]]; then
  echo "usage: bash bench/fuzz.sh SECONDS [TARGET] [--jobs N]" >&2
  exit 2
fi
exec bash scripts/fuzz.sh "$@"
