"""The soak: a node built with a short cycle period runs thousands of cycles against one
relay set holding a real peer and relays that misbehave in ordinary ways (see relay_set.py),
while another process reads its status file as fast as it can. It holds, and prints figures
for: memory and descriptors flat after warm-up, every status read whole, the accepting
relays accepted in every cycle, heartbeats verified, no unknown log line, a clean stop, and
the private key nowhere in the log or the run's files but the key file.

Usage: soak.py --node BUILD/cmd/tavrinnode/tavrinnode [--cycles N] [--valgrind] ...
Exits 1 with one line per violation; `make soak` runs it."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

# valgrind 3.19 does not know Landlock's calls: it warns and fails them with ENOSYS, and
# the node then runs without Landlock, as on a kernel that lacks it. Not a finding.
LANDLOCK_UNKNOWN = re.compile(r"^--\d+-- WARNING: unhandled \S+ syscall: 44[456]\n"
                              r"(?:--\d+-- (?!WARNING).*\n){0,4}", re.M)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from relay_set import ACCEPTED, HEARTBEAT, OUTBOUND, REGISTER, make_relay_set  # noqa: E402
from support.node import command, leaks, private_key  # noqa: E402
from support.process import LOG_TIME, LineReader, strip_time  # noqa: E402

CANCELLED = "request cancelled: the node is stopping"
STOP_LINE = "KELDRAN background validator node stopped"
POST_LINE = re.compile(r"^(register|heartbeat) (?:(accepted) for (\S+) via (\S+)|"
                       r"(rejected) for (\S+) on (\S+): (.*)|(outbound error) for (\S+): (.*))$")
MAILBOX_LINE = re.compile(r"^mailbox (?:poll via (\S+): (.*)|(outbound error) on (\S+): (.*))$")
# A connection lives at most this long in the node's cache; the ones that nothing breaks
# are made again this often, and no more.
CONNECTION_LIFETIME = 180


def duration_text(ms):
    """The node's own spelling of a period in its "Mode:" line."""
    if ms < 1000:
        return "%dms" % ms
    h, m, s, frac = ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000
    out = ("%dh" % h if h else "") + ("%dm" % m if h or m else "") + "%d" % s
    if frac:
        out += "." + ("%03d" % frac).rstrip("0")
    return out + "s"


def start_lines(node_id, key_path, relays, period_ms):
    """What the node logs before its first exchange, starting with a fresh key."""
    return [
        re.escape("Node identity: " + node_id),
        r"Public key:    [0-9a-f]{64}",
        re.escape("Key file:      " + key_path),
        re.escape("New identity created. This key file IS your node's identity."),
        re.escape("Back it up now. If it's lost, this node ID cannot be recovered,"),
        re.escape("and all uptime proven under %s is orphaned for good." % node_id),
        re.escape("Keep it private: anyone who has this file can act as this node."),
        re.escape("KELDRAN background validator node started: " + node_id),
        re.escape("Mode: outbound-only Ed25519 signed heartbeats every " +
                  duration_text(period_ms)),
        re.escape("Relay set: " + ", ".join(relays)),
        re.escape("Look this node up on the website's node lookup page with ID: " + node_id),
    ]


class Event:
    """One exchange as the log tells it."""

    def __init__(self, member, request, outcome, detail, node_id):
        self.member = member
        self.request = request
        self.outcome = outcome
        self.detail = detail
        self.node_id = node_id


class LogWatch:
    """Sorts each line of the node's standard error, as it comes, into the start lines, the
    cycles' exchanges and the stop line, and counts cycles as they complete (the mailbox
    poll of the set's last relay ends one). Anything else is unexpected."""

    def __init__(self, stream, members, target):
        self.members = members
        self.target = target
        self.posts = {}
        for m in members:
            self.posts[m.url + REGISTER] = (m, "register")
            self.posts[m.url + HEARTBEAT] = (m, "heartbeat")
        self.bases = {m.url: m for m in members}
        self.head = []
        self.cycles = []
        self.completed = 0
        self.first_exchange_at = None
        self.target_at = None
        self.stopped = False
        self.unexpected = []
        self.reader = LineReader(stream, on_line=self._take)
        self.lines = self.reader.lines

    def wait(self, timeout):
        """Waits until the target is reached or the log has ended; False when `timeout` ran
        out first."""
        self.reader.wait_for(lambda: self.target_at is not None, timeout)
        return self.target_at is not None or self.reader.eof

    def join(self, timeout):
        self.reader.join(timeout)

    def _take(self, line, when):
        if not LOG_TIME.match(line):
            self.unexpected.append(line)
            return
        message = strip_time(line)
        if self.stopped:
            self.unexpected.append(line)
            return
        if message == STOP_LINE:
            self.stopped = True
            return
        event = self._event(message)
        if event is None:
            if self.cycles:
                self.unexpected.append(line)
            else:
                self.head.append(message)
            return
        if event.member is self.members[0] and event.request == "register":
            self.cycles.append([])
            if self.first_exchange_at is None:
                self.first_exchange_at = when
        if not self.cycles:
            self.unexpected.append(line)
            return
        self.cycles[-1].append(event)
        if event.member is self.members[-1] and event.request == "mailbox":
            self.completed += 1
            if self.completed == self.target:
                self.target_at = when

    def _event(self, message):
        m = POST_LINE.match(message)
        if m:
            request = m.group(1)
            if m.group(2):
                outcome, node_id, url, detail = ACCEPTED, m.group(3), m.group(4), ""
            elif m.group(5):
                outcome, node_id, url = "rejected " + m.group(8), m.group(6), m.group(7)
                detail = ""
            else:
                outcome, node_id, url, detail = OUTBOUND, None, m.group(10), m.group(11)
            found = self.posts.get(url)
            if found is None or found[1] != request:
                return None
            return Event(found[0], request, outcome, detail, node_id)
        m = MAILBOX_LINE.match(message)
        if m:
            if m.group(1):
                url, outcome, detail = m.group(1), m.group(2), ""
            else:
                url, outcome, detail = m.group(4), OUTBOUND, m.group(5)
            member = self.bases.get(url)
            return None if member is None else Event(member, "mailbox", outcome, detail, None)
        return None


def read_kib(path, name):
    with open(path) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError("%s has no %s" % (path, name))


def socket_tables(pid):
    """In the node's network namespace: socket inode -> remote port of each TCP socket, and
    the inodes of the Unix sockets."""
    peers, unix = {}, set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    peers[cols[9]] = int(cols[2].rsplit(":", 1)[1], 16)
        except FileNotFoundError:
            pass
    with open("/proc/%d/net/unix" % pid) as f:
        next(f)
        for line in f:
            unix.add(line.split()[6])
    return peers, unix


class Sampler:
    """Samples the node's memory and descriptors every `every` seconds, with the number of
    cycles completed at that moment. The status file's folder holds the node's temporary
    file while it replaces the status: a descriptor there is the write under way."""

    def __init__(self, pid, watch, every, status_dir, ports):
        self.pid = pid
        self.watch = watch
        self.every = every
        self.status_dir = status_dir
        self.ports = ports  # remote port -> member name
        self.samples = []
        self.errors = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def take(self):
        pid = self.pid
        cycles = self.watch.completed
        rss = read_kib("/proc/%d/status" % pid, "VmRSS")
        dirty = read_kib("/proc/%d/smaps_rollup" % pid, "Private_Dirty")
        # The tables read before and after the descriptors: a connection closed meanwhile
        # is still named by the first.
        peers, unix = socket_tables(pid)
        targets = []
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                targets.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except FileNotFoundError:
                pass  # closed between the listing and the look
        later_peers, later_unix = socket_tables(pid)
        peers.update(later_peers)
        unix |= later_unix
        tcp, fixed, writing, making = Counter(), [], 0, 0
        for t in targets:
            inode = t[len("socket:["):-1] if t.startswith("socket:[") else None
            if inode is not None and inode in peers:
                tcp[self.ports.get(peers[inode], "port %d" % peers[inode])] += 1
            elif inode is not None and inode not in unix:
                making += 1  # a TCP socket not yet connected, or just closed
            elif t.startswith(self.status_dir + "/"):
                writing += 1
            else:
                fixed.append(t)
        sample = {"t": time.monotonic(), "cycles": cycles, "rss": rss, "dirty": dirty,
                  "fds": len(targets), "tcp": dict(tcp), "making": making,
                  "fixed": sorted(fixed), "writing": writing}
        self.samples.append(sample)
        return sample

    def _run(self):
        while not self._stop.wait(self.every):
            try:
                self.take()
            except (OSError, RuntimeError) as e:  # the node has ended
                self.errors.append(str(e))
                return

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)


def node_env(home, ca_path):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
            "SSL_CERT_FILE": ca_path}


def start_reader(status_path, members):
    spec = {"relays": [m.url for m in members],
            "ok": [m.url for m in members if m.accepting is True],
            "failed": [m.url for m in members if m.accepting is False]}
    p = subprocess.Popen([sys.executable, os.path.join(HERE, "status_reader.py"), status_path,
                          json.dumps(spec)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    if p.stdout.readline().strip() != b"ready":
        raise RuntimeError("the status reader did not start")
    return p


def stop_reader(p):
    p.send_signal(signal.SIGTERM)
    out, _ = p.communicate(timeout=30)
    if p.returncode != 0:
        return None
    return json.loads(out)


# -- judging ---------------------------------------------------------------------------

def expected_sequence(members, cycle):
    """The exchanges a cycle must hold in order, given its registrations' outcomes."""
    registered = {e.member.name: e.outcome == ACCEPTED for e in cycle if e.request == "register"}
    seq = []
    for m in members:
        seq.append((m.name, "register"))
        if registered.get(m.name):
            seq.append((m.name, "heartbeat"))
    return seq + [(m.name, "mailbox") for m in members]


def judge_log(watch, members, node_id, key_path, period_ms, problems):
    want = start_lines(node_id, key_path, [m.url for m in members], period_ms)
    if len(watch.head) != len(want) or not all(
            re.fullmatch(w, h) for w, h in zip(want, watch.head)):
        problems.append("the start lines differ from the node's known ones:\n  " +
                        "\n  ".join(watch.head))
    for line in watch.unexpected[:10]:
        problems.append("unexpected log line: %r" % line)
    if len(watch.unexpected) > 10:
        problems.append("... and %d more unexpected lines" % (len(watch.unexpected) - 10))
    if not watch.stopped:
        problems.append("the node never logged %r" % STOP_LINE)
    counts = {m.name: Counter() for m in members}
    tolerated, errors = Counter(), Counter()
    # The stop cancels every exchange left in the cycle under way, and the node logs each.
    cancelled = [i for i, c in enumerate(watch.cycles) if any(e.detail == CANCELLED for e in c)]
    if cancelled and cancelled != [len(watch.cycles) - 1]:
        problems.append("exchanges cancelled in cycles %s, not only in the last" % cancelled)
    wrong = {}  # (member, request, outcome, detail) -> [first cycle, count]
    disordered = []
    for i, cycle in enumerate(watch.cycles):
        seq = [(e.member.name, e.request) for e in cycle]
        if seq != expected_sequence(members, cycle):
            disordered.append(i + 1)
            if len(disordered) == 1:
                problems.append("cycle %d: exchanges out of order or missing: %s" % (i + 1, seq))
        for e in cycle:
            if e.node_id is not None and e.node_id != node_id:
                wrong.setdefault((e.member.name, e.request, "names node " + e.node_id, ""),
                                 [i + 1, 0])[1] += 1
            if e.detail == CANCELLED and i in cancelled:
                counts[e.member.name][(e.request, "cancelled")] += 1
                continue
            counts[e.member.name][(e.request, e.outcome)] += 1
            if e.outcome == e.member.expect.get(e.request):
                if e.outcome != OUTBOUND or re.search(e.member.error, e.detail):
                    continue
            elif e.outcome == e.member.tolerated:
                tolerated[e.member.name] += 1
                errors[(e.member.name, e.detail)] += 1
                continue
            wrong.setdefault((e.member.name, e.request, e.outcome, e.detail), [i + 1, 0])[1] += 1
    if len(disordered) > 1:
        problems.append("%d cycles out of order in all, the last %d" % (len(disordered),
                                                                       disordered[-1]))
    for (name, request, outcome, detail), (first, n) in wrong.items():
        member = next(m for m in members if m.name == name)
        problems.append("%s %s: %d x %s%s (first in cycle %d), not %s" % (
            name, request, n, outcome, detail and ": " + detail, first,
            member.expect.get(request)))
    for m in members:
        if tolerated[m.name] > m.tolerated_max():
            problems.append("%s: %d %s outcomes, more than the %d allowed" % (
                m.name, tolerated[m.name], m.tolerated, m.tolerated_max()))
    cut = cancelled[-1] + 1 if cancelled else None
    return counts, tolerated, errors, cut


def judge_heartbeats(members, counts, problems):
    verified = {}
    for m in members:
        if not m.verifying:
            continue
        beats = [h for s in m.servers() for h in s.heartbeats]
        bad = [h for h in beats if not h["valid"]]
        accepted = counts[m.name][("heartbeat", ACCEPTED)]
        verified[m.name] = len(beats) - len(bad)
        if bad:
            problems.append("%s: %d heartbeats failed verification, first %r" % (
                m.name, len(bad), bad[0]["body"][:200]))
        if len(beats) - len(bad) < accepted:
            problems.append("%s: %d heartbeats verified, but %d logged accepted" % (
                m.name, len(beats) - len(bad), accepted))
    return verified


def judge_resources(samples, warmup, bound_kib, problems):
    """Memory (unless `bound_kib` is None) and descriptors from the first sample after
    warm-up to the end."""
    after = [s for s in samples if s["cycles"] >= warmup]
    if len(after) < 2:
        problems.append("only %d samples after the %d warm-up cycles: run more cycles" % (
            len(after), warmup))
        return None
    base, end = after[0], after[-1]
    figures = {"base": base, "end": end, "after": after}
    for key, name in (("rss", "VmRSS"), ("dirty", "Private_Dirty")):
        if bound_kib is None:
            break
        top = max(s[key] for s in after)
        if end[key] - base[key] >= bound_kib or top - base[key] >= bound_kib:
            problems.append("%s grew from %d KiB at cycle %d to %d KiB at the end (peak %d),"
                            " %d KiB or more" % (name, base[key], base["cycles"], end[key], top,
                                                 bound_kib))
    for s in after:
        if s["fixed"] != base["fixed"]:
            gone = sorted((Counter(base["fixed"]) - Counter(s["fixed"])).elements())
            new = sorted((Counter(s["fixed"]) - Counter(base["fixed"])).elements())
            problems.append("descriptors other than connections changed at cycle %d: %s new,"
                            " %s gone" % (s["cycles"], new, gone))
            break
    # One thread makes one connection at a time, and keeps at most one to each relay.
    for s in after:
        crowded = {name: n for name, n in s["tcp"].items() if n > 1}
        if crowded or s["making"] > 1:
            problems.append("at cycle %d: %s connections to one relay, %d being made" % (
                s["cycles"], crowded or "no two", s["making"]))
            break
    return figures


def judge_connections(members, seconds, problems):
    limit = 2 + int(seconds // CONNECTION_LIFETIME)
    for m in members:
        if m.keeps_connection and m.connections() > limit:
            problems.append("%s: %d connections in %.0f s; one that nothing breaks is made "
                            "again only every %d s (%d at most)" % (
                                m.name, m.connections(), seconds, CONNECTION_LIFETIME, limit))


def judge_reader(result, cycles, cut, problems):
    """`cut`: the number of the cycle the stop cut short, whose status may show relays
    failed by the stop, or None."""
    if result is None:
        problems.append("the status reader failed")
        return
    excused = "cycle %d: " % cut if cut else None
    for why in result["problems"]:
        if not (excused and why.startswith(excused)):
            problems.append("status read: " + why)
    wrong = sum(n for c, n in result["wrong"].items() if not cut or int(c) != cut)
    if result["torn"] or wrong or result["backwards"]:
        problems.append("status reads: %d torn, %d wrong, %d going backwards, of %d" % (
            result["torn"], wrong, result["backwards"], result["reads"]))
    if result["reads"] < cycles:
        problems.append("only %d status reads in %d cycles: too few to judge" % (
            result["reads"], cycles))


# -- the summary -----------------------------------------------------------------------

def outcome_cell(counter, request):
    parts = ["%d %s" % (n, outcome) for (req, outcome), n in counter.most_common()
             if req == request]
    return ", ".join(parts) or "-"


def table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    out = []
    for j, r in enumerate(rows):
        out.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
        if j == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


def summary(args, watch, cut, seconds, cycle_seconds, stop_time, figures, samples, reader,
            members, counts, verified, rc, extras):
    exchanges = sum(len(c) for c in watch.cycles)
    done = len(watch.cycles) - (1 if cut else 0)
    lines = ["soak: %d cycles%s in %.1f s (%d wanted), %.2f cycles/s at a %d ms period%s" % (
        done, " and one cut short by the stop" if cut else "", seconds, args.cycles,
        min(done, args.cycles) / cycle_seconds if cycle_seconds else 0, args.period_ms,
        ", the node under valgrind memcheck" if args.valgrind else ""),
             "exchanges: %d with %d relays; after SIGTERM the node ended in %s with status %s"
             % (exchanges, len(members), stop_time, rc)]
    if figures:
        b, e = figures["base"], figures["end"]
        fds = [s["fds"] for s in figures["after"]]
        tcp = [sum(s["tcp"].values()) + s["making"] for s in figures["after"]]
        rows = [("figure", "warm-up (cycle %d)" % b["cycles"], "end (cycle %d)" % e["cycles"],
                 "growth", "peak after warm-up", "bound")]
        for key, name in (("rss", "VmRSS KiB"), ("dirty", "Private_Dirty KiB")):
            rows.append((name, b[key], e[key], "%+d" % (e[key] - b[key]),
                         max(s[key] for s in figures["after"]),
                         "< %d" % args.memory_bound if not args.valgrind else "(valgrind)"))
        rows.append(("descriptors", b["fds"], e["fds"], "%+d" % (e["fds"] - b["fds"]),
                     "min %d max %d" % (min(fds), max(fds)),
                     "the same %d + connections" % len(b["fixed"])))
        rows.append(("connections", sum(b["tcp"].values()) + b["making"],
                     sum(e["tcp"].values()) + e["making"], "",
                     "min %d max %d" % (min(tcp), max(tcp)),
                     "<= 1 a relay + 1 being made"))
        lines += ["", "%d samples, every %g s; warm-up: %d cycles" % (
            len(samples), args.sample_every, args.warmup), table(rows)]
    if reader:
        lines += ["", "status reads: %d, %d whole, %d torn, %d with the relays sorted wrong "
                  "(%s in the cycle cut short), %d before the first write; %d versions seen of "
                  "%d written (%.0f reads/s)" % (
                      reader["reads"], reader["whole"], reader["torn"],
                      sum(reader["wrong"].values()), reader["wrong"].get(str(cut), 0),
                      reader["before_first"], reader["versions"], len(watch.cycles),
                      reader["reads"] / reader["seconds"])]
    rows = [("relay", "what", "register", "heartbeat", "mailbox", "connections made",
             "heartbeats verified")]
    for m in members:
        rows.append((m.name, m.what, outcome_cell(counts[m.name], "register"),
                     outcome_cell(counts[m.name], "heartbeat"),
                     outcome_cell(counts[m.name], "mailbox"), m.connections(),
                     verified.get(m.name, "-")))
    lines += ["", table(rows)]
    lines += extras
    return "\n".join(lines)


# -- the run ---------------------------------------------------------------------------

def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--node", required=True, help="a tavrinnode built with TAVRIN_TEST_PERIOD_MS")
    ap.add_argument("--period-ms", type=int, default=100, help="the period it was built with")
    ap.add_argument("--cycles", type=int, default=3000)
    ap.add_argument("--warmup", type=int, help="cycles before memory and descriptors are judged"
                    " (default: a tenth of the cycles, at least 100)")
    ap.add_argument("--restart-every", type=float, default=10.0,
                    help="seconds between restarts of the restarted relay")
    ap.add_argument("--sample-every", type=float, default=1.0)
    ap.add_argument("--memory-bound", type=int, default=256,
                    help="KiB that VmRSS and Private_Dirty may not grow by after warm-up")
    ap.add_argument("--valgrind", action="store_true",
                    help="run the node under valgrind memcheck; memory is then not judged")
    ap.add_argument("--no-nginx", action="store_true", help="leave the HTTP/2 relay out")
    ap.add_argument("--work", help="folder for the run's files (default: a temporary one)")
    ap.add_argument("--timeout", type=float, help="seconds to reach the cycles (default: "
                    "four times the periods, plus two minutes; ten times that under valgrind)")
    args = ap.parse_args(argv)
    if args.warmup is None:
        args.warmup = max(100, args.cycles // 10)
    if args.timeout is None:
        args.timeout = (4 * args.cycles * args.period_ms / 1000 + 120) * (
            10 if args.valgrind else 1)
    return args


class Run:
    """What one run of the node left behind, for the judging."""

    def __init__(self):
        self.problems = []
        self.rc = None
        self.started = self.signalled = self.stopped = None
        self.watch = self.sampler = self.reader = None


def run_node(args, work, members, ca_path, key_path, status_path):
    """Runs the node until it has done `args.cycles` cycles, stops it with SIGTERM, and
    stops the status reader once the node has ended."""
    r = Run()
    ports = {int(m.url.rsplit(":", 1)[1]): m.name for m in members}
    reader = start_reader(status_path, members)
    node = None
    try:
        cmd = command(os.path.abspath(args.node), "-key", key_path, "-status", status_path,
                      "-relay", ",".join(m.url for m in members))
        if args.valgrind:
            cmd = ["valgrind", "-q", "--leak-check=full",
                   "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
                   "--log-file=" + os.path.join(work, "vg-%p.log")] + cmd
        r.started = time.monotonic()
        node = subprocess.Popen(cmd, env=node_env(os.path.join(work, "home"), ca_path), cwd=work,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        r.watch = LogWatch(node.stderr, members, args.cycles)
        r.sampler = Sampler(node.pid, r.watch, args.sample_every, os.path.dirname(status_path),
                            ports)
        if not r.watch.wait(args.timeout):
            r.problems.append("%d cycles of %d done within %.0f s" % (
                r.watch.completed, args.cycles, args.timeout))
        r.sampler.stop()
        if node.poll() is None:
            try:
                r.sampler.take()  # the end sample, with the node still running
            except (OSError, RuntimeError) as e:
                r.sampler.errors.append(str(e))
            node.send_signal(signal.SIGTERM)
            r.signalled = time.monotonic()
        else:
            r.problems.append("the node ended by itself, status %d" % node.returncode)
        try:
            r.rc = node.wait(timeout=60 if args.valgrind else 20)
        except subprocess.TimeoutExpired:
            r.problems.append("the node did not stop within its time after SIGTERM")
            node.kill()
            r.rc = node.wait()
        r.stopped = time.monotonic()
        r.watch.join(timeout=20)
        if r.rc != 0:
            r.problems.append("the node ended with status %d after SIGTERM, not 0" % r.rc)
        r.reader = stop_reader(reader)
        reader = None
    finally:
        if node is not None and node.poll() is None:
            node.kill()
            node.wait()
        if r.sampler is not None:
            r.sampler.stop()
        if reader is not None:
            reader.kill()
            reader.wait()
    return r


def judge_run(args, r, work, members, key_path):
    """Adds every violation to `r.problems`; returns the summary's text."""
    problems, extras, watch = r.problems, [], r.watch
    node_id = next((h.split(": ", 1)[1] for h in watch.head
                    if h.startswith("Node identity: ")), "?")
    counts, tolerated, errors, cut = judge_log(watch, members, node_id, key_path,
                                               args.period_ms, problems)
    verified = judge_heartbeats(members, counts, problems)
    samples = r.sampler.samples
    # Under valgrind the process's memory is mostly valgrind's own.
    figures = judge_resources(samples, args.warmup, None if args.valgrind else args.memory_bound,
                              problems)
    seconds = r.stopped - r.started
    judge_connections(members, seconds, problems)
    judge_reader(r.reader, watch.completed, cut, problems)
    for place in leaks([private_key(key_path)], [("the node's log", "\n".join(watch.lines))],
                       work, [key_path]):
        problems.append("the private key showed up in " + place)
    for m in members:
        if getattr(m, "restarts", None) is None:
            continue
        extras.append("restarted relay: %d restarts, %d outbound errors allowed, %d seen%s" % (
            m.restarts, m.tolerated_max(), tolerated[m.name], "".join(
                "\n  %d x %s" % (n, e) for (name, e), n in errors.most_common()
                if name == m.name)))
        idle = [i for i, s in enumerate(m.servers()[:-1]) if not s.requests]
        if idle:
            problems.append("restarted relay: no request reached its servers %s" % idle)
    if args.valgrind:
        logs = [os.path.join(work, f) for f in sorted(os.listdir(work)) if f.startswith("vg-")]
        reported = []
        for p in logs:
            with open(p, errors="replace") as f:
                said = LANDLOCK_UNKNOWN.sub("", f.read())
            if said:
                reported.append(p)
                problems.append("valgrind reported in %s:\n%s" % (p, said[:4000]))
        extras.append("valgrind: %d log(s), %s" % (
            len(logs), "errors" if reported else "no errors and no definite leaks"))
    cycle_seconds = ((watch.target_at or r.stopped) - watch.first_exchange_at
                     if watch.first_exchange_at else 0)
    stop_time = "%.1f ms" % ((r.stopped - r.signalled) * 1000) if r.signalled else "-"
    return summary(args, watch, cut, seconds, cycle_seconds, stop_time, figures, samples,
                   r.reader, members, counts, verified, r.rc, extras)


def main(argv):
    args = parse_args(argv)
    if not os.access(args.node, os.X_OK):
        print("soak: %s is not an executable node" % args.node, file=sys.stderr)
        return 2
    if args.valgrind and shutil.which("valgrind") is None:
        print("soak: valgrind is not installed (apt-get install valgrind)", file=sys.stderr)
        return 2
    if args.work:
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)
        work = os.path.abspath(args.work)
    else:
        work = tempfile.mkdtemp(prefix="tavrin-soak-")
    key_path = os.path.join(work, "cfg", "key.json")
    status_path = os.path.join(work, "status", "status.json")
    os.makedirs(os.path.join(work, "home"))
    members, ca_path = make_relay_set(work, args.restart_every, with_nginx=not args.no_nginx)
    try:
        r = run_node(args, work, members, ca_path, key_path, status_path)
    finally:
        for m in members:
            m.stop()
    text = judge_run(args, r, work, members, key_path)
    with open(os.path.join(work, "node.log"), "w") as f:
        f.write("\n".join(r.watch.lines) + "\n")
    with open(os.path.join(work, "samples.json"), "w") as f:
        json.dump(r.sampler.samples, f)
    with open(os.path.join(work, "summary.txt"), "w") as f:
        f.write(text + "\n")
    print(text)
    if r.problems:
        print("\nSOAK FAILED (the run's files are in %s):" % work)
        for p in r.problems:
            print("  - " + p)
        return 1
    print("\nsoak passed")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
