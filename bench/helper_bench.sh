#!/usr/bin/env bash
# Builds and runs the whole-process benchmark of the helper: CPU per tick and resident memory with
# many running applications, launch-to-kill delay, projection-to-acknowledgement delay.
#   bench/helper_bench.sh [--own-pids] [--processes N] [--seconds S] [--launches L] [--projections P]
# --own-pids runs it in a pid namespace of its own (needs root): the helper then sees only the
# benchmark's processes, so the figure does not move with whatever else this machine runs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DKELVANE_WERROR=ON >/dev/null
cmake --build "$BUILD" --target helper_bench >/dev/null
if [ "${1:-}" = "--own-pids" ]; then
  shift
  exec unshare --pid --fork --mount-proc "$BUILD/bin/helper_bench" "$@"
fi
exec "$BUILD/bin/helper_bench" "$@"
