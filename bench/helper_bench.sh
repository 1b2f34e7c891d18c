#!/usr/bin/env bash
# Builds and runs the whole-process benchmark of the helper: CPU per tick and resident memory with
# many running applications, launch-to-kill delay, projection-to-acknowledgement delay.
#   bench/helper_bench.sh [--processes N] [--seconds S] [--launches L] [--projections P]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DKELVANE_WERROR=ON >/dev/null
cmake --build "$BUILD" --target helper_bench >/dev/null
exec "$BUILD/bin/helper_bench" "$@"
