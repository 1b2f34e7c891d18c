#!/usr/bin/env bash
# Starts the desktop program from the build tree. Until the desktop program exists this only builds.
set -euo pipefail
build="${1:-build}"
if [ -x "$build/bin/kelvane" ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "no display found: starting kelvane under a virtual display (xvfb-run)"
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bin/kelvane"
  fi
  exec "$build/bin/kelvane"
fi
echo "built; the desktop program is not part of this build yet"
