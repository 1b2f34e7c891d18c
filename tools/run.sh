#!/usr/bin/env bash
# Starts the desktop program on the demo simulated Mac: the stand-in tools are installed into the
# simulated Mac, the built Kelvane.app is put into its /Applications (only when it changed, by one
# atomic exchange, so a running helper never sees its path vanish), and the program runs from there,
# where the simulated launchd keeps its helper running.
set -euo pipefail
build="${1:-build}"
if [ ! -x "$build/bin/kelvane" ] || [ ! -d "$build/Kelvane.app" ]; then
  echo "built; the desktop program is not part of this build yet"
  exit 0
fi

export KELVANE_MAC_ROOT="${KELVANE_MAC_ROOT:-${HOME:-/tmp}/.kelvane-mac}"
macsimctl="$build/bin/macsimctl"
"$macsimctl" install-tools --from "$build/bin" >/dev/null
app="$KELVANE_MAC_ROOT/Applications/Kelvane.app"
if [ "$("$macsimctl" install-app "$build/Kelvane.app")" = installed ]; then
  echo "installed Kelvane.app into $KELVANE_MAC_ROOT/Applications"
  # Helpers launchd runs from the old copy are started again on the new one.
  uid="$(id -u)"
  for label in in.kelvane.desktop.agent in.kelvane.desktop.helper; do
    if "$KELVANE_MAC_ROOT/bin/launchctl" print "gui/$uid/$label" >/dev/null 2>&1; then
      "$KELVANE_MAC_ROOT/bin/launchctl" kickstart -k "gui/$uid/$label" || true
    fi
  done
fi
program="$app/Contents/MacOS/kelvane"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display found: starting kelvane under a virtual display (xvfb-run)"
  # Its own session bus too, so nothing autostarts one that outlives the program.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$program"
fi
exec "$program"
