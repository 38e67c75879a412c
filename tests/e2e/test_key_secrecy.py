"""The key kept like a secret: the running node's memory closed to its own account and
holding one copy of the seed, in locked memory; no core file from a crash; a node that
survives a closed log pipe and closed standard descriptors; and code running inside it
that can start no program and write nowhere but beside the status file."""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import unittest

from support.cases import NodeCase
from support.kernel import landlock_abi
from support.node import EMULATOR, NODE, WRAPPED, command
from support.relay import TestRelay

PROBE = os.environ.get("TAVRIN_ESCAPE_PROBE") or "/TAVRIN_ESCAPE_PROBE-is-not-set"
WRAPPED_WHY = "a wrapper (valgrind, qemu) shares the node's process and memory"
ROOT = os.geteuid() == 0
# The account the node runs as when the tests are root: another than the reader's own
# would prove nothing, and root may read any process.
NOBODY = 65534
STOPPED = "KELDRAN background validator node stopped"
CYCLED = r"\d\d:\d\d mailbox poll via "


def readable_regions(pid):
    """(start, end, line) of every readable mapping in /proc/PID/maps."""
    out = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            span, perms = line.split()[:2]
            start, end = (int(x, 16) for x in span.split("-"))
            if perms[0] == "r":
                out.append((start, end, line.rstrip("\n")))
    return out


# Mappings larger than this are AddressSanitizer's shadow, terabytes reserved for its
# metadata: never the node's data, and too large to read.
LARGEST_MAPPING = 1 << 30
CHUNK = 1 << 24


def find_in_memory(pid, needles):
    """{needle: [address, ...]} for each of `needles` in the readable memory of process
    `pid`; regions the kernel refuses to hand out (such as [vvar]) are left out."""
    found = {n: [] for n in needles}
    overlap = max(len(n) for n in needles) - 1
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for start, end, _ in readable_regions(pid):
            if end - start > LARGEST_MAPPING:
                continue
            pos, tail = start, b""
            while pos < end:
                try:
                    mem.seek(pos)
                    data = mem.read(min(CHUNK, end - pos))
                except (OSError, OverflowError, ValueError):
                    break
                if not data:
                    break
                buf, base = tail + data, pos - len(tail)
                for n in needles:
                    at = buf.find(n)
                    while at >= 0:
                        if at + len(n) > len(tail):  # not already found in the last chunk
                            found[n].append(base + at)
                        at = buf.find(n, at + 1)
                tail = buf[len(buf) - overlap:] if overlap else b""
                pos += len(data)
    return found


def sanitized(pid):
    """Whether the process runs AddressSanitizer, whose mlock does nothing."""
    return any("libasan" in line for _, _, line in readable_regions(pid))


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


# Run by the node's account, with nothing but the standard library: tries to read the
# node's memory and says what happened, and how often the seed came up if it could.
SAME_ACCOUNT_READER = r"""
import sys
pid, seed = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
try:
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        found = 0
        for line in maps:
            span, perms = line.split()[:2]
            start, end = (int(x, 16) for x in span.split("-"))
            if perms[0] == "r":
                try:
                    mem.seek(start)
                    found += mem.read(end - start).count(seed)
                except (OSError, OverflowError, ValueError):
                    pass
except OSError as e:
    print("refused: %s" % e.strerror)
else:
    print("read: the seed %d times" % found)
"""
# A Python that any account may run: the tests' own may live in root's home.
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class KeySecrecyTest(NodeCase):
    def setUp(self):
        super().setUp()
        self.node = NODE
        self.relay = TestRelay().start()
        self.addCleanup(self.relay.stop)
        os.makedirs(self.env["HOME"])

    def as_other_account(self):
        """Popen arguments that run a process as the node's account in these tests: nobody
        when the tests run as root (who owns the node's folder then), else the tests' own.
        As nobody, the node is started from a copy in the test's folder (`self.node`): the
        build may lie where only root may go, such as root's home."""
        if not ROOT:
            return {}
        if not WRAPPED and self.node == NODE:
            self.node = os.path.join(self.dir, "tavrinnode")
            shutil.copy(NODE, self.node)
        for root, dirs, files in os.walk(self.dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, NOBODY, NOBODY)
        return {"user": NOBODY, "group": NOBODY, "extra_groups": []}

    def seed(self):
        return bytes.fromhex(self.key()["private_key"][:64])

    def stop(self, node):
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=20), 0)

    def test_memory_is_closed_to_its_account_and_holds_the_seed_once_in_locked_memory(self):
        if WRAPPED:
            self.skipTest(WRAPPED_WHY)
        for made in (True, False):  # a key made at this start, and one loaded from its file
            with self.subTest(key="made now" if made else "loaded"):
                account = self.as_other_account()
                node = self.start([self.relay.url], binary=self.node, **account)
                node.wait_line(CYCLED, timeout=30)
                key = self.key()
                seed = self.seed()

                reader = subprocess.run(
                    [SYSTEM_PYTHON, "-c", SAME_ACCOUNT_READER, str(node.pid), seed.hex()],
                    capture_output=True, text=True, timeout=60, cwd="/", **account)
                self.assertEqual(reader.stdout.strip(), "refused: Permission denied",
                                 reader.stderr)
                locks = not sanitized(node.pid)
                if locks:
                    self.assertGreater(status_kib(node.pid, "VmLck"), 0, "nothing is locked")

                if ROOT:
                    texts = [t.encode() for t in (key["private_key"], seed.hex(),
                                                  seed.hex().upper())]
                    found = find_in_memory(node.pid, [seed] + texts)
                    at = found[seed]
                    self.assertEqual(len(at), 1, "the seed at %s" % [hex(a) for a in at])
                    for text in texts:
                        self.assertEqual(found[text], [], text)
                    self.assert_guarded(node.pid, at[0], locks)
                self.stop(node)

    def assert_guarded(self, pid, address, locked):
        """The mapping that holds `address` is left out of core dumps and, if `locked`,
        locked, and the pages on both sides of it are inaccessible."""
        maps, flags, current = [], {}, None
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+)", line)
                if m:
                    current = (int(m.group(1), 16), int(m.group(2), 16), m.group(3))
                    maps.append(current)
                elif line.startswith("VmFlags:"):
                    flags[current] = line.split()[1:]
        i = next(n for n, (s, e, _) in enumerate(maps) if s <= address < e)
        start, end, perms = maps[i]
        if locked:
            self.assertIn("lo", flags[maps[i]], "the key's memory is not locked")
        # qemu-user takes madvise's advice without passing it on.
        if not EMULATOR:
            self.assertIn("dd", flags[maps[i]], "the key's memory would be dumped")
        before, after = maps[i - 1], maps[i + 1]
        self.assertEqual((before[1], before[2][:3]), (start, "---"), "no guard page before")
        self.assertEqual((after[0], after[2][:3]), (end, "---"), "no guard page after")

    def test_a_tight_memory_lock_limit_does_not_stop_the_node(self):
        if not ROOT:
            self.skipTest("root's lock needs no limit, so only root can show another account's")
        account = self.as_other_account()
        no_lock = lambda: resource.setrlimit(resource.RLIMIT_MEMLOCK, (0, 0))
        node = self.start([self.relay.url], preexec_fn=no_lock, binary=self.node, **account)
        node.wait_line(r"heartbeat accepted for ", timeout=30)
        if not WRAPPED:
            self.assertEqual(status_kib(node.pid, "VmLck"), 0)
        self.stop(node)

    def test_a_crash_leaves_no_core_file(self):
        if WRAPPED:
            self.skipTest(WRAPPED_WHY)
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            self.skipTest("the core pattern %r is not a plain file name" % pattern)
        unlimited = lambda: resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,) * 2)
        # A sanitizer build would catch the signal itself.
        node = self.start([self.relay.url], preexec_fn=unlimited,
                          env={"ASAN_OPTIONS": "handle_segv=0"})
        node.wait_line(CYCLED, timeout=30)
        node.send(signal.SIGSEGV)
        self.assertEqual(node.wait(timeout=20), -signal.SIGSEGV)
        cores = [os.path.join(r, n) for r, _, names in os.walk(self.dir) for n in names
                 if n.startswith(pattern.split("%")[0])]
        self.assertEqual(cores, [])

    def test_a_closed_log_pipe_does_not_end_the_node(self):
        # As `tavrinnode 2>&1 | head -3`: the reader goes away after three lines.
        p = subprocess.Popen([NODE, "-key", self.key_path, "-status", self.status_path,
                              "-relay", self.relay.url], env=self.env, cwd=self.dir,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        for _ in range(3):
            self.assertTrue(p.stderr.readline())
        p.stderr.close()
        # A cycle's worth of log lines written into the closed pipe, and the next cycle's
        # registration.
        self.relay.wait_requests(4, timeout=40)
        self.assertIsNone(p.poll(), "the node ended with %s" % p.poll())
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=20), 0)

    @unittest.skipIf(EMULATOR, "under %s binfmt_misc hands the emulator the program as an open "
                     "descriptor, which takes the lowest free number before the node starts"
                     % EMULATOR)
    def test_closed_standard_descriptors_are_opened_on_dev_null(self):
        for closed in ((0,), (2,), (0, 1, 2)):
            with self.subTest(closed=closed):
                before = len(self.relay.requests)
                close = lambda: [os.close(fd) for fd in closed]
                node = self.spawn(command(NODE, "-key", self.key_path, "-status",
                                          self.status_path, "-relay", self.relay.url),
                                  preexec_fn=close)
                self.relay.wait_requests(before + 3, timeout=30)
                for fd in closed:
                    self.assertEqual(os.readlink("/proc/%d/fd/%d" % (node.pid, fd)),
                                     "/dev/null", "descriptor %d" % fd)
                self.stop(node)

    @unittest.skipIf(EMULATOR, "%s installs no seccomp filter for the program it runs (it would "
                     "apply to the emulator) and has no Landlock calls" % EMULATOR)
    def test_code_inside_the_node_starts_no_program_and_writes_only_beside_its_status(self):
        if not os.path.exists(PROBE):
            self.fail("%s: run the end-to-end tests through CTest, which builds it" % PROBE)
        env = {"LD_PRELOAD": PROBE,
               # A sanitizer build's runtime would insist on coming first.
               "ASAN_OPTIONS": "verify_asan_link_order=0"}
        node = self.start([self.relay.url], env=env)
        node.wait_line(r"^escape probe: write beside the status file: ", timeout=30)
        node.wait_line(CYCLED, timeout=30)
        said = dict(l[len("escape probe: "):].split(": ", 1) for l in node.lines
                    if l.startswith("escape probe: "))
        landlock = landlock_abi() > 0
        self.assertEqual(said, {
            "start /bin/true": "Operation not permitted",
            "write under HOME": "Permission denied" if landlock else "done",
            "write beside the status file": "done"})
        self.assertEqual(os.path.exists(os.path.join(self.env["HOME"], ".bashrc")),
                         not landlock)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "cfg", "probe.txt")))
        # The status file is still written, cycle after cycle.
        self.assertEqual(self.status()["heartbeat_count"], 1)
        node.wait_line(CYCLED, timeout=30, count=2)
        self.assertEqual(self.status()["heartbeat_count"], 2)
        self.stop(node)


if __name__ == "__main__":
    unittest.main()
