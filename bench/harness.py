"""What the benchmark's parts share: processes and their rusage, readings from /proc, the
certificates and roots the subjects trust, nginx as the relay and what its log says, and the
runs of the node and the floor (one cycle or several, natively or under valgrind). The
servers, certificates, the node's command line and the reader of its log come from the test
support package (tests/support).

Python 3 with `cryptography` (for the certificates).
"""

import collections
import http.server
import itertools
import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from support import certs as support_certs  # noqa: E402
from support.nginx import Nginx  # noqa: E402
from support.node import command, leaks, private_key  # noqa: E402
from support.process import LineReader, strip_time  # noqa: E402

CURL_TOOL = "/usr/bin/curl"
GNUPLOT = "/usr/bin/gnuplot"
VALGRIND = "/usr/bin/valgrind"
CALLGRIND_CONTROL = "/usr/bin/callgrind_control"
STRACE = "/usr/bin/strace"

KIB = 1024
# Body sizes used until the node's own requests have been seen by nginx.
DEFAULT_BODY_BYTES = {"register": 420, "heartbeat": 470}
RUN_DEADLINE = 600.0  # seconds for any one subject's cycle; a hang is a failure, not a wait
CLK_TCK = os.sysconf("SC_CLK_TCK")

STARTED = time.monotonic()


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- processes and events


def progress(text):
    """One line of progress, with the seconds since the benchmark started."""
    print("[%4.0f s] %s" % (time.monotonic() - STARTED, text), flush=True)


def next_line(reader, deadline):
    """The next line of `reader` (support.process.LineReader) as (text, time read), None at
    its end; BenchError past the monotonic time `deadline`."""
    try:
        return reader.next(deadline)
    except TimeoutError as e:
        raise BenchError(str(e))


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
    ca = support_certs.make_ca(folder, "tavrinnode bench CA")
    cert, key = support_certs.make_cert(folder, ca, names=("127.0.0.1", *addresses))
    return {"ca": ca.cert_path, "ca_pem": ca.pem, "cert": cert, "key": key}


def make_trust(folder, certificates):
    """What a real machine trusts, with the test CA of `certificates` added: a bundle (the
    system's bundle, when there is one, then the CA) and a hashed folder of the same
    certificates, one file each, as distributions and containers point SSL_CERT_DIR at."""
    system = support_certs.pems_of(support_certs.SYSTEM_BUNDLE)
    pems = system + [certificates["ca_pem"]]
    bundle = support_certs.write_bundle(os.path.join(folder, "roots.pem"), pems)
    return {"bundle": bundle, "folder": support_certs.hashed_folder(folder, pems),
            "roots": len(pems), "system_roots": len(system),
            "system_bundle": support_certs.SYSTEM_BUNDLE if system else None}


# ---------------------------------------------------------------- the relay and the subjects

# The 204 table's protocols and subjects.
PROTOCOLS = ("http1", "h2")
PROTOCOL_NAMES = {"http1": "HTTP/1.1", "h2": "HTTPS+HTTP/2"}
SUBJECTS = ("node", "floor", "curl")
SUBJECT_NAMES = {"node": "tavrinnode", "floor": "floor", "curl": "curl tool"}
# The matrix's transports and answers.

TRANSPORT_NAMES = {"http1": "HTTP/1.1", "https1": "HTTPS, HTTP/1.1 only", "h2": "HTTPS+HTTP/2"}
SHAPE_NAMES = {"204": "204", "json": "200 + JSON", "100k": "200 + 100 KiB"}
# What a relay says when it accepts: about 120 bytes. Not a `$` in it (nginx would expand it).
JSON_ANSWER = ('{"ok":true,"status":"accepted","relay":"bench-relay-01",'
               '"received_at":"2026-01-01T00:00:00Z","next_heartbeat_seconds":15}')
BIG_ANSWER_BYTES = 100 * KIB
# Requests further apart than this belong to different rounds (cycles are 15 s apart, a
# floor's rounds more than 5 s).
ROUND_GAP_S = 2.5

NGINX_ANSWERS = {
    "204": "return 204;",
    "json": "default_type application/json; return 200 '%s';" % JSON_ANSWER,
    # The static module answers a POST with 405; the error page turns that into the file,
    # fetched internally as a GET.
    "100k": "error_page 405 =200 /answer.json; try_files /answer.json =404;",
}


def host_addresses(count):
    """`count` distinct loopback addresses, 127.0.1.1 on: distinct hosts to a client."""
    return ["127.0.1.%d" % (i + 1) for i in range(count)]


def start_relay(folder, transport="http1", certs=None, ports=1, shape="204", keepalive="300s",
                addresses=("127.0.0.1",), resumption=True, gate=None):
    """One nginx in `folder` (support.nginx.Nginx) giving one answer (`shape`) to every path
    on `ports` ports of each of `addresses`: plain HTTP/1.1 (`transport` "http1"), or TLS
    with `certs`, HTTP/1.1 only ("https1") or offering h2 ("h2"). It keeps every connection
    for as many requests as come; `keepalive` is its idle timeout ("0": a connection per
    request); without `resumption` it neither caches sessions nor issues tickets. With
    `gate` (a Gate's port) the paths under /gate/ go to that gate."""
    if (transport != "http1") != bool(certs):
        raise BenchError("TLS needs certificates, plain HTTP none")
    www = os.path.join(folder, "www")
    os.makedirs(www, exist_ok=True)
    if shape == "100k":
        with open(os.path.join(www, "answer.json"), "w") as f:
            f.write(padded_body(BIG_ANSWER_BYTES))
    http = ("  keepalive_requests 10000000;\n  keepalive_timeout %s;\n"
            "  types { application/json json; }\n" % keepalive)
    if certs:
        http += ("  ssl_session_cache shared:bench:8m;\n  ssl_session_timeout 1h;\n"
                 if resumption else "  ssl_session_cache off;\n  ssl_session_tickets off;\n")
    locations = ("    location /gate/ { proxy_pass http://127.0.0.1:%d; }" % gate
                 if gate else "")
    answer = ("root %s; " % www if shape == "100k" else "") + NGINX_ANSWERS[shape]
    nginx = Nginx(folder, certs and certs["cert"], certs and certs["key"],
                  http2=transport == "h2", hosts=addresses, ports=ports, answer=answer,
                  locations=locations, http=http)
    try:
        return nginx.start()
    except RuntimeError as e:
        raise BenchError(str(e))


def relay_set(nginx, n):
    """`n` relays on the first host and port of `nginx`, told apart by their paths."""
    return ["%s/r%04d" % (nginx.url, i) for i in range(n)]


def host_relays(nginx):
    """One relay on each host of `nginx`: as many hosts as addresses."""
    return ["%s/r%04d" % (nginx.url_for(h), i) for i, h in enumerate(nginx.hosts)]


def stop_relay(nginx):
    """Stops `nginx` and returns what its access log says: distinct connections (per port,
    per address), requests, the body sizes of the POSTs by path ending, the protocols, the
    statuses, the answer bytes, full and resumed TLS handshakes (per connection, from its
    first request), and the same split into rounds (requests more than ROUND_GAP_S
    apart)."""
    nginx.stop()
    requests, conns, bodies = [], {}, {}
    for e in nginx.log_entries():
        conns.setdefault(e.connection, {"address": e.address, "port": e.port, "first": e.time,
                                        "requests": 0, "resumed": e.reused == "r",
                                        "tls": e.reused in ("r", ".")})["requests"] += 1
        requests.append({"time": e.time, "conn": e.connection, "protocol": e.protocol,
                         "status": str(e.status), "body": e.body_bytes})
        for label in ("register", "heartbeat"):
            if e.method == "POST" and e.uri.endswith("/" + label) and e.content_length.isdigit():
                bodies.setdefault(label, int(e.content_length))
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
        self.secret = None  # the private key in that file, once it is made
        self.body_bytes = dict(DEFAULT_BODY_BYTES)
        self.node_id = "kel-000000000000"
        self.serial = itertools.count(1)  # runs may start from several threads

    def fresh_folder(self, stem):
        path = os.path.join(self.work, "%s-%03d" % (stem, next(self.serial)))
        os.makedirs(path)
        return path

    def identify(self):
        """Makes the key file (a new identity) and learns the node ID."""
        r = subprocess.run(command(self.node, "-print-key", "-key", self.key),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, env=self.env)
        m = re.search(r"Node identity: (\S+)", r.stderr.decode(errors="replace"))
        if r.returncode != 0 or not m:
            raise BenchError("tavrinnode -print-key failed: %s" % r.stderr.decode())
        self.node_id = m.group(1)
        self.secret = private_key(self.key)
        self.check_secret([("tavrinnode -print-key", r.stderr)])

    def check_secret(self, texts, folder=None):
        """BenchError when the private key shows up in one of `texts` (name, text pairs) or
        in a file under `folder`."""
        found = leaks([self.secret], texts, folder, [self.key])
        if found:
            raise BenchError("the private key showed up in " + ", ".join(found))

    def learn_bodies(self, seen):
        """Keeps the POST body sizes nginx saw from the node, for the floor to send."""
        if seen["body_bytes"]:
            self.body_bytes.update(seen["body_bytes"])

    def start_node(self, relays, status, wrapper=(), env=None):
        """The node started over `relays` with its status file at `status`, and the reader
        of its log."""
        relay_arg = ",".join(relays) if relays else ","
        proc = subprocess.Popen([*wrapper, *command(self.node, "-key", self.key,
                                                    "-status", status, "-relay", relay_arg)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env or self.env)
        return proc, LineReader(proc.stderr)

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
                got = next_line(lines, deadline)
                if got is None:
                    raise BenchError("the node ended early (status %s); failures: %s"
                                     % (proc.poll(), failures[:3]))
                message, when = strip_time(got[0]), got[1]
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
        lines.join(RUN_DEADLINE)
        self.check_secret([("the node's log", "\n".join(lines.lines))], os.path.dirname(status))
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
            [*wrapper, *command(self.floor, ",".join(relays), self.body_bytes["register"],
                                self.body_bytes["heartbeat"], self.node_id)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env or self.env)
        out = []
        try:
            if on_start:
                on_start(proc.pid)
            lines = LineReader(proc.stdout)
            deadline = time.monotonic() + RUN_DEADLINE * rounds
            ready = next_line(lines, deadline)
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
                done = next_line(lines, deadline)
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
