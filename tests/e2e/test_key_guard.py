"""What keeps a node's identity one: the lock that lets one node run on a key file, first
starts that race on an absent key file, the setting that forbids a new identity, and the
warning for a key file open to other accounts."""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import unittest

from support.cases import RelayCase
from support.node import EMULATOR, NODE, WRAPPED, command
from support.process import slurp, split_lines, strip_time

STARTED = r"KELDRAN background validator node started: "
ACCEPTED = r"heartbeat accepted for "
CYCLED = r"mailbox poll via "  # the last request of a cycle
NEW_IDENTITY = "New identity created. This key file IS your node's identity."
JOURNAL_LINE = re.compile(r"^<(\d)>(.*)$")
STRACE_WHY = ("strace sees %s's system calls rather than the node's" % (EMULATOR or "valgrind"))


def in_use(path):
    return "key file %s is in use by another running node; stop that one first" % path


def required_missing(path):
    return ("node key error: no key file at %s, and KELDRAN_TAVRIN_KEY_REQUIRED forbids a new "
            "identity: restore this node's key file to that path" % path)


def report(lines):
    """The identity report's first three messages among `lines`."""
    return [m for m in map(strip_time, lines)
            if m.startswith(("Node identity: ", "Public key:    ", "Key file:      "))]


class KeyGuardCase(RelayCase):
    def setUp(self):
        super().setUp()
        self.runs = 0

    def node(self, key, *args, relay=True):
        """The node's command line on the key file `key` with a status file of its own."""
        self.runs += 1
        status = os.path.join(self.dir, "status-%d.json" % self.runs)
        extra = ["-relay", self.relay.url] if relay else []
        return command(NODE, "-key", key, "-status", status, *extra, *args)

    def journal_run(self, cmd, env=None):
        """Runs `cmd` to its end with standard error on a file that JOURNAL_STREAM names, as
        under systemd, so that each line carries its level. Returns (exit status, [(level,
        message)]). The file lies in the test's folder, where the leak check reads it."""
        path = os.path.join(self.dir, "journal-%d" % self.runs)
        with open(path, "wb") as f:
            st = os.fstat(f.fileno())
            e = dict(self.env, **(env or {}))
            e["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
            rc = subprocess.run(cmd, env=e, cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=f, timeout=60).returncode
        out = []
        for line in split_lines(slurp(path, binary=True)):
            m = JOURNAL_LINE.match(line)
            self.assertIsNotNone(m, line)
            out.append((int(m.group(1)), strip_time(m.group(2))))
        return rc, out

    def run_node(self, key, *args, env=None):
        """A node on `key` that runs its cycles; waits until its first cycle has ended."""
        p = self.spawn(self.node(key, *args), env=dict(self.env, **(env or {})))
        p.wait_line(CYCLED, timeout=60)
        return p

    def stop(self, p):
        p.send(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=30), 0)

    def heights(self):
        return [json.loads(h["body"])["height"] for h in self.relay.heartbeats]

    def assert_refused(self, key, shown=None):
        """A second node on `key` ends at once with the refusal, naming the key file as it
        was given (`shown`, by default `key`), and sends nothing."""
        before = len(self.relay.requests)
        rc, lines = self.journal_run(self.node(key))
        self.assertEqual(rc, 1, lines)
        self.assertEqual(lines[-1], (3, in_use(shown or key)))
        self.assertEqual([level for level, _ in lines[:-1]], [6, 6, 6], lines)
        self.assertEqual(len(self.relay.requests), before)


class LockTest(KeyGuardCase):
    def test_a_second_node_is_refused_while_the_first_goes_on(self):
        first = self.run_node(self.key_path)
        self.assert_refused(self.key_path)
        self.assertIsNone(first.poll())
        # The next cycle is the first node's second: one sequence of heights, never doubled.
        first.wait_line(ACCEPTED, timeout=40, count=2)
        self.assertEqual(self.heights(), [1, 2])
        self.stop(first)

    def test_a_node_killed_with_sigkill_is_followed_at_once_by_a_new_one(self):
        first = self.run_node(self.key_path)
        first.send(signal.SIGKILL)
        self.assertEqual(first.wait(timeout=30), -signal.SIGKILL)
        second = self.run_node(self.key_path)
        self.assertEqual(report(second.lines), report(first.lines))
        self.assertEqual(self.heights(), [1, 1])  # a new process, counting afresh
        self.stop(second)

    def test_print_key_takes_no_lock_and_works_while_a_node_runs(self):
        rc, lines = self.journal_run(self.node(self.key_path, "-print-key", relay=False))
        self.assertEqual(rc, 0, lines)
        self.assertFalse(os.path.exists(self.key_path + ".lock"))
        first = self.run_node(self.key_path)
        self.assertTrue(os.path.exists(self.key_path + ".lock"))
        link = os.path.join(self.dir, "link.json")
        os.symlink(self.key_path, link)
        for key in (self.key_path, link):
            with self.subTest(key=key):
                rc, lines = self.journal_run(self.node(key, "-print-key", relay=False))
                self.assertEqual(rc, 0, lines)
                self.assertEqual([m for _, m in lines],
                                 report(first.lines)[:2] + ["Key file:      " + key])
        self.assertIsNone(first.poll())
        self.stop(first)

    def test_a_key_file_replaced_under_a_running_node_still_refuses_a_second(self):
        def copy_and_move(key):
            shutil.copyfile(key, key + ".new")
            os.chmod(key + ".new", 0o600)
            os.rename(key + ".new", key)

        def install(key):
            shutil.copyfile(key, key + ".backup")
            subprocess.run(["install", "-m", "600", key + ".backup", key], check=True)
            os.unlink(key + ".backup")

        cases = [
            # (what happens, how, whether the key file is a new one afterwards)
            ("copied to a new name and moved over it", copy_and_move, True),
            ("restored with install", install, True),
            ("its lock file removed", lambda key: os.unlink(key + ".lock"), False),
        ]
        for name, change, replaced in cases:
            with self.subTest(name):
                key = os.path.join(self.dir, name.replace(" ", "-"), "key.json")
                first = self.run_node(key)
                try:
                    inode = os.stat(key).st_ino
                    change(key)
                    self.assertEqual(os.stat(key).st_ino != inode, replaced)
                    self.assert_refused(key)
                finally:
                    self.stop(first)

    def test_a_second_node_through_a_symbolic_link_or_a_hard_link_is_refused(self):
        # As a packaged service's key may be reached from its account's configuration folder.
        real = os.path.join(self.dir, "state", "tavrin-node-key.json")
        config = os.path.join(self.dir, "state", ".config", "Quillmarsh")
        linked = os.path.join(config, "tavrin-node-key.json")
        hard = os.path.join(self.dir, "elsewhere", "key.json")
        os.makedirs(config)
        os.symlink("../../tavrin-node-key.json", linked)
        rc, lines = self.journal_run(self.node(real, "-print-key", relay=False))
        self.assertEqual(rc, 0, lines)
        os.makedirs(os.path.dirname(hard))
        os.link(real, hard)
        home = {"HOME": os.path.join(self.dir, "state")}
        cases = [
            # (the first node's key path, the second's)
            (real, linked),
            (linked, real),
            (real, hard),
            (hard, real),
        ]
        for first_key, second_key in cases:
            with self.subTest(first=first_key, second=second_key):
                first = self.run_node(first_key)
                try:
                    self.assert_refused(second_key)
                finally:
                    self.stop(first)
        # The default path, through HOME, is the link.
        first = self.run_node(real)
        before = len(self.relay.requests)
        rc, lines = self.journal_run(command(NODE, "-relay", self.relay.url), env=home)
        self.assertEqual((rc, lines[-1]), (1, (3, in_use(linked))), lines)
        self.assertEqual(len(self.relay.requests), before)
        self.stop(first)

    def test_a_folder_that_takes_no_new_file_leaves_the_key_files_own_lock(self):
        if shutil.which("unshare") is None:
            self.fail("unshare (util-linux) is needed for a read-only folder")
        folder = os.path.join(self.dir, "secret")
        key = os.path.join(folder, "key.json")
        rc, lines = self.journal_run(self.node(key, "-print-key", relay=False))
        self.assertEqual(rc, 0, lines)
        # As a read-only mounted secret: the folder bound read-only in a mount namespace.
        read_only = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-ec",
                     'mount --bind "$1" "$1"; mount -o remount,bind,ro "$1"; shift; exec "$@"',
                     "sh", folder]
        first = self.spawn(read_only + self.node(key))
        first.wait_line(CYCLED, timeout=60)
        self.assertFalse(os.path.exists(key + ".lock"))
        self.assertFalse(any("could not be locked" in l for l in first.lines), first.lines)
        self.assert_refused(key)  # it makes the lock file, then finds the key file locked
        self.stop(first)


class RaceTest(KeyGuardCase):
    def test_racing_first_starts_with_print_key_all_report_the_one_identity(self):
        # Under valgrind fewer: it looks for memory faults, not for the race.
        for round_ in range(3 if WRAPPED else 10):
            with self.subTest(round=round_):
                key = os.path.join(self.dir, "race-%d" % round_, "deep", "key.json")
                procs = [self.spawn(self.node(key, "-print-key", relay=False))
                         for _ in range(8)]
                codes = [p.wait(timeout=120) for p in procs]
                self.assertEqual(codes, [0] * 8, [p.lines for p in procs])
                reports = {tuple(report(p.lines)) for p in procs}
                self.assertEqual(len(reports), 1, reports)
                made = [p for p in procs if NEW_IDENTITY in map(strip_time, p.lines)]
                self.assertEqual(len(made), 1)
                for p in procs:
                    self.assertFalse(any("error" in l for l in p.lines), p.lines)
                doc = json.loads(slurp(key))
                self.assertEqual("Public key:    " + doc["public_key"], list(reports)[0][1])
                self.assertEqual(os.listdir(os.path.dirname(key)), ["key.json"])

    def test_racing_first_runs_one_runs_and_the_others_are_refused(self):
        procs = [self.spawn(self.node(self.key_path)) for _ in range(8)]
        for p in procs:
            p.err.wait_for(lambda: p.err.eof or any(re.search(STARTED, l) for l in p.lines),
                           timeout=120)
        # A refused start may have closed its standard error and not yet been reaped.
        running = [p for p in procs if any(re.search(STARTED, l) for l in p.lines)]
        refused = [p for p in procs if p not in running]
        self.assertEqual(len(running), 1, [p.lines for p in procs])
        self.assertIsNone(running[0].poll())
        for p in refused:
            self.assertEqual(p.wait(timeout=30), 1, p.lines)
            self.assertEqual(strip_time(p.lines[-1]), in_use(self.key_path))
        self.assertEqual(len({tuple(report(p.lines)) for p in procs}), 1)
        running[0].wait_line(CYCLED, timeout=60)
        self.assertEqual(self.heights(), [1])
        self.stop(running[0])

    @unittest.skipIf(EMULATOR or WRAPPED, STRACE_WHY)
    def test_a_start_that_loses_the_race_loads_the_identity_that_won(self):
        if shutil.which("strace") is None:
            self.fail("strace is needed to hold a start between writing and naming its key")
        key = os.path.join(self.dir, "k", "key.json")
        # The first start is stopped once its new key file is written and synced under its
        # temporary name; another start makes the key file meanwhile.
        slow = self.spawn(["strace", "-f", "-qq", "-e", "trace=fsync,link,linkat",
                           "-e", "inject=fsync:signal=SIGSTOP:when=1"] +
                          self.node(key, "-print-key", relay=False),
                          env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"))
        slow.wait_line(r"^--- stopped by SIGSTOP ---$", timeout=60)
        rc, quick = self.journal_run(self.node(key, "-print-key", relay=False))
        self.assertEqual(rc, 0, quick)
        self.assertIn((6, NEW_IDENTITY), quick)
        with open("/proc/%d/task/%d/children" % (slow.pid, slow.pid)) as f:
            tracee = int(f.read().split()[0])
        os.kill(tracee, signal.SIGCONT)
        self.assertEqual(slow.wait(timeout=60), 0, slow.lines)
        self.assertTrue(any(re.search(r'^link(at)?\(.*= -1 EEXIST', l) for l in slow.lines),
                        slow.lines)
        self.assertEqual(report(slow.lines), [m for _, m in quick[:3]])
        self.assertNotIn(NEW_IDENTITY, map(strip_time, slow.lines))
        self.assertFalse(any("error" in l for l in map(strip_time, slow.lines)
                             if not l.startswith("link")), slow.lines)
        self.assertEqual(os.listdir(os.path.dirname(key)), ["key.json"])

    @unittest.skipIf(EMULATOR or WRAPPED, STRACE_WHY)
    def test_without_hard_links_a_new_key_file_is_made_in_place(self):
        if shutil.which("strace") is None:
            self.fail("strace is needed to refuse the node's link calls")
        cases = {
            # errno injected into link(2): (exit status, the key file made)
            "EPERM": (0, True),  # vfat
            "EOPNOTSUPP": (0, True),  # some FUSE file systems
            "EIO": (1, False),
        }
        env = dict(self.env, ASAN_OPTIONS="detect_leaks=0")
        for errno_name, (want_rc, made) in cases.items():
            with self.subTest(errno_name):
                key = os.path.join(self.dir, errno_name, "key.json")
                cmd = ["strace", "-f", "-qq", "-o", os.devnull, "-e",
                       "inject=link,linkat:error=" + errno_name] + self.node(key, "-print-key",
                                                                             relay=False)
                rc, lines = self.run_command(cmd, env=env)
                self.assertEqual(rc, want_rc, lines)
                self.assertEqual(os.listdir(os.path.dirname(key)), ["key.json"] if made else [])
                messages = [strip_time(l) for l in lines]
                if made:
                    self.assertIn(NEW_IDENTITY, messages)
                    doc = json.loads(slurp(key))
                    self.assertEqual(messages[1], "Public key:    " + doc["public_key"])
                    self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
                else:
                    self.assertEqual(len(messages), 1, messages)
                    self.assertRegex(messages[0], r"^node key error: link .*key\.json: ")


class RequiredKeyTest(KeyGuardCase):
    def test_the_setting_decides_whether_an_absent_key_file_is_made(self):
        cases = [
            # (value, a new identity may be made, warned as unrecognised)
            ("1", False, False), ("true", False, False), ("TRUE", False, False),
            ("yes", False, False), (" On ", False, False),
            ("0", True, False), ("false", True, False), ("No", True, False),
            ("off", True, False), ("", True, False), (None, True, False),
            ("maybe", False, True), ("2", False, True), ("ture", False, True),
        ]
        for i, (value, makes, warned) in enumerate(cases):
            with self.subTest(value=value):
                key = os.path.join(self.dir, "case-%d" % i, "key.json")
                env = {} if value is None else {"KELDRAN_TAVRIN_KEY_REQUIRED": value}
                rc, lines = self.journal_run(self.node(key, "-print-key", relay=False), env=env)
                warning = (4, 'KELDRAN_TAVRIN_KEY_REQUIRED is "%s", neither true nor false: '
                              'taken as true, so no new identity is made' % value)
                self.assertEqual(lines[0] == warning, warned, lines)
                if makes:
                    self.assertEqual(rc, 0, lines)
                    self.assertIn((6, NEW_IDENTITY), lines)
                    self.assertTrue(os.path.isfile(key))
                else:
                    self.assertEqual(rc, 1, lines)
                    self.assertEqual(lines[warned:], [(3, required_missing(key))])
                    self.assertFalse(os.path.lexists(os.path.dirname(key)))

    def test_a_required_key_that_is_there_runs_and_one_that_is_not_sends_nothing(self):
        env = {"KELDRAN_TAVRIN_KEY_REQUIRED": "true"}
        rc, lines = self.journal_run(self.node(self.key_path), env=env)
        self.assertEqual((rc, lines), (1, [(3, required_missing(self.key_path))]))
        self.assertEqual(self.relay.requests, [])
        rc, made = self.journal_run(self.node(self.key_path, "-print-key", relay=False))
        self.assertEqual(rc, 0, made)
        node = self.run_node(self.key_path, env=env)
        self.assertEqual(report(node.lines), [m for _, m in made[:3]])
        self.stop(node)


class OpenKeyFileTest(KeyGuardCase):
    def test_a_key_file_open_to_other_accounts_is_warned_of_with_the_command_that_mends_it(self):
        cases = [
            # (mode, the file's name)
            (0o600, "key.json"), (0o400, "key.json"), (0o700, "key.json"),
            (0o640, "key.json"), (0o604, "key.json"), (0o620, "key.json"),
            (0o602, "key.json"), (0o644, "key.json"), (0o666, "key.json"),
            (0o644, "it's my key.json"),
        ]
        for i, (mode, name) in enumerate(cases):
            with self.subTest(mode=oct(mode), name=name):
                key = os.path.join(self.dir, "case-%d" % i, name)
                rc, made = self.journal_run(self.node(key, "-print-key", relay=False))
                self.assertEqual(rc, 0, made)
                os.chmod(key, mode)
                rc, lines = self.journal_run(self.node(key, "-print-key", relay=False))
                self.assertEqual(rc, 0, lines)
                self.assertEqual(lines[:3], [(6, m) for _, m in made[:3]])
                if mode & 0o066 == 0:
                    self.assertEqual(len(lines), 3, lines)
                    continue
                self.assertEqual(len(lines), 4, lines)
                level, warning = lines[3]
                prefix = "key file %s may be read or written by other accounts (mode %04o); " \
                         "mend it with: " % (key, mode)
                self.assertEqual(level, 4)
                self.assertTrue(warning.startswith(prefix), warning)
                # The command as printed, run by a shell, mends it.
                subprocess.run(["sh", "-c", warning[len(prefix):]], check=True, cwd=self.dir)
                self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
                rc, again = self.journal_run(self.node(key, "-print-key", relay=False))
                self.assertEqual((rc, len(again)), (0, 3), again)

    def test_a_node_on_an_open_key_file_still_runs(self):
        rc, made = self.journal_run(self.node(self.key_path, "-print-key", relay=False))
        os.chmod(self.key_path, 0o644)
        node = self.run_node(self.key_path)
        messages = self.messages(node)
        self.assertEqual(messages[3], "key file %s may be read or written by other accounts "
                         "(mode 0644); mend it with: chmod 600 %s" % (self.key_path,
                                                                     self.key_path))
        self.assertTrue(re.match(STARTED, messages[4]), messages)
        self.stop(node)


if __name__ == "__main__":
    unittest.main()
