"""The answer matrix: the node beside the floor for answers of three shapes (204; 200 with a
JSON body of about 120 bytes; 200 with 100 KiB) over three transports (HTTP/1.1; HTTPS with
HTTP/1.1 only, as behind a TLS terminator; HTTPS with HTTP/2), and the variants real relays
bring: SSL_CERT_DIR set, and servers that close idle connections after 5 s, for 100 distinct
hosts.

Instructions are counted under callgrind and taken as the difference of two relay counts, so
that start-up cancels; CPU is the exit rusage (or, per round, the threads' schedstat);
connections and full or resumed TLS handshakes come from nginx's access log ($connection,
$ssl_session_reused); opens of the roots from strace.

Run by bench.py (`--matrix` runs nothing else), which records the figures in
results/matrix.json; report_matrix.py writes them up.
"""

import collections
import os
import re
import time

from harness import (JSON_ANSWER, KIB, SHAPE_NAMES, STRACE, TRANSPORT_NAMES, BenchError, Gate,
                     callgrind_dump, callgrind_total, callgrind_wrapper, host_addresses,
                     host_relays, progress, relay_set, start_relay, stop_relay)

SHAPES = ("204", "json", "100k")
TRANSPORTS = ("http1", "https1", "h2")
SUBJECTS = ("node", "floor")
HOSTS = 100  # distinct hosts of the idle-close variant
IDLE_TIMEOUT = "5s"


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
        return start_relay(self.runner.fresh_folder("nginx"), transport,
                           self.certs if transport != "http1" else None, shape=shape, **kw)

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
            seen = stop_relay(nginx)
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
                                           [nginx.url + "/gate"] + relay_set(nginx, n),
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
                                       [nginx.url + "/gate"] + relay_set(nginx, n),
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
                        relays = [nginx.url + "/gate"] + relays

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


# ---------------------------------------------------------------- checks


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
