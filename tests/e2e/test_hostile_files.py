"""Files the node can't write, or that are not what they should be."""

import json
import os
import shutil
import signal
import stat
import threading
import unittest

from support.cases import NodeCase, RelayCase
from support.node import DRIVER, NODE, Expand, command, shell
from support.process import slurp, strip_time


def in_small_fs(script, options):
    """Runs `script` in a private mount namespace with a tiny tmpfs at $FS."""
    # A user namespace too, so that this needs no privileges of its own.
    return ["unshare", "-Urm", "sh", "-c",
            'FS=$(mktemp -d) && mount -t tmpfs -o %s tmpfs "$FS" && %s' % (options, script)]


class StatusFileTest(RelayCase):
    def check_quiet_cycle(self, node):
        """The node runs its cycle on and says nothing about the status file."""
        node.wait_line(r"\d\d:\d\d mailbox poll via ", timeout=20)
        self.assertIsNone(node.poll())
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)
        for m in self.messages(node):
            self.assertNotRegex(m, r"status|No space|Read-only|denied", m)
        return node

    def test_unmakeable_folder_and_full_device_are_silent(self):
        blocker = os.path.join(self.dir, "blocker")
        open(blocker, "w").close()
        for path in (os.path.join(blocker, "sub", "status.json"), "/dev/full"):
            with self.subTest(path=path):
                self.check_quiet_cycle(self.start([self.relay.url], "-status", path))
        self.assertEqual(os.path.getsize(blocker), 0)

    def test_full_and_read_only_file_systems_are_silent(self):
        if shutil.which("unshare") is None:
            self.fail("unshare (util-linux) is needed for the file-system cases")
        node_cmd = shell(NODE, "-key", self.key_path, "-relay", self.relay.url)
        cases = {
            "full": in_small_fs('dd if=/dev/zero of="$FS/fill" bs=4k count=2 2>/dev/null; '
                                'exec %s -status "$FS/status.json"' % node_cmd, "size=8k"),
            "read-only": in_small_fs('exec %s -status "$FS/status.json"' % node_cmd,
                                     "size=8k,ro"),
        }
        for name, cmd in cases.items():
            with self.subTest(name):
                self.check_quiet_cycle(self.spawn(cmd))


class StatusFileReplacementTest(RelayCase):
    """The status file is replaced whole, never rewritten where a reader may see it."""

    def test_a_reader_never_sees_a_torn_file_and_link_and_mode_stay(self):
        data = os.path.join(self.dir, "data")
        os.mkdir(data)
        target = os.path.join(data, "status.json")
        with open(target, "w") as f:
            f.write("{}")
        os.chmod(target, 0o640)
        link = os.path.join(self.dir, "status.json")
        os.symlink("data/status.json", link)
        done = threading.Event()
        seen = {"reads": 0, "torn": []}

        def poll():
            while not done.is_set():
                with open(link, "rb") as f:
                    doc = f.read()
                seen["reads"] += 1
                try:
                    json.loads(doc)
                except ValueError:
                    seen["torn"].append(doc)

        reader = threading.Thread(target=poll)
        reader.start()
        try:
            rc, lines = self.run_command(command(DRIVER, "cycle", self.key_path, link,
                                                 self.relay.url, "--repeat", "400"),
                                         timeout=300)
        finally:
            done.set()
            reader.join()
        self.assertEqual(rc, 0, lines)
        self.assertEqual(seen["torn"][:3], [], "%d torn reads in %d" % (
            len(seen["torn"]), seen["reads"]))
        # The reader must have overlapped the writes for its verdict to count.
        self.assertGreater(seen["reads"], 400)
        self.assertEqual(os.readlink(link), "data/status.json")
        self.assertEqual(json.loads(slurp(target))["heartbeat_count"], 400)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(data)), ["status.json"])

        fresh = os.path.join(self.dir, "new", "status.json")
        old = os.umask(0o022)
        try:
            rc, lines = self.run_command(command(DRIVER, "cycle", self.key_path, fresh,
                                                 self.relay.url))
        finally:
            os.umask(old)
        self.assertEqual(rc, 0, lines)
        self.assertEqual(stat.S_IMODE(os.stat(fresh).st_mode), 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(fresh)).st_mode), 0o700)

    def test_a_file_that_cant_be_replaced_is_written_in_place(self):
        if shutil.which("unshare") is None:
            self.fail("unshare (util-linux) is needed for the file-system cases")
        # A file that is a mount point can't be renamed over; a read-only folder
        # takes no temporary file, though the file mounted in it is writable.
        mounts = 'mount --bind "$FS/d/status.json" "$FS/d/status.json"'
        cases = {
            "file is a mount point": 'mount --bind "$FS/d" "$FS/d" && ' + mounts,
            "folder refuses new files": ('mount --bind "$FS/d" "$FS/d" && %s && '
                                         'mount -o remount,bind,ro "$FS/d"' % mounts),
        }
        driver = shell(DRIVER, "cycle", self.key_path, Expand("$FS/d/status.json"), self.relay.url)
        for name, prepare in cases.items():
            with self.subTest(name):
                script = ('mkdir "$FS/d" && echo "{}" >"$FS/d/status.json" && %s && '
                          '%s 2>&1; echo "rc=$?"; ls -A "$FS/d"; cat "$FS/d/status.json"'
                          % (prepare, driver))
                p = self.execute(in_small_fs(script, "size=64k"))
                self.assertEqual(p.returncode, 0, p.stderr)
                out = p.stdout.decode()
                logged, listing = out.split("rc=", 1)
                rc, names, doc = listing.split("\n", 2)
                self.assertEqual(rc, "0", out)
                self.assertNotRegex(logged, r"status|denied|Read-only|busy", out)
                self.assertEqual(names, "status.json", "no temporary file is left behind")
                self.assertEqual(json.loads(doc)["heartbeat_count"], 1)


class KeyFileTest(NodeCase):
    def test_a_key_file_that_cant_be_stored_stops_the_node_and_leaves_nothing(self):
        cases = {
            "no room": ('dd if=/dev/zero of="$FS/fill" bs=4k count=2 2>/dev/null; ', "size=8k"),
            "read-only": ("", "size=8k,ro"),
        }
        for name, (prepare, options) in cases.items():
            with self.subTest(name):
                script = prepare + (
                    '%s; rc=$?; ls -A "$FS/k" 2>/dev/null; exit $rc'
                    % shell(NODE, "-key", Expand("$FS/k/key.json"), "-print-key"))
                p = self.execute(in_small_fs(script, options), timeout=30)
                self.assertEqual(p.returncode, 1, p.stderr)
                lines = p.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(strip_time(lines[0]).startswith("node key error: "), lines)
                self.assertEqual(p.stdout, b"", "no cut-short key file is left behind")

    def test_a_cut_short_key_file_is_never_taken_for_an_identity(self):
        rc, _ = self.run_command(command(NODE, "-key", self.key_path, "-print-key"),
                                 env=self.env)
        self.assertEqual(rc, 0)
        whole = slurp(self.key_path, binary=True)
        for cut in (0, 1, len(whole) // 2, len(whole) - 1):
            with self.subTest(cut=cut):
                with open(self.key_path, "wb") as f:
                    f.write(whole[:cut])
                rc, lines = self.run_command(command(NODE, "-key", self.key_path, "-print-key"),
                                             env=self.env)
                self.assertEqual(rc, 1)
                self.assertEqual(len(lines), 1)
                self.assertTrue(strip_time(lines[0]).startswith("node key error: "))
                self.assertEqual(slurp(self.key_path, binary=True), whole[:cut])

    def test_devices_and_fifos_at_the_key_path_fail_at_once(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        for path in ("/dev/zero", "/dev/null", fifo):
            with self.subTest(path=path):
                rc, lines = self.run_command(command(NODE, "-key", path, "-print-key"),
                                             env=self.env, timeout=10)
                self.assertEqual(rc, 1)
                self.assertEqual(len(lines), 1)
                self.assertTrue(strip_time(lines[0]).startswith("node key error: "))


if __name__ == "__main__":
    unittest.main()
