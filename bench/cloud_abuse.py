#!/usr/bin/env python3
"""kelvane-cloud against a hostile client on the same machine: peak memory and the latency of a
normal request (an authenticated GET /api/me) while one kind of abuse runs. Each scenario starts
its own service (a fresh state folder, test control on, at most 6 GiB of address space so that a
service that gives in cannot take the machine with it) and stops it.

  range      one GET /api/feedback (a board of ~1 MB) with 1,000 ranges "0-" in a 3 KB request, twice
  chunked    POST /api/feedback with a 256 MiB chunked body
  gzip       POST /api/feedback with a 256 KiB gzip body that inflates to 256 MiB
  slow       70 connections that send their headers and then one body byte a second
             (chunked, "Expect: 100-continue", Content-Length), GET /api/me every 200 ms beside them
  fds        the service at a 1,024 open-file limit, 1,100 idle connections: its CPU over 3 s and
             GET /api/me beside them
  buffers    1,000 kept-alive connections that each send one 500 KiB request (no account, no test
             control): resident memory after
  hidden     a Content-Encoding (gzip, 256 MiB inflated) and a Range of 1,000 parts, each behind a bare
             LF inside another header
  idleflood  9,000 connections that never send a byte from 12 loopback addresses, kept open while
             GET /api/me runs every 200 ms
  slowread   64 readers of a 32 MiB update archive at about 1.3 MB/s each, GET /api/me every 200 ms beside
  rangeend   ranges of a 1 MiB archive that end or start past its end: status, Content-Range, length
  slowreaders 256 readers of a 64 MiB archive at 20 KiB/s each for 20 s: readers cut, the kernel's TCP
             memory and the service's resident memory while they read
  handshakes one ClientHello replayed as fast as 8 processes can from another network (an address
             of this machine outside 127.0.0.0/8): GET /api/me on a new and on a kept-alive
             connection from 127.0.0.1 before and during it

What one account or client may store, and the owner first (each client its own 127.x address):

  signups    sign-ups for 20 s, 8 at a time, each from an address of its own: accounts made, and
             the size of the store
  funnel     16 KiB funnel records for 10 s, 8 at a time, each a new run from an address of its own:
             what the store grew by
  resets     wrong reset codes for 20 s, 8 at a time, for long addresses without an account, each
             from an address of its own: the memory the budget tables take
  lockout    wrong passwords for the owner from 4 addresses and for 30 other addresses from the
             owner's own: the owner's right password then, anonymously and from the Mac that
             signed in before
  rightburst 200 right sign-ins at once (at the real hashing cost), each from an address of its own:
             GET /api/me 8 times beside them
  attempts   blocked-attempt reports to one study room for 20 s, 8 at a time: rows stored, and a
             POST /api/devices and a page of the room's feed after them

  bench/cloud_abuse.py BINARY [SCENARIO...]     (all scenarios by default)

The normal request is GET /api/me with a seeded account's token (a 401 without the test control).
Everything runs on 127.0.0.1. Prints one line per scenario: peak and final resident memory of the
service (MiB), the normal requests answered and their latency (ms), and what the attack got.
"""
import gzip
import json
import os
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CTX = ssl.create_default_context()
CTX.check_hostname = False
CTX.verify_mode = ssl.CERT_NONE


class Service:
    def __init__(self, binary, nofile=None, control=True):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="cloud-abuse.")
        state = os.path.join(self.dir, "state")

        def limits():
            resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen([binary, "--state", state, "--port", "0"] + (["--test-control"] if control else []),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=limits)
        facts = os.path.join(state, "service.json")
        for _ in range(400):
            if os.path.exists(facts) and os.path.getsize(facts) > 0:
                break
            time.sleep(0.025)
        self.port = json.load(open(facts))["port"]
        self.token = None
        if not control:
            return
        seeded = self.call("POST", "/__test/seed", json.dumps({"users": [{"email": "me@example.com",
                                                                         "password": "password-123"}]}))
        self.token = json.loads(seeded[2])["users"][0]["token"]

    def status(self, key):
        try:
            for line in open(f"/proc/{self.proc.pid}/status"):
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
        except OSError:
            return float("nan")
        return float("nan")

    def cpu_s(self):
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir])

    def tls(self, timeout=10, source=None):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                       source_address=(source, 0) if source else None)
        return CTX.wrap_socket(raw)

    def call(self, method, path, body="", headers=None, timeout=10, source=None):
        """One request on its own connection: (status, headers text, body)."""
        s = self.tls(timeout, source)
        try:
            head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            for k, v in (headers or {}).items():
                head += f"{k}: {v}\r\n"
            data = body.encode() if isinstance(body, str) else body
            if method != "GET":
                head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
            s.sendall(head.encode() + b"\r\n" + data)
            return read_reply(s)
        finally:
            s.close()

    def me_ms(self, timeout=3):
        start = time.monotonic()
        try:
            auth = {"Authorization": "Bearer " + self.token} if self.token else {}
            status, _, _ = self.call("GET", "/api/me", headers=auth, timeout=timeout)
            return (time.monotonic() - start) * 1000 if status == (200 if self.token else 401) else None
        except OSError:
            return None


def read_reply(s, keep_body=True):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            return 0, "", b""
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    got = len(rest)
    body = rest if keep_body else b""
    while length is not None and got < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
        if keep_body:
            body += chunk
    return status, "\r\n".join(lines), body if keep_body else got


def latencies(samples):
    ok = [s for s in samples if s is not None]
    if not ok:
        return f"0/{len(samples)} answered"
    return f"{len(ok)}/{len(samples)} answered, p50 {statistics.median(ok):.1f} ms, max {max(ok):.1f} ms"


def report(name, svc, normal, got):
    print(f"{name:8} peak {svc.status('VmHWM'):7.0f} MiB  now {svc.status('VmRSS'):7.0f} MiB  "
          f"{'alive' if svc.alive() else 'DEAD'}  normal: {latencies(normal)}  attack: {got}", flush=True)


def range_bomb(svc):
    auth = {"Authorization": "Bearer " + svc.token}
    for i in range(200):
        svc.call("POST", "/api/feedback", json.dumps({"title": f"idea {i}", "body": "x" * 4900}), auth)
    ranges = "bytes=" + ",".join(["0-"] * 1000)
    got = []
    for _ in range(2):
        try:
            s = svc.tls(60)
            s.sendall((f"GET /api/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {svc.token}\r\n"
                       f"Range: {ranges}\r\nConnection: close\r\n\r\n").encode())
            status, _, size = read_reply(s, keep_body=False)
            got.append(f"{status} {size / 1e6:.1f} MB")
            s.close()
        except OSError as e:
            got.append(type(e).__name__)
    report("range", svc, [svc.me_ms() for _ in range(5)], ", ".join(got))


def big_body(svc, gz):
    auth = f"Authorization: Bearer {svc.token}\r\n"
    try:
        s = svc.tls(120)
        if gz:
            data = gzip.compress(b" " * (256 << 20), 9)
            s.sendall((f"POST /api/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}Content-Type: application/json\r\n"
                       f"Content-Encoding: gzip\r\nContent-Length: {len(data)}\r\nConnection: close\r\n\r\n").encode()
                      + data)
        else:
            s.sendall((f"POST /api/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}Content-Type: application/json\r\n"
                       f"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode())
            chunk = b"10000\r\n" + b" " * 0x10000 + b"\r\n"
            for _ in range(4096):
                s.sendall(chunk)
            s.sendall(b"0\r\n\r\n")
        status, _, _ = read_reply(s)
        got = f"{status}"
        s.close()
    except OSError as e:
        got = type(e).__name__
    report("gzip" if gz else "chunked", svc, [svc.me_ms() for _ in range(5)], got)


def slow(svc):
    stop = threading.Event()
    kinds = ["Transfer-Encoding: chunked\r\n", "Expect: 100-continue\r\nContent-Length: 100\r\n",
             "Content-Length: 2000000\r\n"]
    held = []

    def drip(i):
        try:
            s = svc.tls(30)
            held.append(s)
            s.sendall((f"POST /api/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       f"{kinds[i % 3]}\r\n").encode())
            while not stop.is_set():
                s.sendall(b"1\r\nx\r\n" if i % 3 == 0 else b"x")
                stop.wait(1)
        except OSError:
            pass

    threads = [threading.Thread(target=drip, args=(i,), daemon=True) for i in range(70)]
    for t in threads:
        t.start()
    time.sleep(1)
    normal = []
    end = time.monotonic() + 10
    while time.monotonic() < end:
        normal.append(svc.me_ms())
        time.sleep(0.2)
    stop.set()
    report("slow", svc, normal, "70 dripping connections")


def fds(svc):
    conns = []
    for _ in range(1100):
        try:
            conns.append(socket.create_connection(("127.0.0.1", svc.port), timeout=2))
        except OSError:
            break
    time.sleep(0.5)
    cpu = svc.cpu_s()
    normal = []
    for _ in range(10):
        normal.append(svc.me_ms())
        time.sleep(0.3)
    cpu = svc.cpu_s() - cpu
    report("fds", svc, normal, f"{len(conns)} connections, service CPU {cpu:.2f} s in ~3.5 s")
    for c in conns:
        c.close()


def buffers(svc):
    body = b" " * (500 << 10)
    conns = []
    statuses = {}
    for _ in range(1000):
        try:
            s = svc.tls(10)
            s.sendall((f"POST /api/sync/events/v2 HTTP/1.1\r\nHost: 127.0.0.1"
                       f"\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
            status, _, _ = read_reply(s)
            statuses[status] = statuses.get(status, 0) + 1
            conns.append(s)
        except OSError as e:
            statuses[type(e).__name__] = statuses.get(type(e).__name__, 0) + 1
    time.sleep(1)
    report("buffers", svc, [svc.me_ms() for _ in range(5)], f"replies {statuses}")
    for c in conns:
        c.close()


# --- What is stored, and the owner first ---

def address(i):
    """The i-th client address in 127.0.0.0/8 past 127.0.0.1."""
    i += 2
    return f"127.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}"


def store_mb(svc):
    state = os.path.join(svc.dir, "state")
    return sum(os.path.getsize(os.path.join(state, f)) for f in os.listdir(state)
               if f.startswith("cloud.db")) / 1e6


def flood(seconds, threads, one):
    """Runs one(i) from `threads` threads for `seconds`: the count of each outcome."""
    counter = iter(range(1 << 30))
    lock = threading.Lock()
    outcomes = {}
    end = time.monotonic() + seconds

    def run():
        while time.monotonic() < end:
            with lock:
                i = next(counter)
            try:
                got = one(i)
            except OSError as e:
                got = type(e).__name__
            with lock:
                outcomes[got] = outcomes.get(got, 0) + 1

    workers = [threading.Thread(target=run, daemon=True) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return outcomes


def sign_ups(svc):
    before = store_mb(svc)
    got = flood(20, 8, lambda i: svc.call("POST", "/api/auth/register", json.dumps(
        {"email": f"user{i}@example.com", "password": "password-123"}), source=address(i))[0])
    report("signups", svc, [svc.me_ms() for _ in range(5)],
           f"replies {got}, store {before:.1f} -> {store_mb(svc):.1f} MB")


def funnel(svc):
    before = store_mb(svc)
    steps = "x" * (16 * 1024 - 200)
    got = flood(10, 8, lambda i: svc.call("POST", "/api/funnel/track", json.dumps(
        {"runId": f"run-{i}", "seq": 1, "deviceId": "mac-x", "steps": steps}), source=address(i))[0])
    report("funnel", svc, [svc.me_ms() for _ in range(5)],
           f"replies {got}, store {before:.1f} -> {store_mb(svc):.1f} MB")


def resets(svc):
    rss = svc.status("VmRSS")
    got = flood(20, 8, lambda i: svc.call("POST", "/api/auth/password/reset", json.dumps(
        {"email": f"{'x' * 200}{i}@example.com", "code": "123456", "password": "password-123"}),
        source=address(i))[0])
    report("resets", svc, [svc.me_ms() for _ in range(5)],
           f"replies {got}, resident {rss:.0f} -> {svc.status('VmRSS'):.0f} MiB")


def lockout(svc):
    def login(password, source=None, device=None):
        return svc.call("POST", "/api/auth/login", json.dumps({"email": "me@example.com", "password": password}),
                        {"X-Kelvane-Device-Id": device} if device else None, source=source)[0]

    signed = login("password-123", device="mac-owner")
    for i in range(4):
        for _ in range(5):
            login("wrong-password", source=address(i))
    for i in range(30):
        svc.call("POST", "/api/auth/login", json.dumps({"email": f"x{i}@example.com", "password": "wrong-pw"}))
    report("lockout", svc, [svc.me_ms() for _ in range(5)],
           f"first sign-in {signed}; then the right password: anonymous {login('password-123')}, "
           f"from the owner's Mac {login('password-123', device='mac-owner')}")


def right_burst(svc):
    results = {}
    lock = threading.Lock()

    def one(i):
        try:
            got = svc.call("POST", "/api/auth/login",
                           json.dumps({"email": "me@example.com", "password": "password-123"}), timeout=30,
                           source=address(i))[0]
        except OSError as e:
            got = type(e).__name__
        with lock:
            results[got] = results.get(got, 0) + 1

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(200)]
    for t in threads:
        t.start()
    normal = []
    for _ in range(8):
        normal.append(svc.me_ms())
        time.sleep(0.1)
    for t in threads:
        t.join()
    report("burst", svc, normal, f"replies {results}")


def attempts(svc):
    auth = lambda t: {"Authorization": "Bearer " + t}
    seeded = json.loads(svc.call("POST", "/__test/seed", json.dumps(
        {"users": [{"email": "host@example.com", "password": "password-123"},
                   {"email": "guest@example.com", "password": "password-123"}]}))[2])["users"]
    host, guest = seeded[0]["token"], seeded[1]["token"]
    room = json.loads(svc.call("POST", "/api/friend-focus/rooms",
                               json.dumps({"durationMinutes": 779, "hardLock": False}), auth(host))[2])["room"]
    svc.call("POST", "/api/friend-focus/join", json.dumps({"code": room["inviteCode"], "acceptedHardLock": True}),
             auth(guest))
    for t in (host, guest):
        svc.call("POST", f"/api/friend-focus/rooms/{room['id']}/ready", json.dumps({"ready": True}), auth(t))
    svc.call("POST", f"/api/friend-focus/rooms/{room['id']}/start", "{}", auth(host))
    got = flood(20, 8, lambda i: svc.call("POST", f"/api/friend-focus/rooms/{room['id']}/attempts",
                                          json.dumps({"eventId": f"mac.{i}", "kind": "app"}), auth(guest))[0])

    def timed(method, path, body=""):
        start = time.monotonic()
        status = svc.call(method, path, body, auth(host))[0]
        return f"{status} in {(time.monotonic() - start) * 1000:.0f} ms"

    device = timed("POST", "/api/devices", json.dumps({"deviceId": "mac-a", "name": "Mac", "platform": "macos",
                                                       "kind": "desktop"}))
    feed = timed("GET", f"/api/friend-focus/rooms/{room['id']}/events")
    report("attempts", svc, [svc.me_ms() for _ in range(5)],
           f"replies {got}; then POST /devices {device}, a page of the feed {feed}")


# --- The front: one reading of a head, connections per client, file replies, ranges. ---

def hidden(svc):
    """Headers hidden behind a bare LF: a gzip body inflating to 256 MiB, and 1,000 ranges."""
    auth = f"Authorization: Bearer {svc.token}\r\n"
    got = []
    try:
        s = svc.tls(120)
        data = gzip.compress(b" " * (256 << 20), 9)
        s.sendall((f"POST /api/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}Content-Type: application/json\r\n"
                   f"X-A: a\nContent-Encoding: gzip\r\nContent-Length: {len(data)}\r\nConnection: close\r\n\r\n"
                   ).encode() + data)
        got.append(f"gzip {read_reply(s)[0]}")
        s.close()
    except OSError as e:
        got.append(f"gzip {type(e).__name__}")
    for i in range(40):
        svc.call("POST", "/api/feedback", json.dumps({"title": f"idea {i}", "body": "x" * 4900}),
                 {"Authorization": "Bearer " + svc.token})
    try:
        s = svc.tls(120)
        ranges = "bytes=" + ",".join(["0-"] * 1000)
        s.sendall((f"GET /api/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}X-A: a\nRange: {ranges}\r\n"
                   f"Connection: close\r\n\r\n").encode())
        status, _, size = read_reply(s, keep_body=False)
        got.append(f"ranges {status} {size / 1e6:.1f} MB")
        s.close()
    except OSError as e:
        got.append(f"ranges {type(e).__name__}")
    report("hidden", svc, [svc.me_ms() for _ in range(5)], ", ".join(got))


def me_every_200ms(svc, seconds):
    normal = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        normal.append(svc.me_ms())
        time.sleep(0.2)
    return normal


def open_from(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(2)
    s.connect(("127.0.0.1", port))
    return s


def flood_idle(port, stop, opened, held_now, limit=9000):
    """Keeps `limit` connections that never send a byte open from 12 loopback addresses (a process
    of its own, as another program on the machine would be)."""
    held = []
    i = 0
    while not stop.is_set():
        if len(held) >= limit:
            alive = []
            for c in held:
                try:
                    c.setblocking(False)
                    if c.recv(1) == b"":
                        c.close()
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    c.close()
                    continue
                alive.append(c)
            held[:] = alive
            held_now.value = len(held)
            if len(held) >= limit:
                stop.wait(0.05)
            continue
        try:
            held.append(open_from(port, f"127.0.0.{2 + i % 12}"))
            opened.value += 1
        except OSError:
            stop.wait(0.01)
        i += 1
    for c in held:
        c.close()


def idleflood(svc):
    """9,000 connections that never send a byte, from 12 loopback addresses, kept open (a closed one
    is opened again) while the owner's GET /api/me runs every 200 ms."""
    import multiprocessing
    stop = multiprocessing.Event()
    opened, held = multiprocessing.Value("l", 0), multiprocessing.Value("l", 0)
    p = multiprocessing.Process(target=flood_idle, args=(svc.port, stop, opened, held), daemon=True)
    p.start()
    time.sleep(3)
    normal = me_every_200ms(svc, 8)
    stop.set()
    p.join()
    report("idleflood", svc, normal, f"{opened.value} connections opened from 12 addresses, {held.value} held")


def publish(svc, size):
    archive = os.path.join(svc.dir, "archive")
    with open(archive, "wb") as f:
        f.write(os.urandom(size))
    signature = os.path.join(svc.dir, "signature")
    with open(signature, "w") as f:
        f.write("untrusted comment: signature\nRWQ...\ntrusted comment: t\nabc\n")
    subprocess.run([svc.binary, "publish-update", "--state", os.path.join(svc.dir, "state"), "--version", "9.0.0",
                    "--archive", archive, "--signature", signature], check=True, stdout=subprocess.DEVNULL)
    _, _, body = svc.call("GET", "/api/updates/linux/x86_64/stable/0.0.1")
    return "/" + json.loads(body)["url"].split("/", 3)[3]


def read_slowly(port, path, readers, stop, total):
    """`readers` connections in this process that each read the archive at about 1.3 MB/s."""
    got = []

    def reader():
        n = 0
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=30)
            s = CTX.wrap_socket(raw)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            while not stop.is_set():
                tick = 0
                while tick < 65536:  # 64 KiB every 50 ms
                    chunk = s.recv(65536 - tick)
                    if not chunk:
                        break
                    tick += len(chunk)
                n += tick
                if tick < 65536:
                    break
                stop.wait(0.05)
            s.close()
        except OSError:
            pass
        got.append(n)

    threads = [threading.Thread(target=reader, daemon=True) for _ in range(readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with total.get_lock():
        total.value += sum(got)


def slowread(svc):
    """64 readers of a 32 MiB archive at about 1.3 MB/s each (8 processes of 8), GET /api/me every
    200 ms beside."""
    import multiprocessing
    path = publish(svc, 32 << 20)
    stop = multiprocessing.Event()
    total = multiprocessing.Value("d", 0)
    procs = [multiprocessing.Process(target=read_slowly, args=(svc.port, path, 8, stop, total), daemon=True)
             for _ in range(8)]
    for p in procs:
        p.start()
    time.sleep(1)
    normal = me_every_200ms(svc, 8)
    stop.set()
    for p in procs:
        p.join()
    report("slowread", svc, normal, f"64 readers, {total.value / 1e6:.0f} MB read in all")


def rangeend(svc):
    """Ranges of a 1 MiB archive that start or end past its end."""
    path = publish(svc, 1 << 20)
    got = []
    for r in ["bytes=1048000-2000000", "bytes=2000000-", "bytes=2000000-3000000"]:
        s = svc.tls(10)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: {r}\r\nConnection: close\r\n\r\n".encode())
        try:
            s.settimeout(3)
            status, head, size = read_reply(s, keep_body=False)
        except (OSError, ValueError) as e:
            status, head, size = type(e).__name__, "", 0
        s.close()
        fields = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in head.split("\r\n")[1:])}
        got.append(f"{r}: {status} Content-Range {fields.get('content-range', '-')} "
                   f"Content-Length {fields.get('content-length', '-')} ({size} bytes came)")
    report("rangeend", svc, [svc.me_ms() for _ in range(5)], "; ".join(got))


def tcp_kernel_mib():
    """The kernel's memory for every TCP socket of the machine (MiB), from /proc/net/sockstat."""
    for line in open("/proc/net/sockstat"):
        if line.startswith("TCP:"):
            fields = line.split()
            return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)
    return float("nan")


def read_at_rate(port, path, readers, rate, seconds, cut, total):
    """`readers` connections in this process that each read the archive at `rate` bytes a second
    for `seconds`; counts those the service closed first."""
    got, closed = [], []

    def reader():
        n, start = 0, time.monotonic()
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=30)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
            s = CTX.wrap_socket(raw)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            while time.monotonic() - start < seconds:
                allowed = int(rate * (time.monotonic() - start)) - n
                if allowed <= 0:
                    time.sleep(0.02)
                    continue
                chunk = s.recv(min(allowed, 65536))
                if not chunk:
                    closed.append(1)
                    break
                n += len(chunk)
            s.close()
        except OSError:
            closed.append(1)
        got.append(n)

    threads = [threading.Thread(target=reader, daemon=True) for _ in range(readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with total.get_lock():
        total.value += sum(got)
    with cut.get_lock():
        cut.value += len(closed)


def slowreaders(svc):
    """256 readers of a 64 MiB update archive at 20 KiB/s each (8 processes of 32) for 20 s: the
    kernel's TCP memory and the service's memory while they read, and the readers cut."""
    import multiprocessing
    path = publish(svc, 64 << 20)
    kernel0 = tcp_kernel_mib()
    cut, total = multiprocessing.Value("l", 0), multiprocessing.Value("d", 0)
    procs = [multiprocessing.Process(target=read_at_rate, args=(svc.port, path, 32, 20 * 1024, 20, cut, total),
                                     daemon=True) for _ in range(8)]
    for p in procs:
        p.start()
    kernel_peak, rss_peak, normal = 0, 0, []
    end = time.monotonic() + 21
    while time.monotonic() < end and any(p.is_alive() for p in procs):
        kernel_peak = max(kernel_peak, tcp_kernel_mib() - kernel0)
        rss_peak = max(rss_peak, svc.status("VmRSS"))
        normal.append(svc.me_ms())
        time.sleep(0.2)
    for p in procs:
        p.join()
    report("slowreaders", svc, normal,
           f"256 readers at 20 KiB/s for 20 s: {cut.value} cut, {total.value / 256 / 1024:.0f} KiB read each on average; "
           f"kernel TCP memory +{kernel_peak:.0f} MiB at most, service resident {rss_peak:.0f} MiB at most")


def other_network():
    """An address of this machine outside 127.0.0.0/8 (another client to the service), or None."""
    try:
        out = subprocess.run(["hostname", "-I"], capture_output=True, text=True, timeout=5).stdout.split()
    except OSError:
        return None
    return next((a for a in out if "." in a and not a.startswith("127.")), None)


def client_hello():
    """The bytes of one ClientHello, made once: the flood sends them again and again."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = CTX.wrap_bio(incoming, outgoing, server_side=False)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def replay_hellos(port, source, hello, stop, sent):
    """Opens connections from `source` as fast as it can, sends `hello` on each and closes it."""
    n = 0
    while not stop.is_set():
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((source, 0))
            s.settimeout(1)
            s.connect(("127.0.0.1", port))
            s.sendall(hello)
            s.close()
            n += 1
        except OSError:
            stop.wait(0.001)
    with sent.get_lock():
        sent.value += n


def handshakes(svc):
    """A ClientHello replayed as fast as 8 processes can from another network (this machine's
    address outside 127.0.0.0/8) for 8 s, while the owner on 127.0.0.1 makes a new connection for
    GET /api/me every 100 ms, and asks again on a kept-alive one: their p50 before the flood and
    during it."""
    import multiprocessing
    source = other_network()
    if not source:
        print("handshakes: skipped (this machine has no address outside 127.0.0.0/8)", flush=True)
        return
    hello = client_hello()
    kept = svc.tls(10)
    auth = f"Authorization: Bearer {svc.token}\r\n"

    def kept_ms():
        start = time.monotonic()
        kept.sendall(f"GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}\r\n".encode())
        status, _, _ = read_reply(kept)
        return (time.monotonic() - start) * 1000 if status == 200 else None

    def sample(seconds):
        fresh, alive = [], []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            fresh.append(svc.me_ms())
            alive.append(kept_ms())
            time.sleep(0.1)
        return fresh, alive

    quiet_fresh, quiet_kept = sample(3)
    stop, sent = multiprocessing.Event(), multiprocessing.Value("l", 0)
    procs = [multiprocessing.Process(target=replay_hellos, args=(svc.port, source, hello, stop, sent), daemon=True)
             for _ in range(8)]
    cpu0 = svc.cpu_s()
    for p in procs:
        p.start()
    time.sleep(1)
    fresh, alive = sample(8)
    stop.set()
    for p in procs:
        p.join()
    cpu = svc.cpu_s() - cpu0
    report("handshakes", svc, fresh,
           f"{sent.value / 9:.0f} ClientHellos a second from {source}; the service's CPU {cpu / 9:.2f} cores; "
           f"new connection before: {latencies(quiet_fresh)}; kept-alive before: {latencies(quiet_kept)}, "
           f"during: {latencies(alive)}")


SCENARIOS = {
    "range": (range_bomb, None, True),
    "chunked": (lambda s: big_body(s, False), None, True),
    "gzip": (lambda s: big_body(s, True), None, True),
    "slow": (slow, None, True),
    "fds": (fds, 1024, True),
    # Without the test control, whose request log keeps the last 2,000 bodies.
    "buffers": (buffers, None, False),
    "signups": (sign_ups, None, True),
    "funnel": (funnel, None, True),
    "resets": (resets, None, True),
    "lockout": (lockout, None, True),
    "rightburst": (right_burst, None, True),
    "attempts": (attempts, None, True),
    "hidden": (hidden, None, True),
    "idleflood": (idleflood, 20000, True),
    "slowread": (slowread, None, True),
    "rangeend": (rangeend, None, True),
    "slowreaders": (slowreaders, None, True),
    "handshakes": (handshakes, None, True),
}


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(8192, min(20000, hard)), max(8192, hard)))
    for name in sys.argv[2:] or list(SCENARIOS):
        fn, nofile, control = SCENARIOS[name]
        svc = Service(sys.argv[1], nofile, control)
        try:
            fn(svc)
        finally:
            svc.stop()


if __name__ == "__main__":
    main()
