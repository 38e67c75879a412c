#!/usr/bin/env python3
"""Side-by-side benchmark of tavrinnode, the floor (bench_floor: the same requests through
one reused libcurl handle and nothing else) and the curl tool (one process per request),
against a real nginx on 127.0.0.1 that answers 204 to everything, over HTTP/1.1 and over
HTTPS with HTTP/2.

Every figure is read from the kernel: CPU from /proc/PID/stat and the exit rusage, memory
from /proc/PID/smaps_rollup, /proc/PID/smaps and /proc/PID/status, context switches from
/proc/PID/task/*/status, connections from nginx's access log ($connection). The end of a
cycle is seen in the node's log (or, with no relays, in its status file being written).

Python 3 with `cryptography` (for the certificates). Records every figure in
results/latest.json beside this file (the matrix's in results/matrix.json); report.py then
writes results/latest.md, results/matrix.md and the pictures from them.
"""

import argparse
import collections
import ctypes
import datetime
import json
import os
import platform
import re
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from harness import (CURL_TOOL, HERE, KIB, PROTOCOL_NAMES, PROTOCOLS, ROOT, SUBJECT_NAMES,
                     BenchError, Runner, context_switches, host_addresses, kb_fields,
                     callgrind_total, callgrind_wrapper, make_certificates, make_trust,
                     next_line, padded_body, progress, read_text, reap, relay_set, run_quiet,
                     start_relay, stop_and_reap, stop_relay)
import matrix
import report
from support.nginx import NGINX
from support.node import command
from support.process import strip_time


# ---------------------------------------------------------------- events


class Inotify:
    """Files of one folder written in place (IN_CLOSE_WRITE) or renamed into place
    (IN_MOVED_TO, as the node replaces its status file), through libc (no module needed)."""

    IN_CLOSE_WRITE = 0x00000008
    IN_MOVED_TO = 0x00000080
    _EVENT = struct.Struct("iIII")

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise BenchError("inotify_init1: %s" % os.strerror(ctypes.get_errno()))
        if libc.inotify_add_watch(self.fd, os.fsencode(folder),
                                  self.IN_CLOSE_WRITE | self.IN_MOVED_TO) < 0:
            os.close(self.fd)
            raise BenchError("inotify_add_watch: %s" % os.strerror(ctypes.get_errno()))
        self.pending = collections.deque()

    def wait_written(self, name, deadline):
        """Returns when `name` in the folder has been written or renamed into place."""
        while True:
            while self.pending:
                if self.pending.popleft() == name:
                    return
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError("timed out waiting for %s to be written" % name)
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            data = os.read(self.fd, 1 << 16)
            pos = 0
            while pos + self._EVENT.size <= len(data):
                _, _, _, length = self._EVENT.unpack_from(data, pos)
                pos += self._EVENT.size
                self.pending.append(os.fsdecode(data[pos:pos + length].rstrip(b"\0")))
                pos += length

    def close(self):
        os.close(self.fd)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = tempfile.mkdtemp(prefix="tavrin-bench-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.certs = make_certificates(self.work, host_addresses(matrix.HOSTS))
        self.trust = make_trust(self.work, self.certs)
        # Every subject gets this environment and nothing else: the machine's own
        # SSL_CERT_FILE, SSL_CERT_DIR and proxy settings must not leak in. The roots are
        # the machine's, with the test CA added, as a relay with a private CA is trusted.
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8",
                    "SSL_CERT_FILE": self.trust["bundle"]}
        self.runner = Runner(self.build, self.work, self.env)
        self.node, self.floor, self.key = self.runner.node, self.runner.floor, self.runner.key
        self.results = {"runs": [], "notes": []}

    def relay(self, protocol, ports=1):
        return start_relay(self.runner.fresh_folder("nginx"), protocol,
                           self.certs if protocol == "h2" else None, ports)

    # ---- the node

    def run_node(self, protocol, n):
        nginx = self.relay(protocol)
        try:
            relays = relay_set(nginx, n)
            got = self.runner.node_cycles(relays, {1}, with_kinds={1} if n == 1000 else ())
        finally:
            seen = stop_relay(nginx)
        snap = got["snapshots"][1]
        self.runner.learn_bodies(seen)
        counts = got["counts"]
        row = self.row("node", protocol, n, counts.get("register", 0),
                       counts.get("heartbeat", 0), counts.get("mailbox", 0),
                       snap["cpu_stat_s"], got["cpu_rusage"], snap["wall_s"], snap, seen)
        row["failures"] = got["failures"]
        row["exit_status"] = got["exit_status"]
        row["by_kind"] = snap.get("by_kind")
        row["threads"] = snap["switches"]["threads"]
        return row

    # ---- the floor

    def run_floor(self, protocol, n):
        nginx = self.relay(protocol)
        try:
            got = self.runner.floor_rounds(relay_set(nginx, n))
        finally:
            seen = stop_relay(nginx)
        snap = got["rounds"][0]
        c = snap["counts"]
        return self.row("floor", protocol, n, c["register"], c["heartbeat"], c["mailbox"],
                        snap["cpu_stat_s"], got["cpu_rusage"], snap["wall_s"], snap, seen)

    # ---- the curl tool

    def run_curl(self, protocol, n):
        folder = self.runner.fresh_folder("curl")
        bodies = {}
        for label in ("register", "heartbeat"):
            bodies[label] = os.path.join(folder, label + ".json")
            with open(bodies[label], "w") as f:
                f.write(padded_body(self.runner.body_bytes[label]))
        nginx = self.relay(protocol)
        cpu = [0.0, 0.0]
        peak_kb = 0
        ok = collections.Counter()
        exit_codes = collections.Counter()

        def curl(url, body=None):
            nonlocal cpu, peak_kb
            args = [CURL_TOOL, "-q", "-s", "-o", "/dev/null", "-w", "%{http_code}"]
            if body:
                args += ["-H", "Content-Type: application/json", "--data-binary", "@" + body]
            proc = subprocess.Popen(args + [url], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, env=self.env)
            out = proc.stdout.read()
            proc.stdout.close()
            usage = reap(proc)
            cpu[0] += usage.ru_utime
            cpu[1] += usage.ru_stime
            peak_kb = max(peak_kb, usage.ru_maxrss)
            if proc.returncode != 0:
                exit_codes[proc.returncode] += 1
            # The script goes by the status code, as a scripter would: curl exits 92 when
            # nginx resets an HTTP/2 stream after a complete 204 to a POST.
            return out.startswith(b"2")

        try:
            relays = relay_set(nginx, n)
            start = time.monotonic()
            for base in relays:
                if curl(base + "/api/nodes/register", bodies["register"]):
                    ok["register"] += 1
                    if curl(base + "/api/nodes/heartbeat", bodies["heartbeat"]):
                        ok["heartbeat"] += 1
            for base in relays:
                if curl(base + "/mailbox?name=" + self.runner.node_id):
                    ok["mailbox"] += 1
            wall = time.monotonic() - start
        finally:
            seen = stop_relay(nginx)
        memory = {"vmhwm_kb": peak_kb}
        row = self.row("curl", protocol, n, ok["register"], ok["heartbeat"], ok["mailbox"],
                       None, cpu, wall, memory, seen)
        row["exit_codes"] = {str(k): v for k, v in exit_codes.items()}
        return row

    # ---- rows

    def row(self, subject, protocol, n, registered, beaten, polled, cpu_stat, cpu_rusage, wall,
            memory, seen):
        exchanges = 3 * n
        accepted = registered + beaten + polled
        row = {"subject": subject, "protocol": protocol, "n": n, "exchanges": exchanges,
               "accepted": {"register": registered, "heartbeat": beaten, "mailbox": polled},
               "void": accepted != exchanges or seen["requests"] != exchanges,
               "cpu_stat_s": cpu_stat, "cpu_rusage_s": sum(cpu_rusage),
               "cpu_user_s": cpu_rusage[0], "cpu_system_s": cpu_rusage[1], "wall_s": wall,
               "connections": seen["connections"], "nginx_requests": seen["requests"],
               "nginx_protocols": seen["protocols"]}
        for key in ("vmrss_kb", "vmhwm_kb", "rss_kb", "pss_kb", "private_dirty_kb"):
            row[key] = memory.get(key)
        row["us_per_exchange_stat"] = cpu_stat / exchanges * 1e6 if cpu_stat is not None else None
        row["us_per_exchange"] = sum(cpu_rusage) / exchanges * 1e6
        self.results["runs"].append(row)
        flag = "VOID " if row["void"] else ""
        print("  %s%-5s %-6s N=%-4d %8.1f us/exchange  %7.1f ms  %s conns" % (
            flag, subject, protocol, n, row["us_per_exchange"], wall * 1e3,
            row["connections"]), flush=True)
        return row

    # ---- growth, idle, start-up

    def growth(self):
        cycles = self.args.growth_cycles
        nginx = self.relay("h2", ports=3)
        try:
            relays = [nginx.url_for(nginx.hosts[0], i) for i in range(3)]
            got = self.runner.node_cycles(relays, set(range(1, cycles + 1)),
                                          with_kinds={2, cycles})
        finally:
            seen = stop_relay(nginx)
        out = {"relays": 3, "cycles": cycles, "snapshots": got["snapshots"],
               "counts": got["counts"], "failures": got["failures"],
               "connections": seen["connections"],
               "connections_per_port": seen["connections_per_port"],
               "requests": seen["requests"], "protocols": seen["protocols"]}
        out["void"] = (got["counts"].get("register", 0) != 3 * cycles
                       or got["counts"].get("heartbeat", 0) != 3 * cycles
                       or got["counts"].get("mailbox", 0) != 3 * cycles)
        return out

    def idle(self):
        ticks = self.args.idle_ticks
        folder = self.runner.fresh_folder("idle")
        watch = Inotify(folder)
        proc, lines = self.runner.start_node([], os.path.join(folder, "status.json"))
        try:
            deadline = time.monotonic() + 60 + 15 * (ticks + 2)
            watch.wait_written("status.json", deadline)  # the first cycle, at start
            first = context_switches(proc.pid)
            t0 = time.monotonic()
            for _ in range(ticks):
                watch.wait_written("status.json", deadline)
            last = context_switches(proc.pid)
            t1 = time.monotonic()
            stop_and_reap(proc)
            log = []
            while True:
                got = next_line(lines, time.monotonic() + 10)
                if got is None:
                    break
                log.append(strip_time(got[0]))
        finally:
            watch.close()
            if proc.returncode is None:
                stop_and_reap(proc, signal.SIGKILL)
        self.runner.check_secret([("the node's log", "\n".join(lines.lines))], folder)
        return {"ticks": ticks, "seconds": t1 - t0, "start": first, "end": last,
                "voluntary_per_tick": (last["voluntary"] - first["voluntary"]) / ticks,
                "involuntary_per_tick": (last["involuntary"] - first["involuntary"]) / ticks,
                "stopped_cleanly": proc.returncode == 0
                and log[-1:] == ["KELDRAN background validator node stopped"]}

    @staticmethod
    def timed_run(args, env):
        """Wall, user and system seconds of one run of `args` to its exit, and its stderr."""
        start = time.monotonic()
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env)
        err = proc.stderr.read()
        proc.stderr.close()
        usage = reap(proc)
        wall = time.monotonic() - start
        if proc.returncode != 0:
            raise BenchError("%s failed: %s" % (args[0], err.decode(errors="replace")))
        return (wall, usage.ru_utime, usage.ru_stime), err

    def startup(self, rounds=30):
        programs = {
            "print_key": command(self.node, "-print-key", "-key", self.key),
            "empty": command(os.path.join(self.build, "bench", "bench_empty")),
            "empty_linked": command(os.path.join(self.build, "bench", "bench_empty_linked")),
        }
        times = collections.defaultdict(list)
        for _ in range(rounds):  # interleaved, so that a slow moment hits all three alike
            for name, args in programs.items():
                times[name].append(self.timed_run(args, self.env)[0])
        out = {}
        for name, runs in times.items():
            out[name] = {"wall_ms": statistics.median(r[0] for r in runs) * 1e3,
                         "user_ms": statistics.median(r[1] for r in runs) * 1e3,
                         "system_ms": statistics.median(r[2] for r in runs) * 1e3,
                         "cpu_ms": statistics.median(r[1] + r[2] for r in runs) * 1e3,
                         "runs": rounds}
        _, err = self.timed_run(programs["print_key"], dict(self.env, LD_DEBUG="statistics"))
        self.runner.check_secret([("tavrinnode -print-key", err)])
        stats = {}
        for line in err.decode(errors="replace").splitlines():
            m = re.search(r"(total startup time in dynamic loader|time needed for relocation|"
                          r"time needed to load objects|number of relocations|"
                          r"number of relative relocations|final number of loaded objects"
                          r"|number of loaded objects):\s*(\d+)", line)
            if m:
                stats[m.group(1)] = int(m.group(2))
        out["ld_statistics"] = stats
        out["libraries"] = len([l for l in run_quiet(["ldd", self.node]).splitlines()
                                if "=>" in l or "ld-linux" in l])
        return out

    # ---- where the node's instructions go

    def one_cycle_under(self, wrapper, protocol, subject, n):
        """One cycle of the node, or one round of the floor, over `n` relays on a new nginx,
        with `wrapper` in front."""
        nginx = self.relay(protocol)
        try:
            relays = relay_set(nginx, n)
            if subject == "node":
                self.runner.node_cycles(relays, {1}, wrapper=wrapper)
            else:
                self.runner.floor_rounds(relays, 1, wrapper=wrapper)
        finally:
            self.runner.learn_bodies(stop_relay(nginx))

    def callgrind(self, n=100, protocol="http1"):
        """Counts the instructions of the node and of the floor for one cycle of `n` relays
        under valgrind's callgrind, and writes each one's functions by own cost."""
        self.runner.identify()
        out = {}
        for subject in ("node", "floor"):
            data = os.path.join(self.work, "callgrind.%s" % subject)
            self.one_cycle_under(callgrind_wrapper(data), protocol, subject, n)
            name = "callgrind-%s-n%d-%s.txt" % (subject, n, protocol)
            for inclusive in ("no", "yes"):
                text = run_quiet(["callgrind_annotate", "--inclusive=" + inclusive, data])
                text = "\n".join(text.splitlines()[:100]) + "\n"  # the totals and the top
                with open(os.path.join(self.args.results, name if inclusive == "no" else
                                       name.replace(".txt", "-inclusive.txt")), "w") as f:
                    f.write(text)
            m = re.search(r"^([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", text, re.M)
            out[subject] = int(m.group(1).replace(",", "")) if m else None
            print("%s: %s instructions for %d exchanges (%s)" % (
                SUBJECT_NAMES[subject], "{:,}".format(out[subject]) if out[subject] else "?",
                3 * n, name), flush=True)
        if out.get("node") and out.get("floor"):
            print("node / floor: %.2f" % (out["node"] / out["floor"]))
        return out

    def first_cycle(self, ns):
        """Instructions per exchange of a process's first cycle, where the node checks and
        places each endpoint URL at its first use, node and floor, under callgrind from
        start to end: (I(N) - I(N0)) / (3 (N - N0)) against the smallest N0 of `ns`, so
        that start-up and the first connection cancel."""
        self.runner.identify()
        out = {}
        for protocol in PROTOCOLS:
            for subject in ("node", "floor"):
                for n in ns:
                    progress("first cycle, %s, %s, N=%d" % (PROTOCOL_NAMES[protocol], subject, n))
                    data = os.path.join(self.work, "first-cycle.%s.%s.%d" % (protocol, subject, n))
                    self.one_cycle_under(callgrind_wrapper(data), protocol, subject, n)
                    out.setdefault(protocol, {}).setdefault(subject, {})[str(n)] = \
                        callgrind_total(data)
        return {"ns": list(ns), "instructions": out}

    # ---- the whole run

    def run(self):
        a = self.args
        res = self.results
        res["machine"] = machine()
        res["command"] = "bench/bench.py --matrix" if a.matrix else "make bench"
        res["started"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        res["phases"] = []  # (name, seconds), in order
        phase_start = [time.monotonic()]

        def phase_done(name):
            now = time.monotonic()
            res["phases"].append((name, now - phase_start[0]))
            phase_start[0] = now

        have_node = os.access(self.node, os.X_OK)
        if not have_node:
            res["notes"].append("no node binary at %s: node rows left out" % self.node)
            progress("no node binary at %s: node rows left out" % self.node)
        else:
            self.runner.identify()
        mx = None
        if have_node and not a.skip_matrix:
            mx = matrix.Matrix(a, self.runner, self.certs, self.trust, res["machine"])
            res["matrix"] = mx.res
        if a.matrix:
            if mx is None:
                raise BenchError("the matrix needs the node at %s" % self.node)
            mx.cpu_parts()
            phase_done("matrix, CPU figures")
            side_by_side([mx.wait_parts], mx.count_parts)
            phase_done("matrix, instruction counts and real cycles")
            return res
        if have_node:
            progress("start-up")
            res["startup"] = self.startup()
        for protocol in PROTOCOLS:
            for n in a.ns:
                progress("%s, N=%d" % (PROTOCOL_NAMES[protocol], n))
                # Node and floor alternate, so both see the same machine state.
                for _ in range(a.repeat):
                    if have_node:
                        self.run_node(protocol, n)
                    self.run_floor(protocol, n)
                if not a.skip_curl and n <= a.curl_max_n:
                    self.run_curl(protocol, n)
        res["body_bytes"] = dict(self.runner.body_bytes)
        phase_done("start-up and the 204 table")
        if mx:
            mx.cpu_parts()
            phase_done("matrix, CPU figures")
        if have_node:
            # No CPU figure is taken from here on but the light runs' own, so the long waits
            # share the machine, and so do the matrix's instruction counts, which the load
            # does not change.
            progress("growth (%d cycles, %d s) and idle (%d ticks) side by side%s" % (
                a.growth_cycles, 15 * (a.growth_cycles - 1), a.idle_ticks,
                ", with the matrix's instruction counts and real cycles" if mx else ""))
            out = {}
            side_by_side([lambda: out.update(idle=self.idle()),
                          lambda: out.update(growth=self.growth()),
                          *([mx.wait_parts] if mx else [])],
                         mx.count_parts if mx else None)
            res["idle"] = out["idle"]
            res["growth"] = out["growth"]
            phase_done("growth, idle and the matrix's instruction counts")
        return res

    def cleanup(self):
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)


def side_by_side(jobs, main=None):
    """Runs each of `jobs` on a thread of its own and `main` on this one; raises the first
    error once all have ended."""
    errors = []

    def guarded(job):
        try:
            job()
        except Exception as e:  # reported below, the other parts go on
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    try:
        if main:
            guarded(main)
    finally:
        for t in threads:
            t.join()
    if errors:
        raise errors[0]


# ---------------------------------------------------------------- the machine


def first_line(args):
    try:
        r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return r.stdout.decode(errors="replace").splitlines()[0].strip()
    except (OSError, IndexError):
        return "?"


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    try:
        debian = read_text("/etc/debian_version").strip()
    except OSError:
        debian = "?"
    mem = kb_fields(read_text("/proc/meminfo"), ("MemTotal",)).get("MemTotal", 0)
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "debian": debian, "memory_mib": mem // KIB,
            "libcurl": first_line(["pkg-config", "--modversion", "libcurl"]),
            "nginx": first_line([NGINX, "-v"]), "curl_tool": first_line([CURL_TOOL, "-V"]),
            "python": platform.python_version()}


def main():
    began = time.monotonic()
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                   help="the Release build folder (default: build-bench)")
    p.add_argument("--results", default=os.path.join(HERE, "results"))
    p.add_argument("--ns", default="1,100,1000", help="relay counts, comma-separated")
    p.add_argument("--repeat", type=int, default=5, help="runs of node and floor per point")
    p.add_argument("--growth-cycles", type=int, default=20)
    p.add_argument("--idle-ticks", type=int, default=4)
    p.add_argument("--skip-curl", action="store_true")
    p.add_argument("--curl-max-n", type=int, default=100,
                   help="the largest relay count for the curl tool: a process per request, so "
                        "its cost per exchange does not depend on N, and over HTTPS each one "
                        "reads the roots (3000 processes take 6 minutes)")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    p.add_argument("--callgrind", action="store_true",
                   help="only count instructions of node and floor (HTTP/1.1)")
    p.add_argument("--callgrind-n", type=int, default=100, help="relays for --callgrind")
    p.add_argument("--matrix", action="store_true",
                   help="run only the answer matrix and its variants (results/matrix.*)")
    p.add_argument("--first-cycle", action="store_true",
                   help="only count the first cycle's instructions per exchange, node and floor, "
                        "at the relay counts of --first-cycle-ns (results/first_cycle.*)")
    p.add_argument("--first-cycle-ns", default="1,100,1000",
                   help="relay counts of --first-cycle; the smallest is the baseline")
    p.add_argument("--skip-matrix", action="store_true", help="leave the answer matrix out")
    # The pairs of relay counts whose difference makes a figure per exchange or connection.
    pairs = (("matrix_ns", "100,1000", "the matrix's CPU runs"),
             ("matrix_callgrind_ns", "20,120", "the matrix's callgrind runs"),
             ("cert_dir_ns", "5,20", "the new-TLS-connection CPU runs"),
             ("cert_dir_callgrind_ns", "1,2", "the new-TLS-connection callgrind runs"))
    for name, default, what in pairs:
        p.add_argument("--" + name.replace("_", "-"), default=default,
                       help="the two relay counts of " + what)
    p.add_argument("--matrix-repeat", type=int, default=3,
                   help="runs of node and floor per point of the matrix")
    p.add_argument("--idle-close-rounds", type=int, default=3,
                   help="cycles (rounds of the floor) against servers closing idle connections")
    p.add_argument("--idle-close-callgrind-hosts", type=int, default=8,
                   help="hosts of the idle-close runs under callgrind")
    a = p.parse_args()
    a.ns = sorted(int(x) for x in a.ns.split(","))
    for name, _, _ in pairs:
        v = sorted(int(x) for x in getattr(a, name).split(","))
        if len(v) != 2 or v[0] == v[1]:
            p.error("--%s takes two different relay counts" % name.replace("_", "-"))
        setattr(a, name, v)
    if a.growth_cycles < 2:
        p.error("--growth-cycles must be at least 2")
    if a.idle_close_rounds < 2:
        p.error("--idle-close-rounds must be at least 2")
    if a.matrix and a.skip_matrix:
        p.error("--matrix and --skip-matrix exclude each other")
    os.makedirs(a.results, exist_ok=True)
    # A freshly linked binary's pages are dirty in the page cache until written back, and
    # smaps counts them as Private_Dirty of whoever maps them.
    os.sync()
    bench = Bench(a)
    if a.first_cycle:
        ns = sorted(int(x) for x in a.first_cycle_ns.split(","))
        try:
            res = bench.first_cycle(ns)
        finally:
            bench.cleanup()
        res["machine"] = machine()
        res["started"] = datetime.datetime.now(datetime.timezone.utc).strftime(
            "%Y-%m-%d %H:%M UTC")
        res["duration_s"] = time.monotonic() - began
        with open(os.path.join(a.results, "first_cycle.json"), "w") as f:
            json.dump(res, f, indent=1, sort_keys=True)
        print(report.write_first_cycle(a.results, res))
        return 0
    if a.callgrind:
        try:
            bench.callgrind(a.callgrind_n)
        finally:
            bench.cleanup()
        return 0
    try:
        res = bench.run()
    finally:
        bench.cleanup()
    res["duration_s"] = time.monotonic() - began
    res = json.loads(json.dumps(res))  # the reports read what is written, keys as text
    mres = res.pop("matrix", None)
    if mres:
        matrix.check_rounds(mres)
        matrix.check_void(mres)
        matrix.check_shapes(mres)
        mres["run"] = {k: res[k] for k in ("started", "command", "duration_s", "phases")}
        with open(os.path.join(a.results, "matrix.json"), "w") as f:
            json.dump(mres, f, indent=1, sort_keys=True)
    if a.matrix:
        print()
        print(report.write_matrix(a.results, mres))
        print("duration: " + report.durations(res))
        return 1 if matrix.void(mres) else 0
    with open(os.path.join(a.results, "latest.json"), "w") as f:
        json.dump(res, f, indent=1, sort_keys=True)  # the matrix's figures: matrix.json
    text = report.write_latest(a.results, res, mres)
    print()
    print(text)
    void = [r for r in res["runs"] if r["void"]]
    if void or res.get("growth", {}).get("void") or (mres and matrix.void(mres)):
        print("VOID figures: some exchanges were not accepted", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print("bench: %s" % e, file=sys.stderr)
        sys.exit(1)
