"""A running node in a temporary home, for the end-to-end tests."""

import json
import os
import signal
import tempfile
import unittest

import certs
from harness import NODE, Proc, strip_time


class NodeTestCase(unittest.TestCase):
    """Starts `tavrinnode` with its files in a fresh folder and checks, after every
    test, that the private key never showed up in its log or status file."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.key_path = os.path.join(self.dir, "cfg", "key.json")
        self.status_path = os.path.join(self.dir, "cfg", "status.json")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "HOME": os.path.join(self.dir, "home")}
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.send(signal.SIGKILL)
                p.wait(timeout=10)
        try:
            secret = self.key()["private_key"]
        except (OSError, ValueError, KeyError):
            secret = None
        if secret:
            for p in self.procs:
                self.assertNotIn(secret, "\n".join(p.lines))
            if os.path.exists(self.status_path):
                with open(self.status_path, errors="replace") as f:
                    self.assertNotIn(secret, f.read())
        self.tmp.cleanup()

    def start(self, relays, *args, env=None, roots=None, wrap=(), **kw):
        """Starts the node on `relays` (None: no -relay option), with `args` and `env` added
        to the clean environment, `wrap` (such as strace and its options) in front of it,
        and the folder `roots` as the system's trusted roots when given (see
        certs.with_roots)."""
        e = dict(self.env)
        e.update(env or {})
        cmd = list(wrap) + [NODE, "-key", self.key_path, "-status", self.status_path]
        if relays is not None:
            cmd += ["-relay", ",".join(relays) if relays else ","]
        cmd += list(args)
        if roots is not None:
            cmd = certs.with_roots(cmd, roots)
        p = Proc(cmd, env=e, cwd=self.dir, **kw)
        self.procs.append(p)
        return p

    def messages(self, proc):
        return [strip_time(l) for l in proc.lines]

    def status(self):
        with open(self.status_path) as f:
            return json.load(f)

    def key(self):
        with open(self.key_path) as f:
            return json.load(f)
