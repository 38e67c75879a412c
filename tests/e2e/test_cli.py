"""Start-up seen from outside: the command line, path resolution and the identity."""

import json
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import unittest

from support.cases import NodeCase
from support.node import KEY_LINE, NODE, NODE_ARGV0, command
from support.process import slurp, strip_time

USAGE = (
    "Usage of {prog}:\n"
    "  -key string\n"
    "    \tpath to persistent Ed25519 node key JSON\n"
    "  -print-key\n"
    "    \tprint this node's identity (ID, public key, key file location) and exit,"
    " without starting the node\n"
    "  -relay string\n"
    "    \tcomma-separated KELDRAN registry/backend URLs\n"
    "  -status string\n"
    "    \tpath to write node status JSON\n"
)

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


class StartUpCase(NodeCase):
    """Runs the node to its end, in the time zone UTC."""

    def setUp(self):
        super().setUp()
        self.env["TZ"] = "UTC"

    def run_node(self, *args, env=None, cwd=None):
        p = self.execute(command(NODE, *args), env=env or self.env, cwd=cwd, timeout=30)
        self.assertEqual(p.stdout, b"", "the node writes nothing on standard output")
        return p.returncode, p.stderr.decode("utf-8", "replace")

    def key_line(self, stderr):
        for line in stderr.splitlines():
            line = strip_time(line)
            if line.startswith(KEY_LINE):
                return line[len(KEY_LINE):]
        self.fail("no key file line in:\n" + stderr)


class CommandLineTest(StartUpCase):
    def test_help_in_every_form_prints_usage_and_exits_0(self):
        for args in (["-h"], ["-help"], ["--help"], ["--h"], ["-h=1"], ["-help=anything"],
                     ["-key", "k", "-h"]):
            with self.subTest(args=args):
                rc, err = self.run_node(*args)
                self.assertEqual(rc, 0)
                self.assertEqual(err, USAGE.format(prog=NODE_ARGV0))

    def test_rejected_command_lines_complain_then_print_usage_with_status_2(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope"),
            (["--nope=3"], "flag provided but not defined: -nope"),
            (["-key"], "flag needs an argument: -key"),
            (["-print-key", "-status"], "flag needs an argument: -status"),
            (["-print-key=maybe"], 'invalid boolean value "maybe" for -print-key: parse error'),
            (["-print-key="], 'invalid boolean value "" for -print-key: parse error'),
            (["---key"], "bad flag syntax: ---key"),
            (["-=x"], "bad flag syntax: -=x"),
        ]
        for args, complaint in cases:
            with self.subTest(args=args):
                rc, err = self.run_node(*args)
                self.assertEqual(rc, 2)
                self.assertEqual(err, complaint + "\n" + USAGE.format(prog=NODE_ARGV0))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "home", ".config")))

    @unittest.skipIf(NODE_ARGV0 != NODE, "a wrapper hides the name the node was invoked by")
    def test_program_name_is_the_path_as_invoked(self):
        cmd = command(NODE, "-h")
        p = self.execute(["./tavrin-copy"] + cmd[1:], executable=cmd[0], env=self.env,
                         timeout=30)
        self.assertEqual(p.stderr.decode(), USAGE.format(prog="./tavrin-copy"))

    def test_print_key_forms_and_parsing_stops(self):
        k = os.path.join(self.dir, "k.json")
        other = os.path.join(self.dir, "other.json")
        # A stray word ends parsing: the later -key has no effect.
        rc, err = self.run_node("-key", k, "-print-key", "stray", "-key", other)
        self.assertEqual(rc, 0)
        self.assertEqual(self.key_line(err), k)
        self.assertFalse(os.path.exists(other))
        # "-print-key false": the flag is on and "false" ends parsing.
        rc, err = self.run_node("-key", k, "-print-key", "false", "-nope")
        self.assertEqual(rc, 0)
        # A repeated option takes its last value; "--" ends parsing.
        rc, err = self.run_node("-key", other, "--key=" + k, "-print-key", "--", "-nope")
        self.assertEqual((rc, self.key_line(err)), (0, k))
        for spelling in ("1", "t", "T", "TRUE", "true", "True"):
            rc, _ = self.run_node("-key", k, "-print-key=" + spelling)
            self.assertEqual(rc, 0, spelling)

    def test_print_key_false_and_a_key_path_named_like_an_option_start_the_node(self):
        env = dict(self.env, KELDRAN_RELAY_URLS=",")  # an empty relay set: no traffic
        for args, key in ((["-key", "k.json", "-print-key=false"], "k.json"),
                          (["-key", "-print-key"], "-print-key")):
            with self.subTest(args=args):
                node = self.spawn(command(NODE, *args, "-status", "s.json"), env=env)
                node.wait_line(r"KELDRAN background validator node started: ", timeout=10)
                self.assertEqual(self.key_line("\n".join(node.lines)), key)
                node.send(signal.SIGTERM)
                self.assertEqual(node.wait(timeout=10), 0)


class PathResolutionTest(StartUpCase):
    def test_key_path_resolution(self):
        cfg = os.path.join(self.dir, "cfg")
        cases = [
            ({"XDG_CONFIG_HOME": cfg + "/"}, [], cfg + "/Quillmarsh/tavrin-node-key.json"),
            ({"XDG_CONFIG_HOME": cfg + "//./x/.."}, [], cfg + "/Quillmarsh/tavrin-node-key.json"),
            ({"XDG_CONFIG_HOME": "rel/cfg", "HOME": "/nonexistent"}, [],
             "keldran-tavrin-node-key.json"),
            ({"XDG_CONFIG_HOME": "", "HOME": ""}, [], "keldran-tavrin-node-key.json"),
            ({"HOME": "home/u"}, [], "home/u/.config/Quillmarsh/tavrin-node-key.json"),
            ({}, ["-key", "   "], "   "),
            ({"KELDRAN_TAVRIN_KEY_PATH": "var.json"}, ["-key="], "var.json"),
            ({"KELDRAN_TAVRIN_KEY_PATH": "var.json"}, ["-key", ""], "var.json"),
            ({"KELDRAN_TAVRIN_KEY_PATH": "var.json"}, ["-key", "opt.json"], "opt.json"),
        ]
        for extra, args, want in cases:
            with self.subTest(env=extra, args=args):
                env = dict(self.env)
                env.pop("HOME")
                env.update(extra)
                rc, err = self.run_node(*args, "-print-key", env=env)
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.key_line(err), want)
                self.assertTrue(os.path.isfile(os.path.join(self.dir, want)), want)


class IdentityTest(StartUpCase):
    def test_first_start_creates_the_key_file_and_later_starts_load_it(self):
        for mask in (0o022, 0o077):
            with self.subTest(umask=oct(mask)):
                key = os.path.join(self.dir, "m%o" % mask, "deep", "key.json")
                old = os.umask(mask)
                try:
                    rc, err = self.run_node("-key", key, "-print-key")
                finally:
                    os.umask(old)
                self.assertEqual(rc, 0)
                lines = err.splitlines()
                for line in lines:
                    self.assertRegex(line, LOG_PREFIX)
                doc = slurp(key, binary=True)
                record = json.loads(doc)
                self.assertEqual(list(record), ["node_id", "public_key", "private_key",
                                                "created_at", "format"])
                self.assertFalse(doc.endswith(b"\n"))
                self.assertEqual(doc.decode(), json.dumps(record, indent=2))
                node_id = record["node_id"]
                self.assertRegex(node_id, r"^kel-[0-9a-f]{12}$")
                self.assertRegex(record["private_key"], r"^[0-9a-f]{128}$")
                self.assertEqual(record["private_key"][64:], record["public_key"])
                self.assertRegex(record["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertEqual(record["format"], "keldran-background-ed25519-v1")
                self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(key)).st_mode), 0o700)
                self.assertEqual([strip_time(l) for l in lines], [
                    "Node identity: " + node_id,
                    "Public key:    " + record["public_key"],
                    "Key file:      " + key,
                    "New identity created. This key file IS your node's identity.",
                    "Back it up now. If it's lost, this node ID cannot be recovered,",
                    "and all uptime proven under %s is orphaned for good." % node_id,
                    "Keep it private: anyone who has this file can act as this node.",
                ])
                self.assertNotIn(record["private_key"], err)

                rc, err = self.run_node("-key", key, "-print-key")
                self.assertEqual(rc, 0)
                self.assertEqual([strip_time(l) for l in err.splitlines()], [
                    "Node identity: " + node_id,
                    "Public key:    " + record["public_key"],
                    "Key file:      " + key,
                ])
                self.assertEqual(slurp(key, binary=True), doc)

    def test_a_new_identity_under_a_default_host_name_is_warned_of(self):
        # A UTS namespace of its own gives the node the host name; run by another user than
        # root, inside a user namespace, where that user is root.
        if shutil.which("unshare") is None:
            self.fail("unshare (util-linux) is needed for a host name of the test's own")
        wrap = [shutil.which("unshare"), "--uts"]
        if os.geteuid() != 0:
            wrap += ["--user", "--map-root-user"]
        set_host = ("import os, socket, sys; socket.sethostname(sys.argv[1]); "
                    "os.execv(sys.argv[2], sys.argv[2:])")
        advice = (", which other machines share, so theirs may be the same; give this machine a "
                  "host name of its own, then remove the new key file before the node is used: "
                  "rm ")
        cases = [
            # (host name, the words for it in the warning; None: no warning)
            ("raspberrypi", 'the default host name "raspberrypi"'),
            ("DietPi", 'the default host name "DietPi"'),
            ("localhost.localdomain", 'the default host name "localhost.localdomain"'),
            ("", "an empty host name"),
            ("pi-kitchen", None),
        ]
        for i, (host, words) in enumerate(cases):
            with self.subTest(host=host):
                key = os.path.join(self.dir, "host%d" % i, "key.json")
                cmd = wrap + [sys.executable, "-c", set_host, host] + command(
                    NODE, "-key", key, "-print-key")
                runs = []
                for _ in range(2):  # made, then loaded
                    p = self.execute(cmd, env=self.env, timeout=30)
                    runs.append((p.returncode, [strip_time(l) for l in
                                                p.stderr.decode("utf-8", "replace").splitlines()]))
                (made_rc, made), (loaded_rc, loaded) = runs
                self.assertEqual((made_rc, loaded_rc), (0, 0), runs)
                self.assertIn("New identity created. This key file IS your node's identity.",
                              made)
                warnings = [l for l in made + loaded if l.startswith("new node ID made from")]
                if words is None:
                    self.assertEqual(warnings, [])
                    continue
                # Once, after the identity report, when the key file is made; never when it
                # is loaded, as its node ID is kept whatever the host name is now.
                self.assertEqual(made[-1], "new node ID made from " + words + advice + key)
                self.assertEqual(warnings, [made[-1]])
                self.assertEqual(len(loaded), 3, loaded)

    def test_a_new_key_file_is_synced_before_it_takes_its_name_and_every_folder_after(self):
        if shutil.which("strace") is None:
            self.fail("strace is needed to see the node's fsync calls")
        call = re.compile(r'^(\d+) +(openat|close|fsync)\((?:AT_FDCWD, "([^"]*)"|(\d+))'
                          r'.*\) += (-?\d+)')
        linked = re.compile(r'^\d+ +link(?:at)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)"'
                            r'.*\) += 0')
        cases = {
            # The document is synced under a name of its own and only then linked to the key
            # path. Each made folder's name lives in its parent: all of them, and the folder
            # that already stood, are synced once the file has its name.
            "folders made": ("a/b/key.json", ["a/b", "a", "."]),
            "folder present": ("key.json", ["."]),
        }
        # LeakSanitizer (in a sanitizer build) can't run under ptrace.
        env = dict(self.env, ASAN_OPTIONS="detect_leaks=0")
        for name, (rel, folders) in cases.items():
            with self.subTest(name):
                top = tempfile.mkdtemp(dir=self.dir)
                trace = os.path.join(self.dir, "trace")
                p = self.execute(["strace", "-f", "-qq", "-o", trace,
                                  "-e", "trace=openat,close,fsync,link,linkat"] +
                                 command(NODE, "-key", os.path.join(top, rel), "-print-key"),
                                 env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                open_fds, events = {}, []
                for line in slurp(trace).splitlines():
                    m = linked.match(line)
                    if m is not None:
                        events.append(("link",) + tuple(os.path.relpath(x, top)
                                                        for x in m.groups()))
                    m = call.match(line)
                    if m is None:
                        continue
                    pid, what, path, fd, result = m.groups()
                    if what == "openat" and int(result) >= 0:
                        open_fds[(pid, result)] = path
                    elif what == "close":
                        open_fds.pop((pid, fd), None)
                    elif what == "fsync" and result == "0":
                        synced = open_fds.get((pid, fd))
                        if synced is not None and (synced + "/").startswith(top + "/"):
                            events.append(("sync", os.path.relpath(synced, top)))
                self.assertGreaterEqual(len(events), 2, events)
                temp = events[0][1]
                folder, base = os.path.split(rel)
                self.assertRegex(temp, "^%s[.]%s[.][A-Za-z0-9]{6}$" % (
                    re.escape(folder + "/" if folder else ""), re.escape(base)))
                self.assertEqual(events, [("sync", temp), ("link", temp, rel)] +
                                 [("sync", f) for f in folders])
                self.assertFalse(os.path.lexists(os.path.join(top, temp)))
                self.assertEqual(os.listdir(os.path.join(top, folder)), [base])

    def test_created_at_is_utc_whatever_the_time_zone(self):
        key = os.path.join(self.dir, "k.json")
        env = dict(self.env, TZ="Asia/Kathmandu")
        rc, err = self.run_node("-key", key, "-print-key", env=env)
        self.assertEqual(rc, 0)
        created = json.loads(slurp(key))["created_at"]
        self.assertTrue(created.endswith("Z"))
        import datetime
        utc = datetime.datetime.strptime(created, "%Y-%m-%dT%H:%M:%SZ")
        local = datetime.datetime.strptime(err.splitlines()[0][:19], "%Y/%m/%d %H:%M:%S")
        # Kathmandu is UTC+05:45: the log's local time is ahead by that much.
        offset = (local - utc).total_seconds()
        self.assertTrue(abs(offset - 20700) <= 2, offset)

    def test_load_failures_end_with_one_key_error_line_and_status_1(self):
        good = "a" * 128
        cases = [
            ("{}", "private key must be 64 bytes, got 0"),
            ("null", "private key must be 64 bytes, got 0"),
            ('{"private_key":"%s"}' % good[:126], "private key must be 64 bytes, got 63"),
            ('{"node_id":"n","public_key":"","private_key":"%s"}' % good,
             "stored key is missing node_id or public_key"),
            ('{"private_key":"0X%s"}' % good, None),
            ('{"private_key":"%s"}' % good[:127], None),
            ('{"node_id":5}', None),
            ("", None),
            ("[]", None),
            ('"x"', None),
            ("{} x", None),
        ]
        for doc, text in cases:
            with self.subTest(doc=doc):
                key = os.path.join(self.dir, "bad.json")
                with open(key, "w") as f:
                    f.write(doc)
                rc, err = self.run_node("-key", key, "-print-key")
                self.assertEqual(rc, 1)
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                msg = strip_time(lines[0])
                self.assertTrue(msg.startswith("node key error: "), msg)
                if text is not None:
                    self.assertEqual(msg, "node key error: " + text)
                self.assertEqual(slurp(key), doc)

        rc, err = self.run_node("-key", self.dir, "-print-key")  # a folder is not absent
        self.assertEqual(rc, 1)
        self.assertTrue(strip_time(err.splitlines()[0]).startswith("node key error: "))

    def test_a_dangling_symbolic_link_at_the_key_path_is_refused(self):
        d = self.dir
        cases = {
            # name: (links as (path, text), where the chain ends)
            "absolute": ([("k1.json", os.path.join(d, "gone1.json"))], "gone1.json"),
            "relative": ([("k2.json", "gone2.json")], "gone2.json"),
            "into a missing folder": ([("k3.json", "nowhere/key.json")], "nowhere/key.json"),
            "chain": ([("k4.json", "sub/hop.json"), ("sub/hop.json", "../gone4.json")],
                      "sub/../gone4.json"),
        }
        os.mkdir(os.path.join(d, "sub"))
        for name, (links, end) in cases.items():
            with self.subTest(name):
                for path, text in links:
                    os.symlink(text, os.path.join(d, path))
                key = os.path.join(d, links[0][0])
                rc, err = self.run_node("-key", key, "-print-key")
                self.assertEqual(rc, 1)
                self.assertEqual([strip_time(l) for l in err.splitlines()], [
                    "node key error: %s is a symbolic link to %s, which does not exist"
                    % (key, os.path.join(d, end))])
                self.assertFalse(os.path.lexists(os.path.join(d, end)))
                self.assertEqual(os.readlink(key), links[0][1])
        self.assertFalse(os.path.lexists(os.path.join(d, "nowhere")))

        real = os.path.join(d, "real.json")
        rc, made = self.run_node("-key", real, "-print-key")
        self.assertEqual(rc, 0, made)
        link = os.path.join(d, "link.json")
        os.symlink("real.json", link)
        rc, err = self.run_node("-key", link, "-print-key")
        self.assertEqual(rc, 0, err)
        self.assertEqual([strip_time(l) for l in err.splitlines()],
                         [strip_time(l) for l in made.splitlines()[:2]] + ["Key file:      " + link])

    def test_a_loaded_key_is_taken_as_stored(self):
        key = os.path.join(self.dir, "k.json")
        with open(key, "w") as f:
            f.write('{"NODE_ID":"first","node_id":"second","Public_\u212aey":"pk",'
                    '"private_key":"  0x%s\\n","extra":[[{}]]}' % ("A" * 128))
        rc, err = self.run_node("-key", key, "-print-key")
        self.assertEqual(rc, 0, err)
        self.assertEqual([strip_time(l) for l in err.splitlines()][:2],
                         ["Node identity: second", "Public key:    pk"])


if __name__ == "__main__":
    unittest.main()
