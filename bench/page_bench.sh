#!/usr/bin/env bash
# Page figures: the gzip size of the page's scripts and stylesheet; the cold start of the real
# window under a virtual display, from spawning the program to the page's first render (median of
# RUNS starts, default 10, each with a fresh HOME), beside the same figure of the least a WebKitGTK
# window can be (bench/minimal_window.c, built here), and their ratio; the history key at its cap of
# 10,000 records (size, whether the real window's local storage takes it, time of one record); and
# the memory of the program with its web processes, in all and each, after the whole-product road
# (its real-window test, in English), against the minimal window's, and the figures of each process
# at the screens of the road that leave the most behind. The minimal window also opens a bare React
# root (bench/react_floor) in the same turns, for the share of the start that any React page pays.
# Last, the page's own live script heap at each screen, in Chromium (bench/page_heap.mjs).
# Not part of `make test`. ROAD=0 leaves the road out; BEFORE=<another build's bin/kelvane> starts
# that program in the same turns as this one, for the cold start before and after a change.
#
#   bench/page_bench.sh [build-dir]     (default: build; run `make test` first: the real window is
#                                       driven through the test control socket of a test build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
runs="${RUNS:-10}"
dist=web/dist
[ -f "$dist/index.html" ] || { echo "no $dist: run make build first" >&2; exit 1; }
[ -x "$build/bin/kelvane" ] || { echo "no $build/bin/kelvane: run make test first" >&2; exit 1; }
grep -q '^KELVANE_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" ||
  { echo "$build is not a test build (KELVANE_TEST_HOOKS): run make test first" >&2; exit 1; }

gz() { local total=0; for f in "$@"; do total=$((total + $(gzip -9c "$f" | wc -c))); done; echo "$total"; }
js=$(gz "$dist"/assets/*.js)
css=$(gz "$dist"/assets/*.css)
entry=$(gz "$dist"/assets/index-*.js)
awk -v js="$js" -v entry="$entry" -v css="$css" 'BEGIN {
  printf "page JS, gzip: %d bytes (%.1f KB; entry bundle %.1f KB)\n", js, js / 1024, entry / 1024
  printf "page CSS, gzip: %d bytes (%.1f KB)\n", css, css / 1024
}'

# The program starts in a simulated Mac with its stand-in tools, as `make run` starts it: the device
# identity the page waits for runs them.
mac="$(mktemp -d)"
# The program's first start brings up the simulated launchd with the helper under it; both would
# outlive the bench (and tick on every later measurement) unless booted out here.
trap '"$build/bin/macsimctl" --root "$mac" launchd shutdown >/dev/null 2>&1 || true; rm -rf "$mac"' EXIT
KELVANE_MAC_ROOT="$mac" "$build/bin/macsimctl" install-tools >/dev/null
export KELVANE_MAC_ROOT="$mac"

minimal="$build/bench/minimal-window"
mkdir -p "$build/bench"
# shellcheck disable=SC2046 # pkg-config's flags are words
cc -O2 bench/minimal_window.c $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$minimal"
# The least a React page can be, built with the page's own toolchain: the minimal window opens it in
# the same turns, for the share of the start that any React page pays.
floor="$(realpath "$build")/bench/react-floor"
(cd web && npx vite build --config ../bench/react_floor/vite.config.mjs --outDir "$floor")
start="$(mktemp)"
FLOOR_DIR="$floor" tests/e2e/shell/with-display.sh node bench/page_start.mjs "$build/bin/kelvane" "$minimal" "$runs" ${BEFORE:+"$BEFORE"} | tee "$start"
tests/e2e/shell/with-display.sh node bench/page_insights.mjs "$build/bin/kelvane"

road="$build/bin/shell_e2e_tests"
if [ -x "$road" ] && [ "${ROAD:-1}" != 0 ]; then
  log="$(mktemp)"
  tests/e2e/shell/with-display.sh "$road" --gtest_filter='*WholeProductE2E*English' >"$log" 2>&1 || true
  if grep -E '^(memory at |resident memory after the road|  (kelvane|WebKit))' "$log"; then
    cat "$start" "$log" | awk '
      /^minimal window.s memory/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "MiB" && $(i + 2) == "proportional") m = $i }
      /^resident memory after the road/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "MiB" && $(i + 2) == "proportional") p = $i }
      END { if (m > 0 && p > 0) printf "proportional memory ratio, program after the road / minimal window: %.2f\n", p / m }'
  else
    echo "the whole-product road failed: no memory figure; its end:" >&2
    tail -n 20 "$log" >&2
  fi
  rm -f "$log"
fi
rm -f "$start"

# The page's own objects, screen by screen, in Chromium (the web process's figures above are mostly
# the engine's).
if [ -x "${KELVANE_CHROMIUM:-/usr/bin/chromium}" ]; then node bench/page_heap.mjs; fi
