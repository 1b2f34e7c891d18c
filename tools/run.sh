#!/usr/bin/env bash
# Starts the whole world to try the desktop program in, each part only when it is not running yet,
# and says in a few lines what it started and how to stop it:
# - the demo simulated Mac (KELVANE_MAC_ROOT, else ~/.kelvane-mac): the stand-in tools, the built
#   Kelvane.app in its /Applications (only when it changed, by one atomic exchange, so a running
#   helper never sees its path vanish), and the demo applications and browser of
#   tools/demo-world/ (written once; data, not part of any program); ~/Downloads when missing, as
#   every Mac account has it;
# - the local cloud service (state under HOME) unless it already answers; Settings.json gets its
#   address and CA, and the service as the focus sounds' host, when it has none of its own;
# - the desktop program from the simulated /Applications, where the simulated launchd keeps its
#   helper running; on the display when there is one, else under a virtual display, with a Secret
#   Service and a notification daemon of its own when the desktop offers none
#   (trial-keyring.sh, trial-notifications.sh; both end with the program). When it already runs,
#   its window is brought forward and nothing else is started.
set -euo pipefail

build="${1:-build}"
if [ ! -x "$build/bin/kelvane" ] || [ ! -d "$build/Kelvane.app" ]; then
  echo "built; the desktop program is not part of this build yet"
  exit 0
fi

default_root="${HOME:-/tmp}/.kelvane-mac"
export KELVANE_MAC_ROOT="${KELVANE_MAC_ROOT:-$default_root}"
macsimctl="$(cd "$build/bin" && pwd)/macsimctl"
tools="$(cd "$(dirname "$0")" && pwd)"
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
"$tools/demo-world/write.sh" "$macsimctl" "$KELVANE_MAC_ROOT"
# Every Mac account has its Downloads folder, where "Save image" puts a share card; the program
# never makes it, and a fresh Linux account may not have one.
[ -d "$HOME/Downloads" ] || mkdir -m 0700 "$HOME/Downloads"

cloud="$build/bin/kelvane-cloud"
# Another port for a second world beside this one (another HOME and KELVANE_MAC_ROOT).
cloud_port="${KELVANE_CLOUD_PORT:-8787}"
cloud_state="$HOME/.local/share/kelvane-cloud"
cloud_ca="$cloud_state/tls/ca.pem"
support="$HOME/Library/Application Support/in.kelvane.desktop"

cloud_answers() {
  [ -f "$cloud_ca" ] && "$cloud" probe --port "$cloud_port" --ca "$cloud_ca"
}

start_cloud() {
  if cloud_answers; then
    echo "local cloud service: already running on https://127.0.0.1:$cloud_port/api (state: $cloud_state)"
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
    echo "local cloud service: started on https://127.0.0.1:$cloud_port/api (state and service.log: $cloud_state)"
  fi
  "$cloud" settings "$support/Settings.json" \
    "cloudBaseUrl=https://127.0.0.1:$cloud_port/api" \
    "cloudRootCertificate=$cloud_ca" \
    "soundHost=127.0.0.1:$cloud_port"
  echo "  mail (sign-up and password-reset codes): $cloud_state/mail.log"
}

# How to stop the service: its pid, from the facts it writes once it accepts requests.
cloud_stop_hint() {
  local pid
  pid="$(grep -o '"pid": *[0-9]*' "$cloud_state/service.json" 2>/dev/null | grep -o '[0-9]*$')" || true
  if [ -n "$pid" ]; then echo "kill $pid"; else echo "kill the kelvane-cloud process"; fi
}

# Where the program finds no Secret Service: a keyring of its own for trying it (trial-keyring.sh).
trial_keyring="$(cd "$(dirname "$0")" && pwd)/trial-keyring.sh"
# And a notification daemon where the session bus has none (trial-notifications.sh).
trial_notifications="$(cd "$(dirname "$0")" && pwd)/trial-notifications.sh"
keyring_dir="$HOME/.local/share/kelvane-keyring"

# A Secret Service running on the session bus. Asks the bus who owns the name rather than the
# service itself: a call to the service would have the bus start a keyring that nobody unlocks.
secret_service_answers() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] &&
    timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

cloud_up=no
if [ -x "$cloud" ]; then
  if start_cloud; then cloud_up=yes; else echo "continuing without the local cloud service" >&2; fi
fi

# The running program holds this lock for its whole life (the single instance).
lock="$support/kelvane.lock"
kelvane_running() {
  [ -e "$lock" ] && ! flock -n "$lock" true 2>/dev/null
}

# What to type to try the demo Mac, and how to stop what runs.
ctl="$(printf '%q' "$macsimctl")"
[ "$KELVANE_MAC_ROOT" = "$default_root" ] || ctl+=" --root $(printf '%q' "$KELVANE_MAC_ROOT")"
# A hint line wrapped at 100 columns, its later lines indented under it.
wrap() {
  printf '%s\n' "$1" | fold -s -w 96 | sed -e '2,$s/^/    /' -e 's/ *$//'
}
# Whether the program will find a tray host: it asks the session bus for a status-notifier watcher,
# as this does. Set before the hints are printed; a bus of the program's own has none.
tray=no
tray_host_answers() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] &&
    timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q 'boolean true'
}
# With "nostop", the hints without the stop lines (a second start stops nothing).
print_hints() {
  echo "try it (demo applications: Natter, Starfall, Reelbox, Quillpad; browser: Google Chrome):"
  echo "  $ctl start com.example.natter                   # a demo app: force-quit while blocked"
  echo "  $ctl start com.google.Chrome --front            # the browser, in front"
  echo "  $ctl tab set com.google.Chrome https://www.example.com/   # a blocked site goes to the block page"
  echo "  $ctl notifications deny                     # the notification answer: allow, deny, reset (ask again), show"
  echo "  $ctl login-items approve                    # approve the helper's background item, as System Settings would"
  echo "  ($ctl help lists every command)"
  wrap "when Kelvane says macOS is waiting for your approval (System Settings, Login Items): this simulated Mac has no System Settings window; approve with $ctl login-items approve"
  if [ "${1:-}" != nostop ]; then
    echo "to stop:"
    if [ "$tray" = yes ]; then
      wrap "  Kelvane: Ctrl+Q in its window, its tray menu, or Ctrl+C here"
    else
      wrap "  Kelvane: Ctrl+Q in its window, or Ctrl+C here"
    fi
    wrap "  the helper: $ctl launchd shutdown"
    wrap "  each demo app or browser you started: $ctl stop APP (e.g. com.google.Chrome; $ctl apps lists them)"
    [ "$cloud_up" = yes ] && wrap "  the cloud service: $(cloud_stop_hint)"
  fi
  wrap "the program's full log: $log_file"
}

# No sound card (a virtual machine, a container): the focus sounds and the notification sound go
# to ALSA's null device rather than have the audio library print its failures here.
if [ -z "${ALSA_CONFIG_PATH:-}" ] && ! grep -qs '^ *[0-9]' /proc/asound/cards; then
  export ALSA_CONFIG_PATH="$tools/no-sound-card.conf"
fi

# The program writes each log line to its log file and to its standard output: this terminal keeps
# make run's own lines and the program's warnings and errors, the log file has the rest. The filter
# ignores Ctrl+C, so the program, ending on it, can still write its last lines.
log_file="$HOME/Library/Logs/in.kelvane.desktop/kelvane.log"
# The session buses started for the program say each service they start; those lines go too.
terminal_lines() {
  exec > >(trap '' INT; exec grep --line-buffered -Ev '^\[[0-9-]+\]\[[0-9:]+\]\[[^]]*\]\[(TRACE|DEBUG|INFO)\] |^SpiRegistry daemon is running')
  exec 2> >(trap '' INT; exec grep --line-buffered -Ev \
    '^dbus-daemon\[[0-9]+\]: (\[session [^]]*\] )?(Activating service|Successfully activated|org\.freedesktop\.DBus\.Error\.AccessDenied: Failed to set fd limit)|^SpiRegistry daemon is running' >&2)
}

if kelvane_running; then
  echo "kelvane: already running; its window is brought forward"
  print_hints nostop
  # A second start hands over to the running one and ends: it needs no display or keyring.
  terminal_lines
  exec "$program"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "kelvane: starting under a virtual display (xvfb-run; no DISPLAY or WAYLAND_DISPLAY here), with its helper"
  print_hints
  terminal_lines
  # Its own session bus too, so nothing autostarts one that outlives the program.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$trial_keyring" "$keyring_dir" -- "$trial_notifications" -- "$program"
fi
echo "kelvane: starting on display ${DISPLAY:-$WAYLAND_DISPLAY}, with its helper"
# On the desktop's own session bus the program finds the desktop's tray, if it has one.
if secret_service_answers; then
  tray_host_answers && tray=yes
  print_hints
  terminal_lines
  exec "$trial_notifications" -- "$program"
fi
print_hints
terminal_lines
echo "no Secret Service on the session bus: giving kelvane its own session bus, an unlocked keyring ($keyring_dir) and a notification daemon"
exec dbus-run-session -- "$trial_keyring" "$keyring_dir" -- "$trial_notifications" -- "$program"
