#!/usr/bin/env bash
# Builds and runs the benchmark of keeping the helper running on the simulated launchd: the
# start-up work's wall time per road, and a KeepAlive helper's restart latency.
#   bench/persistence_bench.sh [--throttle-ms N] [--restarts N]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DKELVANE_WERROR=ON >/dev/null
cmake --build "$BUILD" --target persistence_bench >/dev/null
exec "$BUILD/bin/persistence_bench" "$@"
