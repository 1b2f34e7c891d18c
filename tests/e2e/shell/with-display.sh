#!/usr/bin/env bash
# Runs a command inside its own virtual display and session bus, as a desktop session provides
# them. The display number comes from Xvfb itself (-displayfd), so parallel runs never collide.
set -uo pipefail
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 1 400); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb failed to start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$work/display" ] || { echo "Xvfb did not report a display" >&2; exit 1; }
DISPLAY=":$(head -n1 "$work/display")" dbus-run-session -- "$@"
