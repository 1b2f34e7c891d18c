#!/usr/bin/env bash
# trial-notifications.sh -- COMMAND...
#
# Runs COMMAND with a notification daemon on the current session bus, as a desktop session has one:
# when nobody owns org.freedesktop.Notifications yet and there is a display, Debian's
# notification-daemon is started (it pops the notifications up in the top-right corner of the
# display) and stopped when COMMAND ends. Without one the program can neither be allowed to notify
# nor show a notification. Prints "notification daemon ready" once it owns the name, or why there
# is none; COMMAND runs either way.
set -uo pipefail

if [ $# -lt 2 ] || [ "$1" != "--" ]; then
  echo "usage: trial-notifications.sh -- COMMAND..." >&2
  exit 2
fi
shift

daemon_bin=/usr/lib/notification-daemon/notification-daemon

. "$(dirname "$0")/bus-name.sh"

daemon=""
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "no session bus: no notification daemon" >&2
elif bus_name_owned org.freedesktop.Notifications; then
  : # the desktop's own daemon shows them
elif [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: no notification daemon" >&2
elif [ ! -x "$daemon_bin" ]; then
  echo "notification-daemon is not installed (tools/setup-deps.sh installs it): no notifications" >&2
else
  "$daemon_bin" >/dev/null 2>&1 &
  daemon=$!
  if wait_for_bus_name org.freedesktop.Notifications "$daemon" 100; then
    echo "notification daemon ready"
  else
    echo "the notification daemon did not start: no notifications" >&2
  fi
fi

status=0
"$@" || status=$?
[ -n "$daemon" ] && kill "$daemon" 2>/dev/null
exit "$status"
