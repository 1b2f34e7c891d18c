#!/usr/bin/env bash
# Starts the desktop program on the demo simulated Mac: the stand-in tools are installed into the
# simulated Mac, the built Kelvane.app is put into its /Applications (only when it changed, by one
# atomic exchange, so a running helper never sees its path vanish), and the program runs from there,
# where the simulated launchd keeps its helper running. Before it, the local cloud service is started
# (state under HOME) unless it already answers, Settings.json gets the service's address and CA
# when it has none of its own, and the program gets a Secret Service for its session token when the
# desktop offers none. (The page's soundHost is a host name and the local service an address with
# a port, which the setting refuses: the focus sounds keep their default host.)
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

cloud="$build/bin/kelvane-cloud"
cloud_port=8787
cloud_state="$HOME/.local/share/kelvane-cloud"
cloud_ca="$cloud_state/tls/ca.pem"
support="$HOME/Library/Application Support/in.kelvane.desktop"

cloud_answers() {
  [ -f "$cloud_ca" ] && "$cloud" probe --port "$cloud_port" --ca "$cloud_ca"
}

start_cloud() {
  if cloud_answers; then
    echo "local cloud service: already answering on https://127.0.0.1:$cloud_port/api"
  else
    mkdir -p "$cloud_state"
    local args=(--state "$cloud_state" --port "$cloud_port")
    # The focus sounds, when the build made them, are served under /Sounds/.
    [ -d "$build/sounds" ] && args+=(--sounds "$build/sounds")
    # Its own session, so it outlives this script and later runs find it answering.
    setsid "$cloud" "${args[@]}" >>"$cloud_state/service.log" 2>&1 </dev/null &
    local pid=$!
    for _ in $(seq 1 100); do
      cloud_answers && break
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "local cloud service did not start (see $cloud_state/service.log):" >&2
        tail -n 5 "$cloud_state/service.log" >&2 || true
        return 1
      fi
      sleep 0.1
    done
    cloud_answers || { echo "local cloud service is not answering yet (see $cloud_state/service.log)" >&2; return 1; }
    echo "local cloud service: started on https://127.0.0.1:$cloud_port/api (log: $cloud_state/service.log)"
  fi
  "$cloud" settings "$support/Settings.json" \
    "cloudBaseUrl=https://127.0.0.1:$cloud_port/api" \
    "cloudRootCertificate=$cloud_ca"
  echo "mail from the local cloud service (verification and password-reset codes): $cloud_state/mail.log"
}

# Where the program finds no Secret Service: a keyring of its own for trying it (trial-keyring.sh).
trial_keyring="$(cd "$(dirname "$0")" && pwd)/trial-keyring.sh"
keyring_dir="$HOME/.local/share/kelvane-keyring"

# A Secret Service running on the session bus. Asks the bus who owns the name rather than the
# service itself: a call to the service would have the bus start a keyring that nobody unlocks.
secret_service_answers() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] &&
    timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

if [ -x "$cloud" ]; then
  start_cloud || echo "continuing without the local cloud service" >&2
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display found: starting kelvane under a virtual display (xvfb-run)"
  # Its own session bus too, so nothing autostarts one that outlives the program.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$trial_keyring" "$keyring_dir" -- "$program"
fi
if secret_service_answers; then
  exec "$program"
fi
echo "no Secret Service on the session bus: giving kelvane its own session bus and an unlocked keyring ($keyring_dir)"
exec dbus-run-session -- "$trial_keyring" "$keyring_dir" -- "$program"
