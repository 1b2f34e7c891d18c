#!/usr/bin/env bash
# trial-keyring.sh DIR -- COMMAND...
#
# Runs COMMAND with an unlocked Secret Service on the current session bus: a keyring daemon whose
# keyrings live in DIR/keyrings (not the user's own), unlocked with a random password made at the
# first use and kept in DIR/password (0600). It is a keyring for trying the program and for tests,
# as safe as the password file beside it; secrets that matter belong in the desktop's own keyring.
# Prints "keyring ready" once the daemon owns the service's name (or why it does not), and stops
# the daemon when COMMAND ends. Without a keyring COMMAND still runs: the program then keeps its
# token in its file store.
set -uo pipefail

if [ $# -lt 3 ] || [ "$2" != "--" ]; then
  echo "usage: trial-keyring.sh DIR -- COMMAND..." >&2
  exit 2
fi
dir="$1"
shift 2

. "$(dirname "$0")/bus-name.sh"

keyring=""
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "no session bus: no keyring" >&2
elif ! command -v gnome-keyring-daemon >/dev/null; then
  echo "gnome-keyring-daemon is not installed: no keyring" >&2
else
  (umask 077 && mkdir -p "$dir/keyrings" "$dir/run")
  if [ ! -s "$dir/password" ]; then
    if [ -e "$dir/keyrings/login.keyring" ]; then
      echo "$dir/keyrings/login.keyring exists without its password file: not unlocked" >&2
    else
      (umask 077 && head -c 24 /dev/urandom | base64 >"$dir/password.tmp" && mv "$dir/password.tmp" "$dir/password")
    fi
  fi
  if [ -s "$dir/password" ]; then
    # The daemon reads the password from its standard input; it looks for its keyrings in
    # XDG_DATA_HOME/keyrings and puts its control socket under XDG_RUNTIME_DIR.
    XDG_DATA_HOME="$dir" XDG_RUNTIME_DIR="$dir/run" \
      gnome-keyring-daemon --foreground --unlock --components=secrets <"$dir/password" >/dev/null 2>&1 &
    keyring=$!
    if wait_for_bus_name org.freedesktop.secrets "$keyring" 200; then
      echo "keyring ready"
    else
      echo "the keyring daemon did not start: no keyring" >&2
    fi
  fi
fi

status=0
"$@" || status=$?
[ -n "$keyring" ] && kill "$keyring" 2>/dev/null
exit "$status"
