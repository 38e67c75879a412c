"""What the benchmark's parts share: processes and their events, readings from /proc, the
throw-away CA and the trusted roots, nginx as the relay, and the runs of the node and the
floor (one cycle or several, natively or under valgrind).

Python 3 standard library only.
"""

import collections
import http.server
import itertools
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NGINX = "/usr/sbin/nginx"
CURL_TOOL = "/usr/bin/curl"
OPENSSL = "/usr/bin/openssl"
GNUPLOT = "/usr/bin/gnuplot"
VALGRIND = "/usr/bin/valgrind"
CALLGRIND_CONTROL = "/usr/bin/callgrind_control"
STRACE = "/usr/bin/strace"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

KIB = 1024
# Body sizes used until the node's own requests have been seen by nginx.
DEFAULT_BODY_BYTES = {"register": 420, "heartbeat": 470}
RUN_DEADLINE = 600.0  # seconds for any one subject's cycle; a hang is a failure, not a wait
CLK_TCK = os.sysconf("SC_CLK_TCK")

STARTED = time.monotonic()

_LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- processes and events


def progress(text):
    """One line of progress, with the seconds since the benchmark started."""
    print("[%4.0f s] %s" % (time.monotonic() - STARTED, text), flush=True)


class LineReader:
    """Lines from a pipe, each with the monotonic time it was read; waits with select
    until a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b""
        self.lines = collections.deque()
        self.eof = False

    def next(self, deadline):
        """The next (text, time) or None at end of file; BenchError past `deadline`."""
        while not self.lines:
            if self.eof:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError("timed out waiting for output")
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.fd, 1 << 16)
            now = time.monotonic()
            if not chunk:
                self.eof = True
                if self.buf:
                    self.lines.append((self.buf.decode(errors="replace"), now))
                    self.buf = b""
                continue
            self.buf += chunk
            *complete, self.buf = self.buf.split(b"\n")
            for line in complete:
                self.lines.append((line.decode(errors="replace"), now))
        return self.lines.popleft()


def reap(proc):
    """Waits for `proc` and returns its rusage (all its threads, microsecond figures)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage


def stop_and_reap(proc, sig=signal.SIGTERM, timeout=30.0):
    if proc.returncode is not None:
        return None
    proc.send_signal(sig)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return usage
        threading.Event().wait(0.01)
    proc.kill()
    return reap(proc)


def rusage_cpu(usage):
    """(user, system) seconds."""
    return (usage.ru_utime, usage.ru_stime)


# ---------------------------------------------------------------- /proc readings


def read_text(path):
    with open(path) as f:
        return f.read()


def stat_cpu_seconds(pid):
    """utime + stime of the whole process (all threads) from /proc/PID/stat."""
    fields = read_text("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def kb_fields(text, names):
    out = {}
    for line in text.splitlines():
        key, _, rest = line.partition(":")
        if key in names:
            out[key] = int(rest.split()[0])
    return out


def memory_of(pid):
    rollup = kb_fields(read_text("/proc/%d/smaps_rollup" % pid), ("Rss", "Pss", "Private_Dirty"))
    status = kb_fields(read_text("/proc/%d/status" % pid), ("VmRSS", "VmHWM"))
    return {"rss_kb": rollup["Rss"], "pss_kb": rollup["Pss"],
            "private_dirty_kb": rollup["Private_Dirty"],
            "vmrss_kb": status["VmRSS"], "vmhwm_kb": status["VmHWM"]}


def memory_by_kind(pid, binary):
    """Rss, Pss and Private_Dirty summed per kind of mapping: the program itself, shared
    libraries, heap, other anonymous memory, the rest; and the five libraries with the
    largest Pss."""
    kinds = collections.defaultdict(lambda: collections.Counter())
    libs = collections.defaultdict(lambda: collections.Counter())
    kind, path = None, None
    header = re.compile(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$")
    binary = os.path.realpath(binary)
    for line in read_text("/proc/%d/smaps" % pid).splitlines():
        m = header.match(line)
        if m:
            path = m.group(1).strip()
            if path and os.path.realpath(path) == binary:
                kind = "program"
            elif ".so" in os.path.basename(path):
                kind = "shared libraries"
            elif path == "[heap]":
                kind = "heap"
            elif not path:
                kind = "anonymous"
            else:
                kind = "other"
            continue
        key, _, rest = line.partition(":")
        if key in ("Rss", "Pss", "Private_Dirty") and kind:
            kinds[kind][key] += int(rest.split()[0])
            if kind == "shared libraries":
                libs[os.path.basename(path)][key] += int(rest.split()[0])
    top = sorted(libs.items(), key=lambda kv: -kv[1]["Pss"])[:5]
    return {"kinds": {k: dict(v) for k, v in kinds.items()},
            "top_libraries": [(name, dict(c)) for name, c in top],
            "library_count": len(libs)}


def context_switches(pid):
    """Voluntary and involuntary switches summed over the process's live threads."""
    vol = invol = threads = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            f = kb_fields_raw(read_text("/proc/%d/task/%s/status" % (pid, tid)))
        except FileNotFoundError:
            continue
        vol += f["voluntary_ctxt_switches"]
        invol += f["nonvoluntary_ctxt_switches"]
        threads += 1
    return {"voluntary": vol, "involuntary": invol, "threads": threads}


def kb_fields_raw(text):
    out = {}
    for line in text.splitlines():
        key, _, rest = line.partition(":")
        if key.endswith("ctxt_switches"):
            out[key] = int(rest)
    return out


def sched_cpu_seconds(pid):
    """CPU time, user and system together, of the process's live threads, in nanosecond
    resolution from /proc/PID/task/*/schedstat (stat's ticks are 10 ms)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            total += int(read_text("/proc/%d/task/%s/schedstat" % (pid, tid)).split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total / 1e9


def snapshot(pid, binary=None):
    out = {"cpu_stat_s": stat_cpu_seconds(pid), "cpu_sched_s": sched_cpu_seconds(pid)}
    out.update(memory_of(pid))
    out["switches"] = context_switches(pid)
    if binary:
        out["by_kind"] = memory_by_kind(pid, binary)
    return out


def only_child(pid, deadline):
    """The one child process of `pid` (a wrapper such as strace), once it exists."""
    while time.monotonic() < deadline:
        try:
            children = read_text("/proc/%d/task/%d/children" % (pid, pid)).split()
        except FileNotFoundError:
            children = []
        if children:
            return int(children[0])
        threading.Event().wait(0.01)
    raise BenchError("process %d started no child" % pid)


# ---------------------------------------------------------------- certificates and roots


def run_quiet(args, **kw):
    r = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, **kw)
    if r.returncode != 0:
        raise BenchError("%s failed:\n%s" % (" ".join(args), r.stdout.decode(errors="replace")))
    return r.stdout.decode(errors="replace")


def make_certificates(folder, addresses=()):
    """A throw-away CA and one server certificate signed by it (P-256) for 127.0.0.1 and
    every address in `addresses` (subjectAltNames)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    cert, ext = os.path.join(folder, "server.pem"), os.path.join(folder, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_quiet([OPENSSL, "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "30",
               "-subj", "/CN=tavrinnode bench CA",
               "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run_quiet([OPENSSL, "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    names = ",".join("IP:" + a for a in ["127.0.0.1", *addresses])
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=%s\n"
                "extendedKeyUsage=serverAuth\n" % names)
    run_quiet([OPENSSL, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
               "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", ext])
    return {"ca": ca, "cert": cert, "key": key}


_PEM = re.compile(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", re.S)


def make_trust(folder, ca):
    """What a real machine trusts, with the test CA added: a bundle (the system's bundle, when
    there is one, then the CA) and a hashed folder of the same certificates, one file each
    (`openssl rehash`), as distributions and containers point SSL_CERT_DIR at."""
    system = read_text(SYSTEM_BUNDLE) if os.path.exists(SYSTEM_BUNDLE) else ""
    own = read_text(ca)
    bundle = os.path.join(folder, "roots.pem")
    with open(bundle, "w") as f:
        f.write(system + ("" if not system or system.endswith("\n") else "\n") + own)
    hashed = os.path.join(folder, "roots.d")
    os.makedirs(hashed)
    pems = _PEM.findall(system) + _PEM.findall(own)
    for i, pem in enumerate(pems):
        with open(os.path.join(hashed, "root-%03d.pem" % i), "w") as f:
            f.write(pem + "\n")
    run_quiet([OPENSSL, "rehash", hashed])
    return {"bundle": bundle, "folder": hashed, "roots": len(pems),
            "system_roots": len(_PEM.findall(system)),
            "system_bundle": SYSTEM_BUNDLE if system else None}


# ---------------------------------------------------------------- the relay

TRANSPORT_NAMES = {"http1": "HTTP/1.1", "https1": "HTTPS, HTTP/1.1 only", "h2": "HTTPS+HTTP/2"}
SHAPE_NAMES = {"204": "204", "json": "200 + JSON", "100k": "200 + 100 KiB"}
# What a relay says when it accepts: about 120 bytes. Not a `$` in it (nginx would expand it).
JSON_ANSWER = ('{"ok":true,"status":"accepted","relay":"bench-relay-01",'
               '"received_at":"2026-01-01T00:00:00Z","next_heartbeat_seconds":15}')
BIG_ANSWER_BYTES = 100 * KIB
# Requests further apart than this belong to different rounds (cycles are 15 s apart, a
# floor's rounds more than 5 s).
ROUND_GAP_S = 2.5

NGINX_CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
pid {wd}/nginx.pid;
error_log {wd}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  log_format bench '$connection|$server_addr|$server_port|$server_protocol|$status|$content_length|$body_bytes_sent|$ssl_session_reused|$msec|$request';
  access_log {wd}/access.log bench;
  keepalive_requests 10000000;
  keepalive_timeout {keepalive};
  types {{ application/json json; }}
  client_body_temp_path {wd}/tmp/body;
  proxy_temp_path {wd}/tmp/proxy;
  fastcgi_temp_path {wd}/tmp/fastcgi;
  uwsgi_temp_path {wd}/tmp/uwsgi;
  scgi_temp_path {wd}/tmp/scgi;
{tls}{servers}}}
"""
NGINX_SERVER = """\
  server {{
{listen}    root {wd}/www;
    location / {{ {answer} }}
{gate}  }}
"""
NGINX_ANSWERS = {
    "204": "return 204;",
    "json": "default_type application/json; return 200 '%s';" % JSON_ANSWER,
    # The static module answers a POST with 405; the error page turns that into the file,
    # fetched internally as a GET.
    "100k": "error_page 405 =200 /answer.json; try_files /answer.json =404;",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def host_addresses(count):
    """`count` distinct loopback addresses, 127.0.1.1 on: distinct hosts to a client."""
    return ["127.0.1.%d" % (i + 1) for i in range(count)]


class Nginx:
    """One nginx, as the current user, its files in its own folder, giving one answer
    (`shape`) to every path on `ports` ports of each of `addresses`: plain HTTP/1.1
    (`transport` "http1"), or TLS with `certs`, HTTP/1.1 only ("https1") or offering h2
    ("h2"). `keepalive` is its idle timeout ("0": a connection per request); without
    `resumption` it neither caches sessions nor issues tickets. With `gate` (a Gate's port)
    the paths under /gate/ go to that gate."""

    def __init__(self, folder, transport="http1", certs=None, ports=1, shape="204",
                 keepalive="300s", addresses=("127.0.0.1",), resumption=True, gate=None):
        if (transport != "http1") != bool(certs):
            raise BenchError("TLS needs certificates, plain HTTP none")
        self.folder = folder
        self.transport = transport
        self.certs = certs
        self.port_count = ports
        self.shape = shape
        self.keepalive = keepalive
        self.addresses = list(addresses)
        self.resumption = resumption
        self.gate = gate
        self.ports = []
        self.proc = None

    def base_url(self, i=0, address=None):
        return "%s://%s:%d" % ("http" if self.transport == "http1" else "https",
                               address or self.addresses[0], self.ports[i])

    def _config(self):
        flags = {"http1": "", "https1": " ssl", "h2": " ssl http2"}[self.transport]
        tls = ""
        if self.certs:
            tls = "  ssl_certificate %s;\n  ssl_certificate_key %s;\n" % (
                self.certs["cert"], self.certs["key"])
            tls += ("  ssl_session_cache shared:bench:8m;\n  ssl_session_timeout 1h;\n"
                    if self.resumption else
                    "  ssl_session_cache off;\n  ssl_session_tickets off;\n")
        servers = ""
        for port in self.ports:
            listen = "".join("    listen %s:%d%s;\n" % (a, port, flags) for a in self.addresses)
            gate = ("    location /gate/ { proxy_pass http://127.0.0.1:%d; }\n" % self.gate
                    if self.gate else "")
            servers += NGINX_SERVER.format(listen=listen, wd=self.folder,
                                           answer=NGINX_ANSWERS[self.shape], gate=gate)
        return NGINX_CONFIG.format(wd=self.folder, keepalive=self.keepalive, tls=tls,
                                   servers=servers)

    def start(self, timeout=10.0):
        os.makedirs(os.path.join(self.folder, "tmp"), exist_ok=True)
        os.makedirs(os.path.join(self.folder, "www"), exist_ok=True)
        if self.shape == "100k":
            with open(os.path.join(self.folder, "www", "answer.json"), "w") as f:
                f.write(padded_body(BIG_ANSWER_BYTES))
        for _ in range(5):  # another process may take a free port before nginx binds it
            self.ports = [free_port() for _ in range(self.port_count)]
            conf = os.path.join(self.folder, "nginx.conf")
            with open(conf, "w") as f:
                f.write(self._config())
            self.proc = subprocess.Popen(
                [NGINX, "-p", self.folder, "-c", conf, "-e", self.folder + "/error.log"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_ports(timeout):
                return self
            stop_and_reap(self.proc, signal.SIGKILL)
            if "Address already in use" not in self._error_log():
                break
        raise BenchError("nginx did not start:\n" + self._error_log())

    def _wait_ports(self, timeout):
        """True once every address and port accepts a connection; nginx says nothing when it
        is up."""
        deadline = time.monotonic() + timeout
        pending = [(a, p) for a in self.addresses for p in self.ports]
        while pending and time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(pending[0], timeout=1).close()
                pending.pop(0)
            except OSError:
                threading.Event().wait(0.01)
        return not pending

    def _error_log(self):
        try:
            return read_text(os.path.join(self.folder, "error.log"))
        except OSError:
            return ""

    def established(self):
        """How many client connections nginx holds open (ESTABLISHED on its ports)."""
        ports = {"%04X" % p for p in self.ports}
        count = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                lines = read_text(table).splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                if fields[3] == "01" and fields[1].rsplit(":", 1)[1] in ports:
                    count += 1
        return count

    def wait_idle_closed(self, deadline):
        """Returns once nginx has closed every idle connection (its keep-alive timeout). The
        kernel offers no event for another process's close, so its table is read every
        100 ms until then."""
        while self.established():
            if time.monotonic() > deadline:
                raise BenchError("nginx kept %d connections open" % self.established())
            threading.Event().wait(0.1)

    def stop(self):
        """Stops nginx and returns what its access log says: distinct connections (per port,
        per address), requests, the body sizes of the POSTs by path ending, the protocols,
        the statuses, the answer bytes, full and resumed TLS handshakes (per connection,
        from its first request), and the same split into rounds (requests more than
        ROUND_GAP_S apart)."""
        if self.proc:
            stop_and_reap(self.proc, signal.SIGQUIT)
            self.proc = None
        requests, conns, bodies = [], {}, {}
        path = os.path.join(self.folder, "access.log")
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    parts = line.rstrip("\n").split("|", 9)
                    if len(parts) != 10:
                        continue
                    conn, addr, port, proto, status, length, body, reused, msec, request = parts
                    method, _, rest = request.partition(" ")
                    uri = rest.split(" ", 1)[0]
                    t = float(msec)
                    conns.setdefault(int(conn), {"address": addr, "port": int(port), "first": t,
                                                 "requests": 0, "resumed": reused == "r",
                                                 "tls": reused in ("r", ".")})["requests"] += 1
                    requests.append({"time": t, "conn": int(conn), "protocol": proto,
                                     "status": status,
                                     "body": int(body) if body.isdigit() else 0})
                    for label in ("register", "heartbeat"):
                        if method == "POST" and uri.endswith("/" + label) and length.isdigit():
                            bodies.setdefault(label, int(length))
            os.rename(path, path + ".%d" % time.monotonic_ns())
        per_port = collections.Counter(str(c["port"]) for c in conns.values())
        per_address = collections.Counter(c["address"] for c in conns.values())
        return {"connections": len(conns), "connections_per_port": dict(per_port),
                "connections_per_address": dict(per_address),
                "requests": len(requests), "body_bytes": bodies,
                "protocols": dict(collections.Counter(r["protocol"] for r in requests)),
                "statuses": dict(collections.Counter(r["status"] for r in requests)),
                "bytes_sent": sum(r["body"] for r in requests),
                "tls": tls_counts(conns.values()), "rounds": split_rounds(requests, conns)}


def tls_counts(conns):
    conns = [c for c in conns if c["tls"]]
    return {"full": sum(1 for c in conns if not c["resumed"]),
            "resumed": sum(1 for c in conns if c["resumed"])}


def split_rounds(requests, conns):
    """Per round (a run of requests less than ROUND_GAP_S apart): its requests, the
    connections it opened (with their handshakes) and those it took over from the round
    before."""
    rounds = []
    for r in sorted(requests, key=lambda r: r["time"]):
        if not rounds or r["time"] - rounds[-1]["end"] > ROUND_GAP_S:
            rounds.append({"start": r["time"], "end": r["time"], "requests": 0,
                           "conns": set()})
        last = rounds[-1]
        last["end"] = r["time"]
        last["requests"] += 1
        last["conns"].add(r["conn"])
    out = []
    for r in rounds:
        opened = [conns[c] for c in r["conns"] if r["start"] <= conns[c]["first"]]
        out.append({"requests": r["requests"], "seconds": r["end"] - r["start"],
                    "new_connections": len(opened),
                    "kept_connections": len(r["conns"]) - len(opened),
                    "hosts": len({c["address"] + ":%d" % c["port"]
                                  for c in (conns[x] for x in r["conns"])}),
                    "tls": tls_counts(opened)})
    return out


# ---------------------------------------------------------------- subjects


def classify(message):
    """What one node log line says about an exchange, or None for other lines."""
    if message.startswith("register accepted for "):
        return "register"
    if message.startswith("heartbeat accepted for "):
        return "heartbeat"
    if message.startswith("mailbox "):
        if message.startswith("mailbox poll via ") and re.search(r": 2\d\d( .*)?$", message):
            return "mailbox"
        return "mailbox-failed"
    for marker in (" rejected for ", " outbound error for ", " request error for "):
        if marker in message:
            return "failed"
    return None


def log_message(line):
    m = _LOG_PREFIX.match(line)
    return m.group(1) if m else line


def padded_body(size):
    """A JSON object of exactly `size` bytes, the floor's bodies (see floor.cc)."""
    return '{"pad":"' + "x" * (size - 10) + '"}'


def callgrind_wrapper(out_file, at_start=True):
    """valgrind's callgrind; unless `at_start`, counting nothing (at a quarter of the
    native speed, not a fiftieth) until told to (Gate.instrument)."""
    return [VALGRIND, "--tool=callgrind", "--callgrind-out-file=" + out_file,
            *(() if at_start else ("--instr-atstart=no",))]


def callgrind_total(path):
    """The instructions counted in one callgrind output file."""
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise BenchError("no totals in " + path)


def callgrind_dump(pid):
    """Has the callgrind run `pid` write what it counted since its last dump (to
    OUT.1, OUT.2, ...) and start counting afresh."""
    run_quiet([CALLGRIND_CONTROL, "-d", str(pid)])


class Gate:
    """A plain HTTP server for nginx's /gate/ paths that answers 204 to everything but holds
    its first request until `instrument` has switched callgrind on: the subject then waits
    in poll, past its start-up and the loading of the roots. Counted that way, a run on a
    busy machine does not spend the 10 s connect limit on loading the roots under full
    instrumentation, and what is counted starts at the same point in every run."""

    def __init__(self):
        self.first = threading.Event()
        self.go = threading.Event()
        gate = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                if not gate.first.is_set():
                    gate.first.set()
                    gate.go.wait(RUN_DEADLINE)
                self.send_response(204)
                self.end_headers()

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def instrument(self, pid, timeout=RUN_DEADLINE):
        """Once the first request has arrived, switches on the instrumentation of the
        callgrind run `pid` and lets the request be answered."""
        try:
            if not self.first.wait(timeout):
                raise BenchError("the subject never reached the gate")
            run_quiet([CALLGRIND_CONTROL, "-i", "on", str(pid)])
        finally:
            self.go.set()

    def close(self):
        self.go.set()
        self.server.shutdown()
        self.server.server_close()


class Runner:
    """Runs the node and the floor over a relay set: each run in a folder of its own under
    `work`, in the environment `env` unless one is given, natively or under a wrapper
    (valgrind, strace)."""

    def __init__(self, build, work, env):
        self.node = os.path.join(build, "cmd", "tavrinnode", "tavrinnode")
        self.floor = os.path.join(build, "bench", "bench_floor")
        self.work = work
        self.env = env
        self.key = os.path.join(work, "node-key.json")
        self.body_bytes = dict(DEFAULT_BODY_BYTES)
        self.node_id = "kel-000000000000"
        self.serial = itertools.count(1)  # runs may start from several threads

    def fresh_folder(self, stem):
        path = os.path.join(self.work, "%s-%03d" % (stem, next(self.serial)))
        os.makedirs(path)
        return path

    def identify(self):
        """Makes the key file (a new identity) and learns the node ID."""
        r = subprocess.run([self.node, "-print-key", "-key", self.key], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env)
        m = re.search(r"Node identity: (\S+)", r.stderr.decode(errors="replace"))
        if r.returncode != 0 or not m:
            raise BenchError("tavrinnode -print-key failed: %s" % r.stderr.decode())
        self.node_id = m.group(1)

    def learn_bodies(self, seen):
        """Keeps the POST body sizes nginx saw from the node, for the floor to send."""
        if seen["body_bytes"]:
            self.body_bytes.update(seen["body_bytes"])

    def start_node(self, relays, status, wrapper=(), env=None):
        relay_arg = ",".join(relays) if relays else ","
        proc = subprocess.Popen([*wrapper, self.node, "-key", self.key, "-status", status,
                                 "-relay", relay_arg],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env or self.env)
        return proc, LineReader(proc.stderr.fileno())

    def node_cycles(self, relays, snapshot_after, with_kinds=(), wrapper=(), env=None,
                    on_cycle=None, traced_child=False, on_start=None):
        """Runs the node over `relays` until the last cycle in `snapshot_after` has ended,
        taking a snapshot at the end of each of those cycles (none under a wrapper: its
        figures would be the wrapper's) and calling `on_cycle(cycle, pid)`; then stops it.
        With `traced_child` the node is the wrapper's child (strace), and is signalled itself.
        `on_start(pid)` is called once it has been started."""
        n = len(relays)
        status = os.path.join(self.fresh_folder("node"), "status.json")
        proc, lines = self.start_node(relays, status, wrapper, env)
        if on_start:
            try:
                on_start(proc.pid)
            except BaseException:
                stop_and_reap(proc, signal.SIGKILL)
                raise
        counts = collections.Counter()
        failures = []
        snaps = {}
        started = None
        mailbox_lines = 0
        last = max(snapshot_after)
        deadline = time.monotonic() + RUN_DEADLINE + 15 * last
        pid = proc.pid
        try:
            while len(snaps) < len(snapshot_after):
                got = lines.next(deadline)
                if got is None:
                    raise BenchError("the node ended early (status %s); failures: %s"
                                     % (proc.poll(), failures[:3]))
                message, when = log_message(got[0]), got[1]
                if message.startswith("Look this node up on the website"):
                    started = when
                    if traced_child:
                        pid = only_child(proc.pid, deadline)
                kind = classify(message)
                if kind is None:
                    continue
                counts[kind] += 1
                if kind in ("failed", "mailbox-failed"):
                    failures.append(message)
                if kind.startswith("mailbox"):
                    mailbox_lines += 1
                    if mailbox_lines % n == 0:
                        cycle = mailbox_lines // n
                        if cycle in snapshot_after:
                            if wrapper:
                                snap = {}
                            else:
                                snap = snapshot(pid, self.node if cycle in with_kinds else None)
                            snap["wall_s"] = when - started if cycle == 1 else None
                            snap["counts"] = dict(counts)
                            snaps[cycle] = snap
                            if on_cycle:
                                on_cycle(cycle, pid)
            if pid != proc.pid:
                os.kill(pid, signal.SIGTERM)
                usage = reap(proc)
            else:
                usage = stop_and_reap(proc)
        finally:
            if proc.returncode is None:
                stop_and_reap(proc, signal.SIGKILL)
        return {"snapshots": snaps, "counts": dict(counts), "failures": failures[:5],
                "cpu_rusage": rusage_cpu(usage) if usage else None,
                "exit_status": proc.returncode}

    def floor_rounds(self, relays, rounds=1, wrapper=(), env=None, between=None,
                     on_round=None, on_start=None):
        """Runs the floor over `relays` for `rounds` rounds on one handle, calling `on_start(pid)`
        once started, `between()` before each round after the first and `on_round(round, pid)`
        after each; a snapshot after each round unless wrapped. Returns the rounds' counts,
        snapshots and wall times, and the rusage at exit."""
        proc = subprocess.Popen(
            [*wrapper, self.floor, ",".join(relays), str(self.body_bytes["register"]),
             str(self.body_bytes["heartbeat"]), self.node_id],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env or self.env)
        out = []
        try:
            if on_start:
                on_start(proc.pid)
            lines = LineReader(proc.stdout.fileno())
            deadline = time.monotonic() + RUN_DEADLINE * rounds
            ready = lines.next(deadline)
            if not ready or ready[0] != "ready":
                raise BenchError("floor said %r: %s" % (ready, proc.stderr.read().decode()))
            start = ready[1]
            for k in range(1, rounds + 1):
                if k > 1:
                    if between:
                        between()
                    start = time.monotonic()
                    proc.stdin.write(b"again\n")
                    proc.stdin.flush()
                done = lines.next(deadline)
                if not done or not done[0].startswith("done "):
                    raise BenchError("floor said %r: %s" % (done, proc.stderr.read().decode()))
                registered, beaten, polled, retried = (int(x) for x in done[0].split()[1:])
                snap = {} if wrapper else snapshot(proc.pid)
                snap["wall_s"] = done[1] - start
                snap["counts"] = {"register": registered, "heartbeat": beaten,
                                  "mailbox": polled}
                snap["retried"] = retried
                out.append(snap)
                if on_round:
                    on_round(k, proc.pid)
            proc.stdin.close()
            usage = reap(proc)
            errors = [line for line in proc.stderr.read().decode(errors="replace").splitlines()
                      if not line.startswith("==")]  # not valgrind's own lines
        finally:
            if proc.returncode is None:
                stop_and_reap(proc, signal.SIGKILL)
        return {"rounds": out, "cpu_rusage": rusage_cpu(usage), "exit_status": proc.returncode,
                "failures": errors[:5]}
