#!/usr/bin/env bash
# kelvane-cloud under loopback load, a build of another commit ("before") and this tree ("after")
# side by side in one run, with nginx serving the same reply over TLS as a reference:
#   - requests/s, p50 and p99 of an authenticated GET /api/devices (with the device header, so
#     the device's last-seen time is kept) at 1, 8 and 64 concurrent keep-alive clients;
#   - the same at 64 clients while 500 idle TCP connections are open, and GET /api/me from one
#     client beside them;
#   - the service's peak resident memory under 60 parallel POST /api/auth/password/reset for
#     unknown addresses.
# Everything runs on 127.0.0.1 and stops by itself; wrk is the load generator (apt-get install
# wrk), nginx is optional (apt-get install nginx-light).
#
#   bench/cloud_load.sh [BEFORE_REF [SECONDS]]     BEFORE_REF defaults to main, SECONDS to 20
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before_ref=${1:-main}
secs=${2:-20}
build=${BUILD:-build}

command -v wrk >/dev/null || { echo "cloud_load: wrk is missing (apt-get install wrk)" >&2; exit 1; }
# (No "kelvane-cloud" in these paths: a test elsewhere that ends stray services by name must not end these.)
work=$(mktemp -d /tmp/cloud-load.XXXXXX)
pids=()
main_shell=$BASHPID
cleanup() {
  [ "$BASHPID" = "$main_shell" ] || return 0  # not in a subshell that ends
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

echo "building after (this tree) ..." >&2
cmake --build "$root/$build" --target kelvane-cloud >/dev/null
cp "$root/$build/bin/kelvane-cloud" "$work/after"
echo "building before ($before_ref) ..." >&2
mkdir -p "$work/before-src" "$work/before-build/_deps"
git -C "$root" archive "$before_ref" | tar -x -C "$work/before-src"
# The SQLite amalgamation both trees use, already fetched and checked for this one.
[ -d "$root/$build/_deps/sqlite" ] && cp -r "$root/$build/_deps/sqlite" "$work/before-build/_deps/"
# Paths under the temporary folder taken as relative, so the compiler cache serves the next run.
export CCACHE_BASEDIR="$work"
cmake -S "$work/before-src" -B "$work/before-build" -G Ninja "${launcher[@]}" >/dev/null
cmake --build "$work/before-build" --target kelvane-cloud >/dev/null
cp "$work/before-build/bin/kelvane-cloud" "$work/before"

# start NAME: runs the service in its own state folder; sets port, pid, ca.
start() {
  local name=$1 state="$work/state-$1"
  "$work/$name" --state "$state" --port 0 >"$work/$name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do [ -s "$state/service.json" ] && break; sleep 0.05; done
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$state/service.json")
  ca="$state/tls/ca.pem"
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

api() {  # api METHOD PATH [BODY] [TOKEN]
  curl -sS --cacert "$ca" -X "$1" "https://127.0.0.1:$port/api$2" -H 'Content-Type: application/json' \
    -H 'X-Kelvane-Device-Id: bench-mac' ${4:+-H "Authorization: Bearer $4"} ${3:+--data "$3"}
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# load URL CLIENTS [SECONDS]: one wrk run; prints "req/s p50_ms p99_ms".
load() {
  local url=$1 clients=$2 seconds=${3:-$secs} threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t "$threads" -c "$clients" -d "${seconds}s" --timeout 2s --latency \
      -H "Authorization: Bearer $token" -H "X-Kelvane-Device-Id: bench-mac" "$url" >"$work/wrk.txt" 2>&1 || true
  python3 - "$work/wrk.txt" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
def ms(v):
    n, unit = re.match(r"([\d.]+)(us|ms|s|m)", v).groups()
    return float(n) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[unit]
rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
p50 = re.search(r"^\s+50%\s+(\S+)", text, re.M)
p99 = re.search(r"^\s+99%\s+(\S+)", text, re.M)
errors = re.search(r"Socket errors: (.*)", text)
ok = rps and p50 and p99 and float(rps.group(1)) > 0
print(f"{float(rps.group(1)):.0f} {ms(p50.group(1)):.2f} {ms(p99.group(1)):.2f}" if ok else "0 - -",
      "(" + errors.group(1) + ")" if errors else "")
EOF
}

# idle N SECONDS: holds N TCP connections open to $port that never send a byte.
idle() {
  python3 - "$port" "$1" "$2" >"$work/idle.txt" 2>&1 <<'EOF' &
import socket, sys, time
port, n, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
print("ready", flush=True)
time.sleep(seconds)
EOF
  idle_pid=$!
  pids+=("$idle_pid")
  for _ in $(seq 200); do grep -q ready "$work/idle.txt" 2>/dev/null && break; sleep 0.05; done
}

# resets N: N parallel password resets for unknown addresses; prints the service's peak RSS in MiB.
resets() {
  python3 - "$port" "$ca" "$1" <<'EOF'
import http.client, json, ssl, sys, threading
port, ca, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.create_default_context(cafile=ca)
def one(i):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=120)
    body = json.dumps({"email": f"nobody{i}@example.com", "code": "123456", "password": "a new password 1"})
    c.request("POST", "/api/auth/password/reset", body, {"Content-Type": "application/json"})
    c.getresponse().read()
threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
for t in threads: t.start()
for t in threads: t.join()
EOF
  awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status"
}

declare -A R
for name in before after; do
  echo "measuring $name ..." >&2
  start "$name"
  token=$(api POST /auth/register '{"email":"bench@example.com","password":"bench password 1"}' |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  api POST /devices '{"deviceId":"bench-mac","name":"Bench Mac","platform":"macos","kind":"desktop"}' "$token" >/dev/null
  api GET /devices "" "$token" >"$work/devices.json"
  for c in 1 8 64; do
    t0=$(cpu_ticks "$pid")
    R[$name,$c]=$(load "https://127.0.0.1:$port/api/devices" "$c")
    t1=$(cpu_ticks "$pid")
    R[$name,$c,cpu]=$(python3 -c "print(f'{($t1 - $t0) / $(getconf CLK_TCK) / $secs:.1f}')")
  done
  idle 500 $((secs + 15))
  R[$name,idle]=$(load "https://127.0.0.1:$port/api/devices" 64)
  R[$name,me]=$(load "https://127.0.0.1:$port/api/me" 1 5)
  stop "$idle_pid"
  stop "$pid"
  # A fresh service for the memory figure, so the load above does not count.
  start "$name"
  R[$name,rss0]=$(awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")
  R[$name,rss]=$(resets 60)
  stop "$pid"
done

have_nginx=0
if command -v nginx >/dev/null; then
  echo "measuring nginx ..." >&2
  have_nginx=1
  mkdir -p "$work/nginx/root/api" "$work/nginx/logs"
  cp "$work/devices.json" "$work/nginx/root/api/devices"
  cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:0 ssl;
    ssl_certificate $work/state-after/tls/server.pem;
    ssl_certificate_key $work/state-after/tls/server-key.pem;
    root $work/nginx/root;
  }
}
EOF
  # nginx has no "any free port": take one the kernel just handed out.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  sed -i "s/127.0.0.1:0/127.0.0.1:$port/" "$work/nginx/nginx.conf"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=("$!")
  nginx_pid=$!
  # The master and its workers: every process of the nginx that was just started.
  nginx_ticks() {
    local total=0 p
    for p in $nginx_pid $(pgrep -P "$nginx_pid"); do total=$((total + $(cpu_ticks "$p"))); done
    echo "$total"
  }
  sleep 0.5
  for c in 1 8 64; do
    t0=$(nginx_ticks)
    R[nginx,$c]=$(load "https://127.0.0.1:$port/api/devices" "$c")
    t1=$(nginx_ticks)
    R[nginx,$c,cpu]=$(python3 -c "print(f'{($t1 - $t0) / $(getconf CLK_TCK) / $secs:.1f}')")
  done
  stop "$nginx_pid"
fi

col() { echo "${R[$1]}" | awk -v i="$2" '{print $i}'; }
echo
echo "GET /api/devices, $secs s per point, wrk over TLS on 127.0.0.1, $(nproc) cores"
echo
echo "| clients | before req/s | before p50 / p99 ms | after req/s | after p50 / p99 ms | after cores used | after / before |$([ $have_nginx = 1 ] && echo ' nginx req/s | nginx p50 / p99 ms | nginx cores used | after / nginx |')"
echo "|---|---|---|---|---|---|---|$([ $have_nginx = 1 ] && echo '---|---|---|---|')"
for c in 1 8 64; do
  b=$(col "before,$c" 1) a=$(col "after,$c" 1)
  ratio=$(python3 -c "print(f'{$a / $b:.1f}x' if $b > 0 else '-')")
  line="| $c | $b | $(col "before,$c" 2) / $(col "before,$c" 3) | $a | $(col "after,$c" 2) / $(col "after,$c" 3) | ${R[after,$c,cpu]} | $ratio |"
  if [ $have_nginx = 1 ]; then
    n=$(col "nginx,$c" 1)
    line="$line $n | $(col "nginx,$c" 2) / $(col "nginx,$c" 3) | ${R[nginx,$c,cpu]} | $(python3 -c "print(f'{$a / $n:.2f}' if $n > 0 else '-')") |"
  fi
  echo "$line"
done
echo
echo "| with 500 idle connections open | before | after |"
echo "|---|---|---|"
echo "| GET /api/devices, 64 clients: req/s, p50 / p99 ms | $(col before,idle 1), $(col before,idle 2) / $(col before,idle 3) | $(col after,idle 1), $(col after,idle 2) / $(col after,idle 3) |"
echo "| GET /api/me, 1 client, 5 s: req/s, p50 / p99 ms | $(col before,me 1), $(col before,me 2) / $(col before,me 3) | $(col after,me 1), $(col after,me 2) / $(col after,me 3) |"
echo
echo "| 60 parallel password resets for unknown addresses | before | after |"
echo "|---|---|---|"
echo "| resident memory at start, MiB | ${R[before,rss0]} | ${R[after,rss0]} |"
echo "| peak resident memory, MiB | ${R[before,rss]} | ${R[after,rss]} |"
echo
errs() { echo "${R[$1]}" | cut -d' ' -f4-; }
echo "wrk socket errors (a timeout is a request without a reply within 2 s):"
for k in before,64 before,idle before,me after,64 after,idle after,me; do
  [ -n "$(errs "$k")" ] && echo "  $k: $(errs "$k")"
done
true
