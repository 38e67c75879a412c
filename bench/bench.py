#!/usr/bin/env python3
"""Side-by-side benchmark of tavrinnode, the floor (bench_floor: the same requests through
one reused libcurl handle and nothing else) and the curl tool (one process per request),
against a real nginx on 127.0.0.1 that answers 204 to everything, over HTTP/1.1 and over
HTTPS with HTTP/2.

Every figure is read from the kernel: CPU from /proc/PID/stat and the exit rusage, memory
from /proc/PID/smaps_rollup, /proc/PID/smaps and /proc/PID/status, context switches from
/proc/PID/task/*/status, connections from nginx's access log ($connection). The end of a
cycle is seen in the node's log (or, with no relays, in its status file being written).

Python 3 standard library only. Writes results/latest.md, results/latest.json,
results/cpu_memory.dat and results/cpu_memory.png (with gnuplot) beside this file.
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

from harness import (CURL_TOOL, GNUPLOT, HERE, KIB, NGINX, ROOT, BenchError, Nginx, Runner,
                     context_switches, host_addresses, kb_fields, log_message,
                     make_certificates, make_trust, padded_body, progress, read_text, reap,
                     run_quiet, stop_and_reap)
import matrix

PROTOCOLS = ("http1", "h2")
PROTOCOL_NAMES = {"http1": "HTTP/1.1", "h2": "HTTPS+HTTP/2"}
SUBJECTS = ("node", "floor", "curl")
SUBJECT_NAMES = {"node": "tavrinnode", "floor": "floor", "curl": "curl tool"}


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
        self.trust = make_trust(self.work, self.certs["ca"])
        # Every subject gets this environment and nothing else: the machine's own
        # SSL_CERT_FILE, SSL_CERT_DIR and proxy settings must not leak in. The roots are
        # the machine's, with the test CA added, as a relay with a private CA is trusted.
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8",
                    "SSL_CERT_FILE": self.trust["bundle"]}
        self.runner = Runner(self.build, self.work, self.env)
        self.node, self.floor, self.key = self.runner.node, self.runner.floor, self.runner.key
        self.results = {"runs": [], "notes": []}

    def relay(self, protocol, ports=1):
        return Nginx(self.runner.fresh_folder("nginx"), protocol,
                     self.certs if protocol == "h2" else None, ports).start()

    @staticmethod
    def relay_set(nginx, n):
        return ["%s/r%04d" % (nginx.base_url(), i) for i in range(n)]

    # ---- the node

    def run_node(self, protocol, n):
        nginx = self.relay(protocol)
        try:
            relays = self.relay_set(nginx, n)
            got = self.runner.node_cycles(relays, {1}, with_kinds={1} if n == 1000 else ())
        finally:
            seen = nginx.stop()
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
            got = self.runner.floor_rounds(self.relay_set(nginx, n))
        finally:
            seen = nginx.stop()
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
            relays = self.relay_set(nginx, n)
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
            seen = nginx.stop()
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
            relays = [nginx.base_url(i) for i in range(3)]
            got = self.runner.node_cycles(relays, set(range(1, cycles + 1)),
                                          with_kinds={2, cycles})
        finally:
            seen = nginx.stop()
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
                got = lines.next(time.monotonic() + 10)
                if got is None:
                    break
                log.append(log_message(got[0]))
        finally:
            watch.close()
            if proc.returncode is None:
                stop_and_reap(proc, signal.SIGKILL)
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
            "print_key": [self.node, "-print-key", "-key", self.key],
            "empty": [os.path.join(self.build, "bench", "bench_empty")],
            "empty_linked": [os.path.join(self.build, "bench", "bench_empty_linked")],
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

    def callgrind(self, n=100, protocol="http1"):
        """Counts the instructions of the node and of the floor for one cycle of `n` relays
        under valgrind's callgrind, and writes each one's functions by own cost."""
        self.runner.identify()
        out = {}
        for subject in ("node", "floor"):
            data = os.path.join(self.work, "callgrind.%s" % subject)
            wrapper = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + data]
            nginx = self.relay(protocol)
            try:
                relays = self.relay_set(nginx, n)
                if subject == "node":
                    self.runner.node_cycles(relays, {1}, wrapper=wrapper)
                else:
                    proc = subprocess.Popen(
                        [*wrapper, self.floor, ",".join(relays),
                         str(self.runner.body_bytes["register"]),
                         str(self.runner.body_bytes["heartbeat"]), self.runner.node_id],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, env=self.env)
                    reap(proc)
            finally:
                seen = nginx.stop()
            self.runner.learn_bodies(seen)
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

    # ---- the whole run

    def run(self):
        a = self.args
        res = self.results
        res["machine"] = machine()
        res["command"] = "bench/bench.py --matrix" if a.matrix else "make bench"
        res["started"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        res["phases"] = {}
        phase_start = [time.monotonic()]

        def phase_done(name):
            now = time.monotonic()
            res["phases"][name] = now - phase_start[0]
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


def durations(res):
    return "%.0f s (%s)" % (res["duration_s"], ", ".join(
        "%s %.0f s" % kv for kv in res.get("phases", {}).items()))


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


# ---------------------------------------------------------------- report


def fmt(v, pattern="%.1f", none="–"):
    return none if v is None else pattern % v


def mib(kb):
    return None if kb is None else kb / KIB


def median_rows(runs):
    """One row per (protocol, N, subject): the run with the median CPU."""
    groups = collections.defaultdict(list)
    for r in runs:
        groups[(r["protocol"], r["n"], r["subject"])].append(r)
    out = {}
    for key, rows in groups.items():
        rows = sorted(rows, key=lambda r: r["us_per_exchange"])
        out[key] = dict(rows[(len(rows) - 1) // 2], repeats=len(rows))
    return out


def marginal(rows, protocol, subject, ns, field="cpu_rusage_s"):
    """CPU per exchange between the two largest N: start-up and first connection cancel."""
    if len(ns) < 2:
        return None
    lo, hi = rows.get((protocol, ns[-2], subject)), rows.get((protocol, ns[-1], subject))
    if not lo or not hi:
        return None
    return (hi[field] - lo[field]) / (hi["exchanges"] - lo["exchanges"]) * 1e6


def largest(rows, protocol, subject):
    """The median row of `subject` at the largest N it ran at, or None."""
    got = [r for (p, _, sub), r in rows.items() if p == protocol and sub == subject]
    return max(got, key=lambda r: r["n"]) if got else None


def paired_ratio(runs, protocol, n):
    """Median over the repeats of node CPU / floor CPU, each node run with the floor run
    that came right after it."""
    node, floor = ([r["us_per_exchange"] for r in runs
                    if r["subject"] == s and r["protocol"] == protocol and r["n"] == n]
                   for s in ("node", "floor"))
    return statistics.median(a / b for a, b in zip(node, floor))


def verdict(ok):
    return "met" if ok else "**not met**"


def report(res, ns):
    rows = median_rows(res["runs"])
    m = res["machine"]
    L = []
    L.append("# tavrinnode benchmark: results of one run")
    L.append("")
    L.append("Run %s with `%s` on: %d CPUs, %s; kernel %s; Debian %s; %d MiB RAM; "
             "libcurl %s; %s; %s." % (res["started"], res["command"], m["nproc"], m["cpu"],
                                       m["kernel"], m["debian"], m["memory_mib"], m["libcurl"],
                                       m["nginx"], m["curl_tool"]))
    L.append("")
    L.append("One cycle over N relay base URLs (distinct paths on one nginx host): N register "
             "POSTs, N heartbeat POSTs, N mailbox GETs. Body sizes: register %d bytes, "
             "heartbeat %d bytes (as nginx saw the node's)." % (
                 res["body_bytes"]["register"], res["body_bytes"]["heartbeat"]))
    L.append("CPU = user + system of the whole process (all threads), start-up included; "
             "`stat` from /proc/PID/stat at the end of the cycle (10 ms ticks), `rusage` from "
             "wait4 at exit (µs). For the curl tool: the sum over its 3N processes. Memory at "
             "the end of the cycle, in KiB; for the curl tool the largest peak RSS of one "
             "process. Node and floor: median of %d runs by CPU." % max(
                 r["repeats"] for r in rows.values()))
    L.append("")
    L.append("| protocol | N | subject | accepted (reg/hb/mail) | CPU µs/exchange rusage | "
             "stat | wall ms/cycle | VmRSS | Rss | Pss | Private_Dirty | peak RSS | "
             "TCP conns |")
    L.append("|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for protocol in PROTOCOLS:
        for n in ns:
            for subject in SUBJECTS:
                r = rows.get((protocol, n, subject))
                if not r:
                    continue
                acc = r["accepted"]
                L.append("| %s | %d | %s | %d/%d/%d%s | %s | %s | %s | %s | %s | %s | %s | %s "
                         "| %d |" % (
                             PROTOCOL_NAMES[protocol], n, SUBJECT_NAMES[subject],
                             acc["register"], acc["heartbeat"], acc["mailbox"],
                             " **VOID**" if r["void"] else "",
                             fmt(r["us_per_exchange"]), fmt(r["us_per_exchange_stat"], "%.0f"),
                             fmt(r["wall_s"] * 1e3 if r["wall_s"] is not None else None),
                             fmt(r["vmrss_kb"], "%d"), fmt(r["rss_kb"], "%d"),
                             fmt(r["pss_kb"], "%d"), fmt(r["private_dirty_kb"], "%d"),
                             fmt(r["vmhwm_kb"], "%d"), r["connections"]))
    L.append("")

    L.append("Steady cost per exchange (CPU difference between N = %s and N = %s over the "
             "extra exchanges; start-up and connection set-up cancel out), µs:" % (
                 ns[-2] if len(ns) > 1 else "?", ns[-1]))
    L.append("")
    L.append("| protocol | tavrinnode (user + system) | floor (user + system) | curl tool%s | "
             "node / floor |" % ("" if any(k[1:] == (ns[-1], "curl") for k in rows) else
                                 " (per exchange at its largest N: a process per request)"))
    L.append("|---|---:|---:|---:|---:|")
    for protocol in PROTOCOLS:
        mg = {s: marginal(rows, protocol, s, ns) for s in SUBJECTS}
        if mg["curl"] is None and largest(rows, protocol, "curl"):
            mg["curl"] = largest(rows, protocol, "curl")["us_per_exchange"]
        split = {s: "%s (%s + %s)" % (fmt(mg[s]), fmt(marginal(rows, protocol, s, ns,
                                                                "cpu_user_s")),
                                      fmt(marginal(rows, protocol, s, ns, "cpu_system_s")))
                 for s in ("node", "floor")}
        ratio = mg["node"] / mg["floor"] if mg["node"] and mg["floor"] else None
        L.append("| %s | %s | %s | %s | %s |" % (PROTOCOL_NAMES[protocol], split["node"],
                                                split["floor"], fmt(mg["curl"]),
                                                fmt(ratio, "%.2f")))
    L.append("")

    targets = []
    top = ns[-1]
    # (other subject, how many times the node's cost it may be at most, as text)
    bounds = (("floor", 1.5, "1.5 x the floor"), ("curl", 1 / 50, "1/50 of the curl tool"))
    for protocol in PROTOCOLS:
        node = rows.get((protocol, top, "node"))
        for other, factor, text in bounds:
            # The curl tool's cost per exchange is its process's, whatever N.
            them = rows.get((protocol, top, other)) if other == "floor" else largest(
                rows, protocol, other)
            if not node or not them:
                continue
            q = node["us_per_exchange"] / them["us_per_exchange"]
            measured = "%.1f vs %.1f µs: %s" % (node["us_per_exchange"], them["us_per_exchange"],
                                                 "%.2f x" % q if q >= 0.1 else "1/%.0f" % (1 / q))
            if other == "floor":
                # Each node run is followed by a floor run; the ratio within a pair shares the
                # moment's machine state (another process on the other core slows both).
                q = paired_ratio(res["runs"], protocol, top)
                measured += "; median of %d back-to-back pairs %.2f x" % (node["repeats"], q)
            targets.append(("CPU per exchange, node <= %s, %s, N = %d%s"
                            % (text, PROTOCOL_NAMES[protocol], top,
                               "" if them["n"] == top else " (curl tool: N = %d)" % them["n"]),
                            measured,
                            q <= factor and not node["void"] and not them["void"]))
    all_node_runs = [r for r in res["runs"] if r["subject"] == "node"]
    if all_node_runs:
        worst = max(r["connections"] for r in all_node_runs)
        targets.append(("One connection per relay host, every node run (%d runs, HTTP/1.1 "
                        "and HTTP/2)" % len(all_node_runs),
                        "at most %d connection(s) per run" % worst, worst == 1))
    for protocol in PROTOCOLS:
        per = [rows.get((protocol, n, "node")) for n in ns]
        if all(per) and len(per) >= 2:
            a, b = per[-2]["us_per_exchange"], per[-1]["us_per_exchange"]
            targets.append(("Cost per exchange flat in N, node, %s" % PROTOCOL_NAMES[protocol],
                            ", ".join("N=%d: %.1f" % (n, r["us_per_exchange"])
                                      for n, r in zip(ns, per)) + " µs",
                            b <= a * 1.10))
    g = res.get("growth")
    if g:
        s = g["snapshots"]
        c1, c2, cl = s["1"], s["2"], s[str(g["cycles"])]  # keys are text after JSON
        targets.append(("Private_Dirty <= 2.5 MiB with 3 HTTPS relays",
                        "%d KiB after cycle 2, %d KiB after cycle %d" % (
                            c2["private_dirty_kb"], cl["private_dirty_kb"], g["cycles"]),
                        max(c2["private_dirty_kb"], cl["private_dirty_kb"]) <= 2.5 * KIB
                        and not g["void"]))
        growth_kb = cl["vmrss_kb"] - c2["vmrss_kb"]
        targets.append(("No growth from cycle 2 to cycle %d (3 HTTPS relays; noise bound "
                        "64 KiB)" % g["cycles"],
                        "VmRSS %d -> %d KiB (%+d), Private_Dirty %d -> %d KiB (%+d)" % (
                            c2["vmrss_kb"], cl["vmrss_kb"], growth_kb,
                            c2["private_dirty_kb"], cl["private_dirty_kb"],
                            cl["private_dirty_kb"] - c2["private_dirty_kb"]),
                        growth_kb <= 64 and cl["private_dirty_kb"] - c2["private_dirty_kb"] <= 64))
        targets.append(("One connection per relay host for the whole growth run (%d cycles)"
                        % g["cycles"],
                        "%d connections for 3 hosts (%s)" % (
                            g["connections"], ", ".join(
                                "port %s: %d" % kv for kv in sorted(
                                    g["connections_per_port"].items()))),
                        g["connections"] == 3 and
                        all(v == 1 for v in g["connections_per_port"].values())))
        big = rows.get(("h2", top, "node"))
        if big:
            d = big["vmrss_kb"] - c1["vmrss_kb"]
            targets.append(("The %d-relay cycle within 1 MiB of the 3-relay one (HTTPS, cycle 1)"
                            % top,
                            "VmRSS %d vs %d KiB (%+d); Private_Dirty %d vs %d KiB" % (
                                big["vmrss_kb"], c1["vmrss_kb"], d, big["private_dirty_kb"],
                                c1["private_dirty_kb"]),
                            abs(d) <= KIB))
    idle = res.get("idle")
    if idle:
        targets.append(("Idle: at most 2 voluntary context switches per tick, all threads",
                        "%.2f per tick over %d ticks (%.1f s), %d thread(s); involuntary %.2f" % (
                            idle["voluntary_per_tick"], idle["ticks"], idle["seconds"],
                            idle["end"]["threads"], idle["involuntary_per_tick"]),
                        idle["voluntary_per_tick"] <= 2))
    L.append("## Targets")
    L.append("")
    L.append("| target | measured | verdict |")
    L.append("|---|---|---|")
    for name, measured, ok in targets:
        L.append("| %s | %s | %s |" % (name, measured, verdict(ok)))
    L.append("")

    if g:
        L.append("## Growth: 3 HTTPS relays (3 nginx ports, HTTP/2), %d cycles at the real "
                 "15 s period" % g["cycles"])
        L.append("")
        L.append("| after cycle | VmRSS | Rss | Pss | Private_Dirty | CPU s (stat) |")
        L.append("|---:|---:|---:|---:|---:|---:|")
        shown = sorted({1, 2, 3, 5, 10, 15, g["cycles"]} & {int(k) for k in g["snapshots"]})
        for k in shown:
            v = g["snapshots"][str(k)]
            L.append("| %d | %d | %d | %d | %d | %.2f |" % (k, v["vmrss_kb"], v["rss_kb"],
                                                           v["pss_kb"], v["private_dirty_kb"],
                                                           v["cpu_stat_s"]))
        L.append("")
        steps = []
        for k in range(2, g["cycles"] + 1):
            a, b = g["snapshots"][str(k - 1)], g["snapshots"][str(k)]
            if b["vmrss_kb"] != a["vmrss_kb"]:
                steps.append("cycle %d %+d" % (k, b["vmrss_kb"] - a["vmrss_kb"]))
        L.append("VmRSS read after every cycle; it changed at: %s (KiB)." % (
            ", ".join(steps) or "no cycle"))
        L.append("")
        L.append("Outcomes: %s; nginx saw %d requests (%s)." % (
            ", ".join("%s %d" % kv for kv in sorted(g["counts"].items())), g["requests"],
            ", ".join("%s %d" % kv for kv in sorted(g["protocols"].items()))))
        L.append("")

    kinds_sources = []
    if g:
        kinds_sources.append(("3 HTTPS relays, after cycle %d" % g["cycles"],
                              g["snapshots"][str(g["cycles"])]))
    for protocol in PROTOCOLS:
        r = rows.get((protocol, top, "node"))
        if r and r.get("by_kind"):
            kinds_sources.append(("%s, N = %d, after cycle 1" % (PROTOCOL_NAMES[protocol], top),
                                  r))
    if kinds_sources:
        L.append("## Where the node's memory is (KiB, from /proc/PID/smaps)")
        L.append("")
        L.append("| run | kind | Rss | Pss | Private_Dirty |")
        L.append("|---|---|---:|---:|---:|")
        for name, src in kinds_sources:
            bk = src.get("by_kind")
            if not bk:
                continue
            for kind in ("program", "shared libraries", "heap", "anonymous", "other"):
                v = bk["kinds"].get(kind)
                if v:
                    L.append("| %s | %s | %d | %d | %d |" % (
                        name, kind + (" (%d)" % bk["library_count"]
                                      if kind == "shared libraries" else ""),
                        v.get("Rss", 0), v.get("Pss", 0), v.get("Private_Dirty", 0)))
            L.append("| %s | largest libraries by Pss | %s | | |" % (
                name, ", ".join("%s %d" % (lib, c.get("Pss", 0))
                                for lib, c in bk["top_libraries"])))
        L.append("")

    st = res.get("startup")
    if st:
        L.append("## Start-up (median of %d runs)" % st["print_key"]["runs"])
        L.append("")
        L.append("| program | wall ms | CPU ms | user ms | system ms |")
        L.append("|---|---:|---:|---:|---:|")
        for key, name in (("print_key", "tavrinnode -print-key (load the key, report, exit)"),
                          ("empty_linked", "empty program linked to libcurl + libsodium"),
                          ("empty", "empty program, libc only")):
            v = st[key]
            L.append("| %s | %.2f | %.2f | %.2f | %.2f |" % (
                name, v["wall_ms"], v["cpu_ms"], v["user_ms"], v["system_ms"]))
        lib_ms = st["empty_linked"]["wall_ms"] - st["empty"]["wall_ms"]
        L.append("")
        ld = st["ld_statistics"]
        L.append("The dynamic libraries (%d objects by ldd) cost %.2f ms of wall time and %.2f ms "
                 "of CPU of the %.2f ms start-up (empty linked minus empty). Dynamic loader, "
                 "LD_DEBUG=statistics: %s." % (
                     st["libraries"], lib_ms,
                     st["empty_linked"]["cpu_ms"] - st["empty"]["cpu_ms"],
                     st["print_key"]["wall_ms"],
                     ", ".join("%s %d%s" % (k, v, " cycles" if "time" in k else "")
                               for k, v in ld.items()) or "not reported"))
        L.append("")
    if idle:
        L.append("## Idle")
        L.append("")
        L.append("Empty relay set (`-relay ,`), %d ticks seen as status file writes over %.1f s: "
                 "voluntary context switches %d -> %d, involuntary %d -> %d, threads %d -> %d; "
                 "stopped cleanly on SIGTERM: %s." % (
                     idle["ticks"], idle["seconds"], idle["start"]["voluntary"],
                     idle["end"]["voluntary"], idle["start"]["involuntary"],
                     idle["end"]["involuntary"], idle["start"]["threads"],
                     idle["end"]["threads"], "yes" if idle["stopped_cleanly"] else "no"))
        L.append("")
    for note in res["notes"]:
        L.append("Note: " + note)
    return "\n".join(L) + "\n"


def plot(res, ns, folder):
    """cpu_memory.dat and, with gnuplot, cpu_memory.png: CPU per exchange and peak memory
    against N for the three subjects and both protocols."""
    rows = median_rows(res["runs"])
    dat = os.path.join(folder, "cpu_memory.dat")
    series = []
    with open(dat, "w") as f:
        f.write("# N  cpu_us_per_exchange  peak_rss_mib  (median runs; blocks: subject/protocol)\n")
        for subject in SUBJECTS:
            for protocol in PROTOCOLS:
                pts = [rows.get((protocol, n, subject)) for n in ns]
                pts = [p for p in pts if p]
                if not pts:
                    continue
                f.write("# %s %s\n" % (SUBJECT_NAMES[subject], PROTOCOL_NAMES[protocol]))
                for p in pts:
                    f.write("%d %.3f %.3f\n" % (p["n"], p["us_per_exchange"],
                                                p["vmhwm_kb"] / KIB))
                f.write("\n\n")
                series.append((subject, protocol))
    if not os.access(GNUPLOT, os.X_OK):
        res["notes"].append("gnuplot missing: no picture")
        return None
    colours = {"node": "#1f5fbf", "floor": "#2a9d3a", "curl": "#c8321e"}
    plots = []
    for i, (subject, protocol) in enumerate(series):
        plots.append("'%s' index %d using 1:%%d with linespoints lw 2 pt 7 ps 1.2 dt %d "
                     "lc rgb '%s' title '%s, %s'" % (
                         os.path.basename(dat), i, 1 if protocol == "http1" else 2, colours[subject],
                         SUBJECT_NAMES[subject], PROTOCOL_NAMES[protocol]))
    png = os.path.join(folder, "cpu_memory.png")
    script = """\
set terminal pngcairo size 1400,560 font 'DejaVu Sans,11'
set output '{png}'
set multiplot layout 1,2 title 'One cycle of N relays on a loopback nginx: tavrinnode, the floor, the curl tool ({machine})'
set logscale x
set xrange [0.7:1500]
set xtics ({xtics})
set grid
set key bottom left
set logscale y
set xlabel 'N (relay base URLs; 3N exchanges)'
set ylabel 'CPU per exchange, µs (user+system, start-up included)'
set title 'CPU per exchange'
plot {cpu}
unset logscale y
set yrange [0:*]
set ylabel 'peak resident memory, MiB (one process)'
set title 'Memory'
set key bottom right
plot {mem}
unset multiplot
""".format(png=os.path.basename(png), xtics=", ".join(str(n) for n in ns),
           machine="%d CPUs, %s" % (res["machine"]["nproc"], res["machine"]["cpu"]),
           cpu=", ".join(p % 2 for p in plots), mem=", ".join(p % 3 for p in plots))
    with open(os.path.join(folder, "cpu_memory.gnuplot"), "w") as f:
        f.write(script)
    run_quiet([GNUPLOT, "cpu_memory.gnuplot"], cwd=folder)
    return png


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
    p.add_argument("--skip-matrix", action="store_true", help="leave the answer matrix out")
    p.add_argument("--matrix-ns", default="100,1000",
                   help="the two relay counts of the matrix's CPU runs")
    p.add_argument("--matrix-callgrind-ns", default="20,120",
                   help="the two relay counts of the matrix's callgrind runs")
    p.add_argument("--matrix-repeat", type=int, default=3,
                   help="runs of node and floor per point of the matrix")
    p.add_argument("--cert-dir-ns", default="5,20",
                   help="the two relay counts of the new-TLS-connection CPU runs")
    p.add_argument("--cert-dir-callgrind-ns", default="1,2",
                   help="the two relay counts of the new-TLS-connection callgrind runs")
    p.add_argument("--idle-close-rounds", type=int, default=3,
                   help="cycles (rounds of the floor) against servers closing idle connections")
    p.add_argument("--idle-close-callgrind-hosts", type=int, default=8,
                   help="hosts of the idle-close runs under callgrind")
    a = p.parse_args()
    a.ns = sorted(int(x) for x in a.ns.split(","))
    for name in ("matrix_ns", "matrix_callgrind_ns", "cert_dir_ns", "cert_dir_callgrind_ns"):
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
    mres = res.get("matrix")
    mtext = ""
    if mres:
        matrix.check_rounds(mres)
        matrix.check_void(mres)
        matrix.check_shapes(mres)
        with open(os.path.join(a.results, "matrix.json"), "w") as f:
            json.dump(mres, f, indent=1, sort_keys=True)
        mpng = matrix.plot(mres, a.results)
        mtext = matrix.report(mres)
        if mpng:
            mtext += "\n![The answer matrix](matrix.png)\n"
        with open(os.path.join(a.results, "matrix.md"), "w") as f:
            f.write("# tavrinnode benchmark: the answer matrix\n\nRun %s with `%s`: %s.\n\n"
                    % (res["started"], res["command"], durations(res)) + mtext)
    if a.matrix:
        print()
        print(mtext)
        print("duration: " + durations(res))
        return 1 if matrix.void(mres) else 0
    with open(os.path.join(a.results, "latest.json"), "w") as f:
        # The matrix's raw figures are in matrix.json.
        json.dump({k: v for k, v in res.items() if k != "matrix"}, f, indent=1, sort_keys=True)
    png = plot(res, a.ns, a.results)
    text = report(res, a.ns)
    if png:
        text += "\n![CPU per exchange and memory against N](cpu_memory.png)\n"
    text += "\n" + mtext
    text += "\nThe run took %s.\n" % durations(res)
    with open(os.path.join(a.results, "latest.md"), "w") as f:
        f.write(text)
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
