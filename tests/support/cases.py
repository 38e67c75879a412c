"""The test cases that run the node or the driver: one base for all of them, so that every
run is checked for a leaked private key, and the same with a test relay started."""

import json
import os
import signal
import tempfile
import unittest

from support import certs
from support.node import DRIVER, NODE, command, key_paths, leaks, private_key
from support.process import Proc, run, split_lines, strip_time
from support.relay import TestRelay


def clean_env(**extra):
    """This process's environment without proxy or CA variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("SSL_CERT_")}
    env.update(extra)
    return env


class NodeCase(unittest.TestCase):
    """Runs the node and the driver with their files in a fresh folder, `dir`, and a clean
    environment, `env` (PATH, and HOME inside that folder). After every test it checks that
    the private key of any key file its runs used (`key_path`, and each one a node's
    identity report names) showed up neither in what they wrote on standard error or
    output nor in any file under the folder but the key files themselves."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.key_path = os.path.join(self.dir, "cfg", "key.json")
        self.status_path = os.path.join(self.dir, "cfg", "status.json")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "HOME": os.path.join(self.dir, "home")}
        self.procs = []
        self._outputs = []  # (name, bytes or lines, cwd) of every finished run
        self._secrets = set()

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.send(signal.SIGKILL)
            p.wait(timeout=10)
        for p in self.procs:
            self._outputs.append((" ".join(p.cmd) + " (standard error)", p.lines, p.cwd))
            self._outputs.append((" ".join(p.cmd) + " (standard output)", p.out, p.cwd))
        self._learn_keys()
        texts = [(name, "\n".join(text) if isinstance(text, list) else text)
                 for name, text, _ in self._outputs]
        found = leaks(self._secrets, texts, self.dir, self._key_files())
        self.tmp.cleanup()
        self.assertEqual(found, [], "the private key showed up there")

    def _key_files(self):
        files = {self.key_path}
        for _, text, cwd in self._outputs:
            if isinstance(text, list):
                files.update(key_paths(text, cwd))
        return files

    def _learn_keys(self):
        for path in self._key_files():
            secret = private_key(path)
            if secret:
                self._secrets.add(secret)

    # ---- runs

    def spawn(self, cmd, env=None, cwd=None, **kw):
        """Starts `cmd` (formed by node.command, maybe behind wrappers) in `cwd` (default:
        the test's folder) with `env` (default: the clean environment); returns its Proc,
        which the test's end kills if still running."""
        p = Proc(cmd, env=self.env if env is None else env, cwd=cwd or self.dir, **kw)
        self.procs.append(p)
        return p

    def start(self, relays, *args, env=None, roots=None, wrap=(), binary=NODE, **kw):
        """Starts the node (`binary`, by default the build's) with `key_path` and
        `status_path` on `relays` (None: no -relay option), with `args`, with `env` added to
        the clean environment, `wrap` (such as strace and its options) in front of it, and
        the folder `roots` as the system's trusted roots when given (see certs.with_roots)."""
        e = dict(self.env)
        e.update(env or {})
        cmd = ["-key", self.key_path, "-status", self.status_path]
        if relays is not None:
            cmd += ["-relay", ",".join(relays) if relays else ","]
        cmd = list(wrap) + command(binary, *cmd, *args)
        if roots is not None:
            cmd = certs.with_roots(cmd, roots)
        return self.spawn(cmd, env=e, **kw)

    def execute(self, cmd, env=None, cwd=None, timeout=60, **kw):
        """Runs `cmd` to its end in `cwd` (default: the test's folder) with `env` (default:
        this process's environment); returns the subprocess.CompletedProcess."""
        cwd = cwd or self.dir
        p = run(cmd, env=env, timeout=timeout, cwd=cwd, **kw)
        self._outputs.append((" ".join(cmd) + " (standard error)", split_lines(p.stderr), cwd))
        self._outputs.append((" ".join(cmd) + " (standard output)", p.stdout, cwd))
        self._learn_keys()  # now: a later run may replace the file
        return p

    def run_command(self, cmd, env=None, cwd=None, timeout=60, **kw):
        """`execute`; returns (exit status, standard error lines)."""
        p = self.execute(cmd, env=env, cwd=cwd, timeout=timeout, **kw)
        return p.returncode, split_lines(p.stderr)

    def drive(self, *args, env=None, timeout=60, roots=None):
        """Runs the driver with `args` in `env` (default: clean_env()), with the folder
        `roots` as the system's trusted roots when given (see certs.with_roots); returns
        (exit status, log messages without their time)."""
        cmd = command(DRIVER, *args)
        if roots is not None:
            cmd = certs.with_roots(cmd, roots)
        rc, lines = self.run_command(cmd, env=env or clean_env(), timeout=timeout)
        return rc, [strip_time(l) for l in lines]

    def new_relay(self, **kw):
        """A started test relay (TestRelay(**kw)), stopped at the test's end."""
        r = TestRelay(**kw).start()
        self.addCleanup(r.stop)
        return r

    # ---- what the node left

    def messages(self, proc):
        return [strip_time(l) for l in proc.lines]

    def status(self):
        with open(self.status_path) as f:
            return json.load(f)

    def key(self):
        with open(self.key_path) as f:
            return json.load(f)


class TLSCase(NodeCase):
    """A NodeCase with, for the whole class, a folder `fixtures` holding a CA (`ca`), a
    server certificate it signed for `certificate_names()` (`cert`, `cert_key`) and a stand-in
    for the system's roots that does not hold the CA (`roots`, see certs.system_roots)."""

    @classmethod
    def certificate_names(cls):
        return ("127.0.0.1", "localhost")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fixtures = tempfile.TemporaryDirectory()
        d = cls.fixtures.name
        cls.ca = certs.make_ca(d)
        cls.cert, cls.cert_key = certs.make_cert(d, cls.ca, names=tuple(cls.certificate_names()))
        cls.roots = certs.system_roots(d)

    @classmethod
    def tearDownClass(cls):
        cls.fixtures.cleanup()
        super().tearDownClass()


class RelayCase(NodeCase):
    """A NodeCase with a test relay, `relay`, started for every test."""

    def setUp(self):
        super().setUp()
        self.relay = self.new_relay()

    def url(self, path):
        return self.relay.url + path

    def requests_to(self, path):
        return [r for r in self.relay.requests if r.path == path]
