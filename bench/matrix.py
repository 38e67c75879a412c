"""The answer matrix: the node beside the floor for answers of three shapes (204; 200 with a
JSON body of about 120 bytes; 200 with 100 KiB) over three transports (HTTP/1.1; HTTPS with
HTTP/1.1 only, as behind a TLS terminator; HTTPS with HTTP/2), and the variants real relays
bring: SSL_CERT_DIR set, and servers that close idle connections after 5 s, for 100 distinct
hosts.

Instructions are counted under callgrind and taken as the difference of two relay counts, so
that start-up cancels; CPU is the exit rusage (or, per round, the threads' schedstat);
connections and full or resumed TLS handshakes come from nginx's access log ($connection,
$ssl_session_reused); opens of the roots from strace.

Python 3 standard library only. Run by bench.py (`--matrix` runs nothing else); writes
results/matrix.md, results/matrix.json, results/matrix.dat and results/matrix.png.
"""

import collections
import os
import re
import statistics
import time

from harness import (GNUPLOT, JSON_ANSWER, KIB, SHAPE_NAMES, STRACE, TRANSPORT_NAMES,
                     BenchError, Gate, Nginx, callgrind_dump, callgrind_total,
                     callgrind_wrapper, host_addresses, progress, run_quiet)

SHAPES = ("204", "json", "100k")
TRANSPORTS = ("http1", "https1", "h2")
SUBJECTS = ("node", "floor")
HOSTS = 100  # distinct hosts of the idle-close variant
IDLE_TIMEOUT = "5s"
# The largest answer the node is to read to its end so that its connection stays open.
KEEP_LIMIT = 64 * KIB
# The node's Private_Dirty at 1000 relays on one host before it kept connections and
# shared its roots (5355e1e, the "before" figures in bench/README.md), each cell trusting
# the same roots as now; and the same node with a one-certificate CA file.
OLD_PRIVATE_DIRTY_KB = {
    ("http1", "204"): 2136, ("http1", "json"): 2116, ("http1", "100k"): 2124,
    ("https1", "204"): 3292, ("https1", "json"): 3232, ("https1", "100k"): 3296,
    ("h2", "204"): 3304, ("h2", "json"): 3292, ("h2", "100k"): 3340}
OLD_ONE_CERT_PRIVATE_DIRTY_KB = {"https1": 2388, "h2": 2464}
BOUNDS = {"instructions": 1.2, "cert_dir": 1.5, "resumed": 0.95, "private_dirty_kb": KIB}


def relay_set(nginx, n):
    """`n` relays on the one host of `nginx`, told apart by their paths."""
    return ["%s/r%04d" % (nginx.base_url(), i) for i in range(n)]


def host_relays(nginx):
    """One relay on each address of `nginx`: as many hosts as addresses."""
    return ["%s/r%04d" % (nginx.base_url(address=a), i) for i, a in enumerate(nginx.addresses)]


def cell_name(shape, transport):
    return "%s, %s" % (SHAPE_NAMES[shape], TRANSPORT_NAMES[transport])


class Matrix:
    def __init__(self, args, runner, certs, trust, machine):
        self.a = args
        self.runner = runner
        self.certs = certs
        self.trust = trust
        self.env_folder = dict(runner.env, SSL_CERT_DIR=trust["folder"])
        self.res = {"machine": machine, "trust": trust, "runs": [], "counted": [],
                    "new_connection": [], "opens": [], "idle_close": [], "keep_open": [],
                    "notes": [], "settings": {
                        "ns": args.matrix_ns, "callgrind_ns": args.matrix_callgrind_ns,
                        "repeat": args.matrix_repeat, "cert_dir_ns": args.cert_dir_ns,
                        "cert_dir_callgrind_ns": args.cert_dir_callgrind_ns,
                        "rounds": args.idle_close_rounds, "hosts": HOSTS}}

    def relay(self, transport, shape, **kw):
        return Nginx(self.runner.fresh_folder("nginx"), transport,
                     self.certs if transport != "http1" else None, shape=shape, **kw).start()

    # ---- one run

    def run(self, subject, nginx, relays, env=None, wrapper=(), rounds=1, between=None,
            on_round=None, traced_child=False, on_start=None):
        """Runs `subject` over `relays` for `rounds` cycles; stops `nginx`. Returns the
        per-round figures, the rusage and what nginx saw."""
        try:
            if subject == "node":
                got = self.runner.node_cycles(relays, set(range(1, rounds + 1)), wrapper=wrapper,
                                              env=env, on_cycle=on_round,
                                              traced_child=traced_child, on_start=on_start)
                snaps = [got["snapshots"][k] for k in range(1, rounds + 1)]
                # The node's counts are cumulative; the floor's are per round.
                prev = collections.Counter()
                for s in snaps:
                    c = collections.Counter(s["counts"])
                    s["round_counts"] = dict(c - prev)
                    prev = c
            else:
                got = self.runner.floor_rounds(relays, rounds, wrapper=wrapper, env=env,
                                               between=between, on_round=on_round,
                                               on_start=on_start)
                snaps = got["rounds"]
                for s in snaps:
                    s["round_counts"] = s["counts"]
        finally:
            seen = nginx.stop()
        if subject == "node":
            self.runner.learn_bodies(seen)
        n = len(relays)
        # The subject's own count decides: nginx does not log an HTTP/2 request whose
        # connection the client closed while nginx still waited for the unread body.
        void = any(s["round_counts"].get(k, 0) != n for s in snaps
                   for k in ("register", "heartbeat", "mailbox"))
        return {"rounds": snaps, "cpu_rusage": got["cpu_rusage"], "seen": seen, "void": void,
                "failures": got["failures"]}

    def row(self, kind, subject, transport, shape, n, got, **extra):
        seen = got["seen"]
        snap = got["rounds"][0]
        row = {"kind": kind, "subject": subject, "transport": transport, "shape": shape, "n": n,
               "exchanges": 3 * n * len(got["rounds"]), "void": got["void"],
               "connections": seen["connections"], "tls": seen["tls"],
               "requests": seen["requests"], "bytes_sent": seen["bytes_sent"],
               "statuses": seen["statuses"], "rounds": seen["rounds"],
               "retried": sum(s.get("retried", 0) for s in got["rounds"]),
               "failures": got["failures"]}
        if got["cpu_rusage"]:
            row["cpu_s"] = sum(got["cpu_rusage"])
        for key in ("private_dirty_kb", "vmrss_kb", "wall_s"):
            if key in snap:
                row[key] = snap[key]
        row.update(extra)
        return row

    def say(self, row, figure):
        print("  %s%-5s %-6s %-4s N=%-4d %s  %d conns%s" % (
            "VOID " if row["void"] else "", row["subject"], row["transport"], row["shape"],
            row["n"], figure, row["connections"],
            " (TLS %d full, %d resumed)" % (row["tls"]["full"], row["tls"]["resumed"])
            if row["transport"] != "http1" else ""), flush=True)

    # ---- the matrix, natively and counted

    def native_cells(self):
        lo_hi = self.a.matrix_ns
        for transport in TRANSPORTS:
            for shape in SHAPES:
                progress("matrix: %s" % cell_name(shape, transport))
                for n in lo_hi:
                    for _ in range(self.a.matrix_repeat):  # alternating: same machine state
                        for subject in SUBJECTS:
                            nginx = self.relay(transport, shape)
                            got = self.run(subject, nginx, relay_set(nginx, n))
                            row = self.row("native", subject, transport, shape, n, got)
                            self.res["runs"].append(row)
                            self.say(row, "%8.1f us/exchange" % (
                                row["cpu_s"] / row["exchanges"] * 1e6))
        # What the roots alone add to the node's memory: the old figures came with a
        # one-certificate CA file.
        n = max(lo_hi)
        for transport in ("https1", "h2"):
            nginx = self.relay(transport, "204")
            got = self.run("node", nginx, relay_set(nginx, n),
                           env=dict(self.runner.env, SSL_CERT_FILE=self.certs["ca"]))
            row = self.row("one-cert", "node", transport, "204", n, got)
            self.res["runs"].append(row)
            self.say(row, "%6d KiB Private_Dirty, one-certificate CA file" % row.get(
                "private_dirty_kb", 0))

    def counted(self, attempt):
        """A run under callgrind (`attempt(gate)`), once more if it lost an exchange. The
        first relay is the gate on the same nginx host: counting starts when the subject
        waits for its first answer, so that start-up and the loading of the roots (which
        under full instrumentation can outlast the 10 s connect limit on a busy machine)
        stay out, alike in every run."""
        def gated():
            gate = Gate()
            try:
                return attempt(gate)
            finally:
                gate.close()
        row = gated()
        if row["void"]:
            print("  void under callgrind (%s); once more" % "; ".join(row["failures"][:2]),
                  flush=True)
            self.res["notes"].append("%s %s %s N=%d under callgrind lost an exchange (%s) and "
                                     "was run again" % (row["subject"], row["transport"],
                                                        row["shape"], row["n"],
                                                        "; ".join(row["failures"][:2])))
            row = gated()
        return row

    def counted_cells(self):
        for transport in TRANSPORTS:
            for shape in SHAPES:
                progress("matrix, callgrind: %s" % cell_name(shape, transport))
                for n in self.a.matrix_callgrind_ns:
                    for subject in SUBJECTS:
                        # Two cycles, a dump after each: the second is a long-running
                        # node's steady state; the first also pays, once per relay, for
                        # what the node then keeps (its URLs checked and placed).
                        def attempt(gate, subject=subject, n=n):
                            data = os.path.join(self.runner.fresh_folder("callgrind"), "out")
                            nginx = self.relay(transport, shape, gate=gate.port)
                            got = self.run(subject, nginx,
                                           [nginx.base_url() + "/gate"] + relay_set(nginx, n),
                                           wrapper=callgrind_wrapper(data, at_start=False),
                                           rounds=2, on_round=lambda k, pid: callgrind_dump(pid),
                                           on_start=gate.instrument)
                            return self.row("counted", subject, transport, shape, n, got,
                                            exchanges=3 * (n + 1),
                                            instructions=callgrind_total(data + ".2"),
                                            first_cycle_instructions=callgrind_total(
                                                data + ".1"))
                        row = self.counted(attempt)
                        self.res["counted"].append(row)
                        self.say(row, "%14s instructions" % "{:,}".format(row["instructions"]))

    # ---- SSL_CERT_DIR

    def new_connection_cost(self):
        """CPU per new TLS connection, without and with SSL_CERT_DIR: a server that closes
        every connection after its answer and resumes no session, so that every request is a
        new connection with a full handshake; the difference of two relay counts over the
        difference of their connections."""
        progress("new TLS connections, without and with SSL_CERT_DIR")
        for n in self.a.cert_dir_ns:
            for _ in range(self.a.matrix_repeat):
                for folder in (False, True):
                    for subject in SUBJECTS:
                        nginx = self.relay("https1", "204", keepalive="0", resumption=False)
                        got = self.run(subject, nginx, relay_set(nginx, n),
                                       env=self.env_folder if folder else None)
                        row = self.row("new-connection", subject, "https1", "204", n, got,
                                       cert_dir=folder)
                        self.res["new_connection"].append(row)
                        self.say(row, "%8.2f ms/connection%s" % (
                            row["cpu_s"] / max(row["connections"], 1) * 1e3,
                            ", SSL_CERT_DIR" if folder else ""))

    def new_connection_counted(self):
        """Instructions per new TLS connection, without and with SSL_CERT_DIR: the server of
        new_connection_cost, under callgrind, the difference of two small relay counts. The
        floor only without SSL_CERT_DIR: with it, libcurl alone reads every root again for
        every connection, a minute under valgrind that the CPU figure already shows."""
        progress("new TLS connections under callgrind, without and with SSL_CERT_DIR")
        for folder in (False, True):
            for subject in ("node",) if folder else SUBJECTS:
                for n in self.a.cert_dir_callgrind_ns:
                    def attempt(gate, folder=folder, subject=subject, n=n):
                        data = os.path.join(self.runner.fresh_folder("callgrind"), "out")
                        nginx = self.relay("https1", "204", keepalive="0", resumption=False,
                                           gate=gate.port)
                        got = self.run(subject, nginx,
                                       [nginx.base_url() + "/gate"] + relay_set(nginx, n),
                                       env=self.env_folder if folder else None,
                                       wrapper=callgrind_wrapper(data, at_start=False),
                                       on_start=gate.instrument)
                        return self.row("new-connection-counted", subject, "https1", "204", n,
                                        got, cert_dir=folder,
                                        instructions=callgrind_total(data))
                    row = self.counted(attempt)
                    self.res["new_connection"].append(row)
                    self.say(row, "%14s instructions%s" % (
                        "{:,}".format(row["instructions"]), ", SSL_CERT_DIR" if folder else ""))

    def roots_opens(self, n=5):
        """How often each subject opens the bundle and the files of the hashed folder in one
        process that makes 3n new TLS connections, without and with SSL_CERT_DIR."""
        progress("opens of the roots (strace)")
        bundle, folder = self.trust["bundle"], self.trust["folder"]
        opened = re.compile(r'openat\([^"]*"([^"]+)".*\) = \d+$')
        for cert_dir in (False, True):
            for subject in SUBJECTS:
                trace = os.path.join(self.runner.fresh_folder("strace"), "openat.txt")
                nginx = self.relay("https1", "204", keepalive="0", resumption=False)
                got = self.run(subject, nginx, relay_set(nginx, n),
                               env=self.env_folder if cert_dir else None,
                               wrapper=[STRACE, "-f", "-qq", "-e", "trace=openat", "-o", trace],
                               traced_child=subject == "node")
                paths = collections.Counter()
                with open(trace) as f:
                    for line in f:
                        m = opened.search(line.rstrip())
                        if m:
                            paths[m.group(1)] += 1
                in_folder = {p: c for p, c in paths.items() if p.startswith(folder + "/")}
                row = self.row("opens", subject, "https1", "204", n, got, cert_dir=cert_dir,
                               bundle_opens=paths[bundle],
                               folder_files=len(in_folder),
                               folder_opens=sum(in_folder.values()),
                               folder_most=max(in_folder.values(), default=0))
                self.res["opens"].append(row)
                self.say(row, "bundle opened %d times, %d opens of %d folder files%s" % (
                    row["bundle_opens"], row["folder_opens"], row["folder_files"],
                    ", SSL_CERT_DIR" if cert_dir else ""))

    # ---- servers that close idle connections; servers that keep them

    def idle_close(self, transports=("https1", "h2"), counted=False):
        """Distinct hosts behind servers that close idle connections after 5 s, 200 + JSON:
        the node for real cycles 15 s apart, the floor for rounds started once nginx has
        closed its connections. Natively: 100 hosts, CPU per round from the threads'
        schedstat. `counted`: instructions per round (a callgrind dump at the end of each)
        over fewer hosts, so that a round under valgrind stays well inside the 5 s (still
        more than the 5 TLS sessions libcurl keeps by default)."""
        rounds = self.a.idle_close_rounds
        hosts = self.a.idle_close_callgrind_hosts if counted else HOSTS
        for transport in transports:
            for subject in SUBJECTS:
                progress("idle close, %d hosts, %s, %s%s: %d rounds" % (
                    hosts, TRANSPORT_NAMES[transport], subject,
                    ", callgrind" if counted else "", rounds))
                def attempt(gate=None, subject=subject, transport=transport):
                    nginx = self.relay(transport, "json", addresses=host_addresses(hosts),
                                       keepalive=IDLE_TIMEOUT, gate=gate and gate.port)
                    relays = host_relays(nginx)
                    wrapper, on_round, on_start, data = (), None, None, None
                    if gate:
                        data = os.path.join(self.runner.fresh_folder("callgrind"), "out")
                        wrapper = callgrind_wrapper(data, at_start=False)
                        on_round = lambda k, pid: callgrind_dump(pid)  # noqa: E731
                        on_start = gate.instrument
                        relays = [nginx.base_url() + "/gate"] + relays

                    def between():
                        nginx.wait_idle_closed(time.monotonic() + 60)
                    got = self.run(subject, nginx, relays, wrapper=wrapper, rounds=rounds,
                                   between=between, on_round=on_round, on_start=on_start)
                    row = self.row("idle-close-counted" if gate else "idle-close", subject,
                                   transport, "json", hosts, got, relays=len(relays))
                    if gate:
                        row["round_instructions"] = [callgrind_total("%s.%d" % (data, k))
                                                     for k in range(1, rounds + 1)]
                    else:
                        cpu = [s["cpu_sched_s"] for s in got["rounds"]]
                        row["round_cpu_s"] = [b - a for a, b in zip([0.0] + cpu, cpu)]
                    return row
                row = self.counted(attempt) if counted else attempt()
                self.res["idle_close"].append(row)
                later = row["rounds"][1:]
                self.say(row, "later rounds: %d new connections, %d kept, TLS %d full, "
                              "%d resumed, %d sent again;" % (
                                  sum(r["new_connections"] for r in later),
                                  sum(r["kept_connections"] for r in later),
                                  sum(r["tls"]["full"] for r in later),
                                  sum(r["tls"]["resumed"] for r in later), row["retried"]))

    def keep_open(self, transports=("https1",), cycles=2):
        """100 hosts behind servers that keep idle connections (300 s): the node's
        connections over `cycles` real cycles."""
        for transport in transports:
            progress("kept connections, %d hosts, %s, node: %d cycles" % (
                HOSTS, TRANSPORT_NAMES[transport], cycles))
            nginx = self.relay(transport, "json", addresses=host_addresses(HOSTS))
            got = self.run("node", nginx, host_relays(nginx), rounds=cycles)
            row = self.row("keep-open", "node", transport, "json", HOSTS, got,
                           per_host_most=max(got["seen"]["connections_per_address"].values(),
                                             default=0))
            self.res["keep_open"].append(row)
            self.say(row, "%d cycles" % cycles)

    # ---- together

    def cpu_parts(self):
        """What takes CPU figures and much CPU; to run alone on the machine."""
        self.native_cells()
        self.new_connection_cost()
        self.roots_opens()

    def count_parts(self):
        """Instructions only (callgrind): may share the machine with waits."""
        self.counted_cells()
        self.idle_close(counted=True)
        self.new_connection_counted()

    def wait_parts(self):
        """Runs that mostly wait for real cycles and take little CPU: beside count_parts."""
        self.idle_close()
        self.keep_open()


# ---------------------------------------------------------------- figures


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def pick(rows, **match):
    return [r for r in rows if all(r.get(k) == v for k, v in match.items())]


def steady(rows, field, ns, **match):
    """The figure per exchange between the two relay counts: the difference of the medians
    at each count over the difference of their exchanges."""
    lo, hi = min(ns), max(ns)
    a = pick(rows, n=lo, **match)
    b = pick(rows, n=hi, **match)
    if not a or not b or any(r["void"] for r in a + b):
        return None
    return (median(r[field] for r in b) - median(r[field] for r in a)) / (
        b[0]["exchanges"] - a[0]["exchanges"])


def median_row(rows, **match):
    rows = sorted(pick(rows, **match), key=lambda r: r.get("cpu_s", 0))
    return rows[(len(rows) - 1) // 2] if rows else None


def cells(res):
    """Per cell of the matrix: steady instructions and CPU per exchange for node and floor,
    and the largest run's connections, handshakes and memory (its median run)."""
    s = res["settings"]
    out = {}
    for transport in TRANSPORTS:
        for shape in SHAPES:
            c = {}
            for subject in SUBJECTS:
                m = dict(subject=subject, transport=transport, shape=shape)
                top = median_row(res["runs"], kind="native", n=max(s["ns"]), **m)
                c[subject] = {
                    "instructions": steady(res["counted"], "instructions", s["callgrind_ns"],
                                           kind="counted", **m),
                    "first_cycle": steady(res["counted"], "first_cycle_instructions",
                                          s["callgrind_ns"], kind="counted", **m),
                    "cpu_us": (lambda v: v * 1e6 if v is not None else None)(
                        steady(res["runs"], "cpu_s", s["ns"], kind="native", **m)),
                    "top": top,
                    "void": any(r["void"] for r in pick(res["runs"], kind="native", **m) +
                                pick(res["counted"], **m))}
            out[(transport, shape)] = c
    return out


def ratio(a, b):
    return a / b if a is not None and b else None


def new_connection_cost(res):
    """Per new TLS connection, per subject and with or without SSL_CERT_DIR: CPU seconds
    (`cpu`) and instructions (`instructions`), each the difference of two relay counts over
    the difference of their connections."""
    out = {}
    for subject in SUBJECTS:
        for folder in (False, True):
            c = {}
            for key, kind, field, ns in (
                    ("cpu", "new-connection", "cpu_s", res["settings"]["cert_dir_ns"]),
                    ("instructions", "new-connection-counted", "instructions",
                     res["settings"]["cert_dir_callgrind_ns"])):
                rows = pick(res["new_connection"], kind=kind, subject=subject, cert_dir=folder)
                lo, hi = pick(rows, n=min(ns)), pick(rows, n=max(ns))
                c[key] = None
                if lo and hi and not any(r["void"] for r in lo + hi):
                    d_conn = (median(r["connections"] for r in hi) -
                              median(r["connections"] for r in lo))
                    d = median(r[field] for r in hi) - median(r[field] for r in lo)
                    c[key] = d / d_conn if d_conn else None
            out[(subject, folder)] = c
    return out


def last_round(row):
    """Instructions per exchange of a counted run's last round."""
    return row["round_instructions"][-1] / (3 * row["relays"])


def fmt(v, pattern="%.1f", none="–"):
    return none if v is None else pattern % v


def kilo(v):
    """Instructions in K or M."""
    if v is None:
        return "–"
    return "%.2f M" % (v / 1e6) if v >= 1e6 else "%.0f K" % (v / 1e3)


def tls_text(row):
    if not row or row["transport"] == "http1":
        return "–"
    return "%d / %d" % (row["tls"]["full"], row["tls"]["resumed"])


def verdict(ok):
    return "met" if ok else "**not met**"


def targets(res, table):
    out = []
    # Instructions per exchange, every cell.
    met, worst, missing = [], None, []
    for (transport, shape), c in table.items():
        q = ratio(c["node"]["instructions"], c["floor"]["instructions"])
        if q is None:
            missing.append(cell_name(shape, transport))
            continue
        if q <= BOUNDS["instructions"]:
            met.append(q)
        if worst is None or q > worst[0]:
            worst = (q, transport, shape)
    if worst:
        q, transport, shape = worst
        c = table[(transport, shape)]
        text = "%d of %d cells within 1.2 x; worst %s: %s vs %s per exchange (%.2f x)" % (
            len(met), len(table), cell_name(shape, transport), kilo(c["node"]["instructions"]),
            kilo(c["floor"]["instructions"]), q)
        if missing:
            text += "; no figure for " + ", ".join(missing)
        out.append(("Instructions per exchange, node <= 1.2 x the floor, every cell of the "
                    "matrix (callgrind, N = %s)" % " to ".join(
                        str(n) for n in res["settings"]["callgrind_ns"]),
                    text, len(met) == len(table)))
    # One connection per relay host per cycle for answers of at most 64 KiB.
    small = [s for s in SHAPES if s != "100k"]
    runs = [r for r in res["runs"] if r["kind"] == "native" and r["subject"] == "node"
            and r["shape"] in small]
    bad = [r for r in runs if r["connections"] != 1]
    parts = ["matrix (one host, server keeps connections, %d runs): %s" % (
        len(runs), "1 connection each" if not bad else "%d runs with more, up to %d (%s)" % (
            len(bad), max(r["connections"] for r in bad),
            ", ".join(sorted({"%s %s" % (SHAPE_NAMES[r["shape"]],
                                         TRANSPORT_NAMES[r["transport"]]) for r in bad}))))]
    ok = not bad and bool(runs)
    for r in res["keep_open"]:
        good = r["connections"] == HOSTS and r["per_host_most"] == 1
        ok = ok and good
        parts.append("%d hosts kept open, %s, %d cycles: %d connections" % (
            HOSTS, TRANSPORT_NAMES[r["transport"]], len(r["rounds"]), r["connections"]))
    for r in (x for x in res["idle_close"] if x["subject"] == "node"):
        per_round = [x["new_connections"] + x["kept_connections"] for x in r["rounds"]]
        good = all(v == r["n"] for v in per_round)
        ok = ok and good
        parts.append("%d hosts closing idle ones, %s%s: %s per cycle" % (
            r["n"], TRANSPORT_NAMES[r["transport"]],
            " (callgrind)" if r["kind"].endswith("counted") else "",
            ", ".join(str(v) for v in per_round)))
    out.append(("One connection per relay host per cycle, every answer of at most 64 KiB",
                "; ".join(parts), ok))
    # SSL_CERT_DIR.
    cost = new_connection_cost(res)
    a, b = cost.get(("node", False)), cost.get(("node", True))
    if a and b and a["instructions"] and b["instructions"]:
        q = b["instructions"] / a["instructions"]
        text = "%s vs %s instructions per connection: %.1f x" % (
            kilo(b["instructions"]), kilo(a["instructions"]), q)
        if a["cpu"] and b["cpu"]:
            text += "; CPU %.2f ms vs %.2f ms: %.1f x" % (b["cpu"] * 1e3, a["cpu"] * 1e3,
                                                         b["cpu"] / a["cpu"])
        out.append(("With SSL_CERT_DIR set, a new TLS connection <= 1.5 x one without it "
                    "(node, callgrind)", text, q <= BOUNDS["cert_dir"]))
    # The roots read once.
    node_opens = [r for r in res["opens"] if r["subject"] == "node"]
    if node_opens:
        parts, ok = [], True
        for r in node_opens:
            good = r["bundle_opens"] <= 1 and r["folder_most"] <= 1
            ok = ok and good and not r["void"]
            parts.append("%s: bundle opened %d times, folder files %d opens (%d files)" % (
                "with SSL_CERT_DIR" if r["cert_dir"] else "SSL_CERT_FILE only",
                r["bundle_opens"], r["folder_opens"], r["folder_files"]))
        out.append(("The roots opened and parsed once per process (node, %d new TLS "
                    "connections, strace)" % node_opens[0]["connections"],
                    "; ".join(parts), ok))
    # Resumption after the first cycle.
    rows = [r for r in res["idle_close"] if r["subject"] == "node"]
    if rows:
        parts, ok = [], True
        for r in rows:
            later = r["rounds"][1:]
            full = sum(x["tls"]["full"] for x in later)
            resumed = sum(x["tls"]["resumed"] for x in later)
            share = resumed / (full + resumed) if full + resumed else 0.0
            ok = ok and share >= BOUNDS["resumed"] and not r["void"]
            parts.append("%s%s: %d of %d resumed (%.0f %%)" % (
                TRANSPORT_NAMES[r["transport"]],
                " (callgrind)" if r["kind"].endswith("counted") else "",
                resumed, full + resumed, share * 100))
        out.append(("Servers closing idle connections (%s), %d hosts: >= 95 %% of "
                    "handshakes after the first cycle resumed (node; under callgrind %s "
                    "hosts)" % (IDLE_TIMEOUT, HOSTS, ", ".join(sorted({
                        str(r["n"]) for r in rows if r["kind"].endswith("counted")}))),
                    "; ".join(parts), ok))
    # Memory at 1000 relays on one host.
    n = max(res["settings"]["ns"])
    parts, ok = [], True
    for transport in TRANSPORTS:
        for shape in SHAPES:
            top = table[(transport, shape)]["node"]["top"]
            if not top or "private_dirty_kb" not in top:
                continue
            d = top["private_dirty_kb"] - OLD_PRIVATE_DIRTY_KB[(transport, shape)]
            ok = ok and d <= BOUNDS["private_dirty_kb"]
            parts.append("%s %s %d (%+d)" % (SHAPE_NAMES[shape], TRANSPORT_NAMES[transport],
                                             top["private_dirty_kb"], d))
    refs = []
    for r in res["runs"]:
        if r["kind"] == "one-cert" and "private_dirty_kb" in r:
            d = r["private_dirty_kb"] - OLD_ONE_CERT_PRIVATE_DIRTY_KB[r["transport"]]
            ok = ok and d <= BOUNDS["private_dirty_kb"]
            refs.append("%s %d (%+d)" % (TRANSPORT_NAMES[r["transport"]], r["private_dirty_kb"], d))
    if parts:
        out.append(("Node Private_Dirty at %d relays (one host) within 1 MiB of the node "
                    "before these changes, cell by cell, the same roots trusted (5355e1e)" % n,
                    "KiB: " + ", ".join(parts) + (
                        "; with a one-certificate CA file instead of the roots, 204: %s" %
                        ", ".join(refs) if refs else ""), ok))
    return out


def report(res):
    table = cells(res)
    s = res["settings"]
    t = res["trust"]
    L = []
    L.append("## The answer matrix")
    L.append("")
    L.append("One cycle of N relays (distinct paths on one nginx host that keeps connections "
             "open): N register POSTs, N heartbeat POSTs, N mailbox GETs, every one answered "
             "alike: 204; 200 with a %d-byte JSON body (application/json); 200 with a %d KiB "
             "body. Over plain HTTP/1.1, HTTPS with HTTP/1.1 only (nginx without http2) and "
             "HTTPS with HTTP/2. The trusted roots are the system's %d with the test CA added "
             "(SSL_CERT_FILE = that bundle, no SSL_CERT_DIR). The floor reads every answer "
             "to its end and keeps its connection. Instructions: callgrind, the second cycle "
             "of two (a long-running node's steady state; the first, counted from the moment "
             "the subject waits for its first answer, also pays once per relay for checking "
             "and placing its URLs, and is shown below), the difference between N = %d and "
             "N = %d over the difference of exchanges. CPU: rusage, the same difference "
             "between N = %d and N = %d, medians "
             "of %d runs. Connections, TLS handshakes (full / resumed, per connection) and "
             "Private_Dirty (KiB, at the end of the cycle): the median run at N = %d." % (
                 len(JSON_ANSWER), 100, t["system_roots"], min(s["callgrind_ns"]),
                 max(s["callgrind_ns"]), min(s["ns"]), max(s["ns"]), s["repeat"],
                 max(s["ns"])))
    L.append("")
    L.append("| answer | transport | node instr/exch | floor instr/exch | node / floor | "
             "node CPU µs/exch | floor CPU µs/exch | node / floor | node conns | floor conns "
             "| node TLS full / resumed | floor TLS | node Private_Dirty |")
    L.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for transport in TRANSPORTS:
        for shape in SHAPES:
            c = table[(transport, shape)]
            nd, fl = c["node"], c["floor"]
            L.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                SHAPE_NAMES[shape] + (" **VOID**" if nd["void"] or fl["void"] else ""),
                TRANSPORT_NAMES[transport], kilo(nd["instructions"]),
                kilo(fl["instructions"]),
                fmt(ratio(nd["instructions"], fl["instructions"]), "%.2f"),
                fmt(nd["cpu_us"]), fmt(fl["cpu_us"]),
                fmt(ratio(nd["cpu_us"], fl["cpu_us"]), "%.2f"),
                fmt(nd["top"] and nd["top"]["connections"], "%d"),
                fmt(fl["top"] and fl["top"]["connections"], "%d"),
                tls_text(nd["top"]), tls_text(fl["top"]),
                fmt(nd["top"] and nd["top"].get("private_dirty_kb"), "%d")))
    L.append("")
    L.append("The first cycle, instructions per exchange (the node checks and places each "
             "endpoint URL at its first use and keeps the result):")
    L.append("")
    L.append("| answer | transport | node, first cycle | floor, first cycle | node / floor |")
    L.append("|---|---|---:|---:|---:|")
    for transport in TRANSPORTS:
        for shape in SHAPES:
            nd, fl = table[(transport, shape)]["node"], table[(transport, shape)]["floor"]
            L.append("| %s | %s | %s | %s | %s |" % (
                SHAPE_NAMES[shape], TRANSPORT_NAMES[transport], kilo(nd["first_cycle"]),
                kilo(fl["first_cycle"]), fmt(ratio(nd["first_cycle"], fl["first_cycle"]),
                                             "%.2f")))
    L.append("")
    refs = [r for r in res["runs"] if r["kind"] == "one-cert"]
    if refs:
        L.append("The same node at N = %d with 204 answers and a one-certificate CA file "
                 "(as the older figures were taken): Private_Dirty %s KiB." % (
                     max(s["ns"]), ", ".join("%s %d" % (TRANSPORT_NAMES[r["transport"]],
                                                        r.get("private_dirty_kb", 0))
                                             for r in refs)))
        L.append("")

    cost = new_connection_cost(res)
    if res["new_connection"]:
        L.append("### SSL_CERT_DIR set")
        L.append("")
        L.append("A new TLS connection with the roots as a bundle only, and with SSL_CERT_DIR "
                 "also set (a hashed folder of the same %d certificates): HTTPS HTTP/1.1 only, "
                 "204, a server that closes each connection after its answer and resumes no "
                 "session (a full handshake per request). Instructions: callgrind, counted "
                 "from the first answer, between N = %d and N = %d relays over the difference "
                 "of connections. CPU: rusage, between N = %d and N = %d, medians of %d runs." % (
                     t["roots"], min(s["cert_dir_callgrind_ns"]),
                     max(s["cert_dir_callgrind_ns"]), min(s["cert_dir_ns"]),
                     max(s["cert_dir_ns"]), s["repeat"]))
        L.append("")
        L.append("| subject | instructions per new connection, bundle only | with SSL_CERT_DIR | "
                 "ratio | CPU ms per new connection, bundle only | with SSL_CERT_DIR | ratio |")
        L.append("|---|---:|---:|---:|---:|---:|---:|")
        for subject in SUBJECTS:
            a, b = cost.get((subject, False)) or {}, cost.get((subject, True)) or {}
            ia, ib = a.get("instructions"), b.get("instructions")
            ca, cb = a.get("cpu"), b.get("cpu")
            L.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                "tavrinnode" if subject == "node" else "floor", kilo(ia), kilo(ib),
                fmt(ratio(ib, ia), "%.1f"), fmt(ca and ca * 1e3, "%.2f"),
                fmt(cb and cb * 1e3, "%.2f"), fmt(ratio(cb, ca), "%.1f")))
        L.append("")
    if res["opens"]:
        L.append("Opens of the roots in one process (strace -f -e trace=openat), %d relays, "
                 "%d new TLS connections:" % (res["opens"][0]["n"],
                                              res["opens"][0]["connections"]))
        L.append("")
        L.append("| subject | environment | bundle opened | folder: opens | files opened | "
                 "most opens of one file |")
        L.append("|---|---|---:|---:|---:|---:|")
        for r in res["opens"]:
            L.append("| %s | %s | %d | %d | %d | %d |" % (
                "tavrinnode" if r["subject"] == "node" else "floor",
                "SSL_CERT_FILE + SSL_CERT_DIR" if r["cert_dir"] else "SSL_CERT_FILE",
                r["bundle_opens"], r["folder_opens"], r["folder_files"], r["folder_most"]))
        L.append("")

    if res["idle_close"]:
        cg_hosts = [r["n"] for r in res["idle_close"] if r["kind"] == "idle-close-counted"]
        L.append("### Servers that close idle connections after %s, %d hosts" % (
            IDLE_TIMEOUT, HOSTS))
        L.append("")
        L.append("One relay on each of %d addresses (127.0.1.1 to 127.0.1.%d, one nginx "
                 "listening on all of them, one certificate naming them all), 200 + JSON, "
                 "`keepalive_timeout %s`. The node runs real cycles 15 s apart; the floor "
                 "starts each later round once nginx has closed its connections. Per round: "
                 "connections opened (and kept from the round before), TLS handshakes "
                 "full / resumed, requests the floor had to send again, CPU per exchange "
                 "(the threads' schedstat). Round 1 includes the start-up." % (
                     HOSTS, HOSTS, IDLE_TIMEOUT))
        if cg_hosts:
            L.append("Instructions per exchange come from a second run under callgrind (a dump "
                     "at the end of each round, counted from the first answer as in the "
                     "matrix, the gate relay on the first host) over %d hosts, the same "
                     "server: with 100 hosts a round under valgrind outlasts 5 s, and the "
                     "server's timeout would close connections in the middle of it; %d hosts "
                     "are still more than the 5 TLS sessions libcurl keeps by default. Under "
                     "valgrind the node's first cycle may end too late for its connections to "
                     "be closed before the second; the last round is the one compared." % (
                         cg_hosts[0], cg_hosts[0]))
        L.append("")
        L.append("| transport | subject | run | round | conns new (kept) | TLS full / resumed | "
                 "sent again | instr/exch | CPU µs/exch |")
        L.append("|---|---|---|---:|---:|---:|---:|---:|---:|")
        for transport in TRANSPORTS:
            for subject in SUBJECTS:
                for r in pick(res["idle_close"], subject=subject, transport=transport):
                    counted = r["kind"] == "idle-close-counted"
                    per = 3 * r["relays"]
                    for k, rd in enumerate(r["rounds"]):
                        instr = r["round_instructions"][k] / per if counted and k < len(
                            r["round_instructions"]) else None
                        cpu = r["round_cpu_s"][k] / per * 1e6 if not counted and k < len(
                            r["round_cpu_s"]) else None
                        L.append("| %s | %s | %s | %d | %d (%d) | %d / %d | %s | %s | %s |" % (
                            TRANSPORT_NAMES[transport],
                            "tavrinnode" if subject == "node" else "floor",
                            "%d hosts, %s" % (r["n"], "callgrind" if counted else "native"),
                            k + 1, rd["new_connections"], rd["kept_connections"],
                            rd["tls"]["full"], rd["tls"]["resumed"],
                            "–" if subject == "node" else (
                                "%d" % r["retried"] if k == 0 else ""),
                            kilo(instr), fmt(cpu)))
        L.append("")
        later = {}
        for transport in TRANSPORTS:
            c = {sub: pick(res["idle_close"], kind="idle-close-counted", subject=sub,
                           transport=transport) for sub in SUBJECTS}
            if c["node"] and c["floor"]:
                later[transport] = last_round(c["node"][0]), last_round(c["floor"][0])
        if later:
            L.append("The last round, over fresh connections, instructions per exchange, node "
                     "vs floor: " + "; ".join(
                         "%s %s vs %s (%.2f x)" % (TRANSPORT_NAMES[t_], kilo(a), kilo(b), a / b)
                         for t_, (a, b) in later.items()) + ".")
            L.append("")
    if res["keep_open"]:
        L.append("Servers that keep idle connections (300 s), %d hosts, 200 + JSON, the node "
                 "over real cycles: %s." % (HOSTS, "; ".join(
                     "%s: %d connections over %d cycles (per cycle new/kept: %s), at most %d "
                     "per host" % (TRANSPORT_NAMES[r["transport"]], r["connections"],
                                   len(r["rounds"]), ", ".join(
                                       "%d/%d" % (x["new_connections"], x["kept_connections"])
                                       for x in r["rounds"]), r["per_host_most"])
                     for r in res["keep_open"])))
        L.append("")

    L.append("### Targets")
    L.append("")
    L.append("| target | measured | verdict |")
    L.append("|---|---|---|")
    for name, measured, ok in targets(res, table):
        L.append("| %s | %s | %s |" % (name, measured, verdict(ok)))
    L.append("")
    for note in res["notes"]:
        L.append("Note: " + note)
    return "\n".join(L) + "\n"


def plot(res, folder):
    """matrix.dat and, with gnuplot, matrix.png: instructions per exchange and connections
    per cycle, node beside floor, for every cell and the idle-close rounds."""
    table = cells(res)
    dat = os.path.join(folder, "matrix.dat")
    short = {"http1": "HTTP/1.1", "https1": "HTTPS h1", "h2": "HTTPS h2"}
    rows = []
    for transport in TRANSPORTS:
        for shape in SHAPES:
            c = table[(transport, shape)]
            rows.append(("%s\\n%s" % (SHAPE_NAMES[shape].replace(" + ", "+"), short[transport]),
                         c["node"]["instructions"], c["floor"]["instructions"],
                         c["node"]["top"] and c["node"]["top"]["connections"],
                         c["floor"]["top"] and c["floor"]["top"]["connections"]))
    for transport in TRANSPORTS:
        c = {sub: pick(res["idle_close"], kind="idle-close-counted", subject=sub,
                       transport=transport) for sub in SUBJECTS}
        n = {sub: pick(res["idle_close"], kind="idle-close", subject=sub, transport=transport)
             for sub in SUBJECTS}
        if c["node"] and c["floor"]:
            conns = [n[sub][0]["rounds"][-1]["new_connections"] if n[sub] else None
                     for sub in SUBJECTS]
            rows.append(("idle close\\n%s, last round" % short[transport],
                         last_round(c["node"][0]), last_round(c["floor"][0]), *conns))
    with open(dat, "w") as f:
        f.write("# cell  node_instr_per_exchange  floor_instr  node_conns  floor_conns\n")
        for r in rows:
            f.write('"%s" %s\n' % (r[0], " ".join("NaN" if v is None else "%g" % v
                                                  for v in r[1:])))
    if not os.access(GNUPLOT, os.X_OK):
        res["notes"].append("gnuplot missing: no picture")
        return None
    png = os.path.join(folder, "matrix.png")
    script = """\
set terminal pngcairo size 1500,620 font 'DejaVu Sans,10'
set output '{png}'
set multiplot layout 1,2 title 'Answer matrix on a loopback nginx: tavrinnode beside the floor ({machine})'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set xtics rotate by -45 scale 0 font ',9'
set key top left
set ylabel 'instructions per exchange (callgrind, steady)'
set title 'Instructions per exchange'
plot 'matrix.dat' using 2:xtic(1) title 'tavrinnode' lc rgb '#1f5fbf', '' using 3 title 'floor' lc rgb '#2a9d3a'
set yrange [0.5:*]
set ylabel 'TCP connections in the cycle (N = {n} relays; idle close: {hosts} hosts)'
set title 'Connections per cycle'
plot 'matrix.dat' using 4:xtic(1) title 'tavrinnode' lc rgb '#1f5fbf', '' using 5 title 'floor' lc rgb '#2a9d3a'
unset multiplot
""".format(png=os.path.basename(png), n=max(res["settings"]["ns"]), hosts=HOSTS,
           machine="%d CPUs, %s" % (res["machine"]["nproc"], res["machine"]["cpu"]))
    with open(os.path.join(folder, "matrix.gnuplot"), "w") as f:
        f.write(script)
    run_quiet([GNUPLOT, "matrix.gnuplot"], cwd=folder)
    return png


def void(res):
    return any(r["void"] for key in ("runs", "counted", "new_connection", "opens", "idle_close",
                                     "keep_open") for r in res[key])


def check_rounds(res):
    """Notes a later round that did not start on fresh connections, or that opened more than
    one per host, so that its figures are not taken for what they are not."""
    for r in res["idle_close"]:
        name = "idle close, %s, %s%s" % (TRANSPORT_NAMES[r["transport"]], r["subject"],
                                         " (callgrind)" if "counted" in r["kind"] else "")
        if len(r["rounds"]) != len(r.get("round_instructions") or r.get("round_cpu_s")):
            res["notes"].append("%s: nginx's log shows %d rounds, not %d" % (
                name, len(r["rounds"]), len(r.get("round_instructions") or r["round_cpu_s"])))
        for k, rd in enumerate(r["rounds"][1:], start=2):
            if rd["kept_connections"]:
                res["notes"].append("%s: round %d reused %d connections of round %d" % (
                    name, k, rd["kept_connections"], k - 1))
        for k, rd in enumerate(r["rounds"], start=1):
            if rd["new_connections"] + rd["kept_connections"] > r["n"] and (
                    r["subject"] == "floor" or r["transport"] != "https1"):
                res["notes"].append("%s: round %d used %d connections for %d hosts" % (
                    name, k, rd["new_connections"] + rd["kept_connections"], r["n"]))


def check_void(res):
    """Notes every run that lost an exchange, with what the subject said."""
    for key in ("runs", "counted", "new_connection", "opens", "idle_close", "keep_open"):
        for r in res[key]:
            if r["void"]:
                res["notes"].append("VOID: %s %s %s %s N=%d: %s" % (
                    r["kind"], r["subject"], r["transport"], r["shape"], r["n"],
                    "; ".join(r["failures"][:3]) or "no failure line"))


def check_shapes(res):
    """The answers were the shapes they were meant to be."""
    expect = {"204": 0, "json": len(JSON_ANSWER), "100k": 100 * KIB}
    for r in res["runs"]:
        if r["kind"] != "native" or r["subject"] != "floor" or r["void"]:
            continue
        if r["bytes_sent"] != expect[r["shape"]] * r["requests"]:
            raise BenchError("%s: nginx sent %d body bytes for %d requests" % (
                cell_name(r["shape"], r["transport"]), r["bytes_sent"], r["requests"]))
