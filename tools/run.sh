#!/usr/bin/env bash
# Starts the desktop program from the build tree.
set -euo pipefail
build="${1:-build}"
if [ -x "$build/bin/kelvane" ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "no display found: starting kelvane under a virtual display (xvfb-run)"
    # Its own session bus too, so nothing autostarts one that outlives the program.
    exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$build/bin/kelvane"
  fi
  exec "$build/bin/kelvane"
fi
echo "built; the desktop program is not part of this build yet"
