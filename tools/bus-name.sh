# bus-name.sh: sourced by the trial scripts (trial-keyring.sh, trial-notifications.sh), which start
# a daemon on the session bus and must know when it has taken its well-known name.

# bus_name_owned NAME: whether someone owns NAME on the session bus. It asks the bus, not the
# service: a call to the service before its daemon owns the name would have the bus start one.
bus_name_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# wait_for_bus_name NAME PID TRIES: waits, 0.1 s between checks and at most TRIES checks, until
# NAME has an owner, giving up early when process PID (the daemon) has ended. Succeeds when the
# name is owned at the end.
wait_for_bus_name() {
  local name="$1" pid="$2" tries="$3"
  for _ in $(seq 1 "$tries"); do
    bus_name_owned "$name" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  bus_name_owned "$name"
}
