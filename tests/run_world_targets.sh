#!/usr/bin/env bash
# `make run` builds the target kelvane_run_world: every command that builds needs, down to the last
# object file, must belong to the programs, the cloud service and the simulated Mac's tools. A
# command that compiles or links a test, a fuzz target or a benchmark fails this check and is
# printed. Arguments: ninja, the build folder.
set -euo pipefail
ninja="$1"
build="$2"
commands="$("$ninja" -C "$build" -t commands kelvane_run_world)"
# The list holds the programs themselves: an empty or cut answer is an error too.
for needed in bin/kelvane bin/kelvane-helper bin/kelvane-cloud bin/macsimctl bin/macsim-launchctl bin/macsim-testapp; do
  if ! grep -qE -- "-o $needed( |$)" <<<"$commands"; then
    echo "kelvane_run_world does not build $needed" >&2
    exit 1
  fi
done
bad="$(grep -E '(^|[ /])(tests|bench|fuzz)/|_tests?[. ]|_bench[. ]|fuzz_|gtest|gmock' <<<"$commands" || true)"
if [ -n "$bad" ]; then
  echo "kelvane_run_world builds what only the tests need:" >&2
  cut -c1-300 <<<"$bad" >&2
  exit 1
fi
echo "kelvane_run_world: $(wc -l <<<"$commands") build steps, none of them for a test, fuzz target or benchmark"
