#!/usr/bin/env bash
# Runs one fuzz target under afl-fuzz for a bounded time and fails loudly on any crash or hang.
#
#   run_fuzz.sh --name N --fuzzer BIN --replay BIN --work DIR --seconds S [--dict FILE] -- SEED...
#
# SEEDs are files or folders; they are gathered into DIR/in and replayed first through the replay
# build: a seed that fails fails this script before fuzzing starts. Every crash afl-fuzz finds is run again
# through the replay build for a readable report, copied to DIR/findings, and printed in base64;
# a hang that the replay build also cannot finish within 10 s counts as a crash.
#
# Environment: KELVANE_FUZZ_SECONDS overrides --seconds (longer runs); with KELVANE_FUZZ_KEEP=1 the
# queue of the previous run in DIR is added to the seeds, so that successive runs build on it.
set -uo pipefail

name= fuzzer= replay= work= seconds= dict=
while [ $# -gt 0 ]; do
  case "$1" in
    --name) name=$2; shift 2 ;;
    --fuzzer) fuzzer=$2; shift 2 ;;
    --replay) replay=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --dict) dict=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "run_fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
seconds=${KELVANE_FUZZ_SECONDS:-$seconds}
if [ -z "$name" ] || [ -z "$fuzzer" ] || [ -z "$replay" ] || [ -z "$work" ] || [ -z "$seconds" ] || [ $# -eq 0 ]; then
  echo "run_fuzz.sh: missing arguments" >&2
  exit 2
fi

mkdir -p "$work"
in="$work/in"
rm -rf "$in" "$work/findings"
mkdir -p "$in"
if [ "${KELVANE_FUZZ_KEEP:-0}" = 1 ] && [ -d "$work/out/default/queue" ]; then
  find "$work/out/default/queue" -maxdepth 1 -type f -exec cp {} "$in/" \;
fi
n=0
for seed in "$@"; do
  while IFS= read -r -d '' f; do
    n=$((n + 1))
    cp "$f" "$in/seed-$n-$(basename "$f")"
  done < <(find "$seed" -type f -print0)
done
if [ "$n" -eq 0 ]; then
  echo "fuzz $name: no seed found in $*" >&2
  exit 2
fi
rm -rf "$work/out"

if ! "$replay" "$in" >"$work/replay.log" 2>&1; then
  echo "fuzz $name: a seed fails under the replay build:" >&2
  tail -n 40 "$work/replay.log" >&2
  exit 1
fi

args=(-i "$in" -o "$work/out" -V "$seconds" -t 2000 -m none)
[ -n "$dict" ] && args+=(-x "$dict")
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
timeout --kill-after=10 $((seconds + 120)) "$(command -v afl-fuzz)" "${args[@]}" -- "$fuzzer" >"$work/afl.log" 2>&1
status=$?
if [ $status -ne 0 ]; then
  echo "fuzz $name: afl-fuzz failed with status $status; its log ends:" >&2
  tail -n 30 "$work/afl.log" >&2
  exit 1
fi
# afl-fuzz skips a seed that crashes only under its build; that is a finding too.
if grep -q "results in a crash" "$work/afl.log"; then
  echo "fuzz $name: afl-fuzz reports a seed that crashes:" >&2
  grep -A2 "results in a crash" "$work/afl.log" >&2
  exit 1
fi

stats="$work/out/default/fuzzer_stats"
execs=$(awk -F': *' '$1 ~ /^execs_done/ {print $2}' "$stats")
corpus=$(awk -F': *' '$1 ~ /^corpus_count/ {print $2}' "$stats")
echo "fuzz $name: $execs executions in $seconds s, corpus $corpus"

failed=0
mkdir -p "$work/findings"
for f in "$work"/out/default/crashes/id:* "$work"/out/default/hangs/id:*; do
  [ -e "$f" ] || continue
  kind=$(basename "$(dirname "$f")")
  if [ "$kind" = hangs ]; then
    if timeout 10 "$replay" "$f" >/dev/null 2>&1; then
      echo "fuzz $name: a slow input ($f) runs to its end outside the fuzzer; not counted" >&2
      continue
    fi
  fi
  failed=1
  cp "$f" "$work/findings/"
  echo "fuzz $name: input found in $kind: $f" >&2
  echo "base64: $(base64 -w0 "$f")" >&2
  timeout 10 "$replay" "$f" 2>&1 | tail -n 40 >&2
done
if [ $failed -ne 0 ]; then
  echo "fuzz $name: FAILED; inputs in $work/findings (add each to tests/fuzz/regressions/$name once fixed)" >&2
  exit 1
fi
exit 0
