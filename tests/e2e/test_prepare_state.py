"""The init container's program that hands a host's folder to the node's account: run as
an init container runs it, as root with no capability but CHOWN, it hands over a folder
root made, leaves one that is the account's already, and refuses whatever else it finds
there rather than follow it."""

import os
import pwd
import re
import stat
import subprocess
import tempfile
import unittest

from support.node import PREPARE_STATE, command
from support.process import strip_time

ACCOUNT = "nobody"  # an account every Debian has, other than root
CHOWN_ONLY = ["setpriv", "--bounding-set=-all,+chown"]


def looks(path):
    """(owner, group, mode) of what is at `path`, not followed."""
    st = os.lstat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


@unittest.skipUnless(os.geteuid() == 0, "it hands folders to another account: root only")
class PrepareStateTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.account = pwd.getpwnam(ACCOUNT)
        # The condition the program is made for, checked so that it can't pass without it.
        caps = subprocess.run(CHOWN_ONLY + ["grep", "^CapEff:", "/proc/self/status"],
                              capture_output=True, text=True, check=True).stdout
        self.assertEqual(caps.split(), ["CapEff:", "0000000000000001"])

    def prepare(self, *args):
        p = subprocess.run(CHOWN_ONLY + command(PREPARE_STATE, *args), capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(p.stdout, "")
        return p.returncode, [strip_time(l) for l in p.stderr.splitlines()]

    def test_a_folder_of_root_is_handed_over_once(self):
        folder = os.path.join(self.dir, "state")
        os.mkdir(folder, 0o755)
        mine = (self.account.pw_uid, self.account.pw_gid)
        self.assertEqual(self.prepare("-account", ACCOUNT, folder), (0, [
            "state folder %s handed to %s (%d:%d), mode 0700" % ((folder, ACCOUNT) + mine)]))
        self.assertEqual(looks(folder), mine + (0o700,))
        # Again, as at every start of the pod: nothing to do, and nothing it could not do.
        os.chmod(folder, 0o750)  # as the account itself may have set it
        self.assertEqual(self.prepare("--account=" + ACCOUNT, folder), (0, [
            "state folder %s belongs to %s (%d) already: left as it is"
            % (folder, ACCOUNT, mine[0])]))
        self.assertEqual(looks(folder), mine + (0o750,))

    def test_what_is_no_folder_of_root_is_refused_untouched(self):
        target = os.path.join(self.dir, "target")
        os.mkdir(target, 0o755)
        cases = [
            ("a link to a folder", lambda p: os.symlink(target, p),
             "%s is a symbolic link: not followed"),
            ("a dangling link", lambda p: os.symlink(os.path.join(self.dir, "none"), p),
             "%s is a symbolic link: not followed"),
            ("a file", lambda p: open(p, "w").close(), "%s is not a folder"),
            ("a folder of another account", lambda p: (os.mkdir(p, 0o755), os.chown(p, 1234, 1234)),
             "%%s belongs to UID 1234, neither root nor %s (%d): not handed over"
             % (ACCOUNT, self.account.pw_uid)),
            ("nothing", lambda p: None, "%s: No such file or directory"),
        ]
        for i, (name, make, want) in enumerate(cases):
            with self.subTest(name):
                path = os.path.join(self.dir, "case%d" % i)
                make(path)
                before = looks(path) if os.path.lexists(path) else None
                self.assertEqual(self.prepare("-account", ACCOUNT, path),
                                 (1, ["state folder: " + want % path]))
                self.assertEqual(looks(path) if before else None, before)
                self.assertEqual(looks(target), (0, 0, 0o755))

    def test_its_command_line(self):
        folder = os.path.join(self.dir, "state")
        os.mkdir(folder, 0o755)
        for args, status, first in [
                (("-h",), 0, "Usage: %s [-account NAME] FOLDER" % PREPARE_STATE),
                ((), 2, "no FOLDER given"),
                ((folder, folder), 2, "one FOLDER only, not 2"),
                (("-x", folder), 2, "flag provided but not defined: -x"),
                (("-account",), 2, "flag needs an argument: -account"),
                (("-account", "no-such-account", folder), 1,
                 "state folder: account no-such-account: not in the passwd file"),
                (("-account", "root", folder), 1, "state folder: account root is root")]:
            with self.subTest(args=args):
                rc, lines = self.prepare(*args)
                self.assertEqual((rc, lines[:1]), (status, [first]))
                self.assertEqual(looks(folder), (0, 0, 0o755))
                if status == 2:
                    self.assertTrue(re.match(r"Usage: ", lines[1]), lines)
