"""Running the real binaries from the end-to-end tests.

CTest passes the binaries in TAVRIN_NODE and TAVRIN_DRIVER. When one is missing, its
path below names a file that cannot exist, so every test that needs it fails with that
name in the error instead of being skipped.
"""

import os
import re
import subprocess
import threading
import time

NODE = os.environ.get("TAVRIN_NODE") or "/TAVRIN_NODE-is-not-set"
DRIVER = os.environ.get("TAVRIN_DRIVER") or "/TAVRIN_DRIVER-is-not-set"
# The path the node sees as its own name: differs from NODE when NODE is a
# wrapper (such as one that runs it under valgrind).
NODE_ARGV0 = os.environ.get("TAVRIN_NODE_ARGV0") or NODE
# The emulator (qemu-user) that runs the binaries of a cross build, empty for this
# machine's own; strace then sees the emulator's system calls rather than the node's.
EMULATOR = os.environ.get("TAVRIN_EMULATOR", "")
# The build's version, as the node sends it in its User-Agent.
VERSION = os.environ.get("TAVRIN_VERSION") or "TAVRIN_VERSION-is-not-set"

_LOG_TIME = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def strip_time(line):
    """The log line without its "YYYY/MM/DD hh:mm:ss " prefix."""
    return _LOG_TIME.sub("", line, count=1)


def _check_binary(cmd):
    path = cmd[0]
    if path in ("/TAVRIN_NODE-is-not-set", "/TAVRIN_DRIVER-is-not-set"):
        raise AssertionError("%s: run the end-to-end tests through CTest, which sets it"
                             % path.strip("/"))


def _lines(data):
    """Splits on line feeds only, so a stray carriage return stays inside its line.
    Bytes that are not UTF-8 survive as surrogate escapes."""
    text = data.decode("utf-8", "surrogateescape")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def run(cmd, env=None, timeout=60, **kw):
    """Runs `cmd` to its end; returns (exit status, standard error lines)."""
    _check_binary(cmd)
    p = subprocess.run(cmd, env=env, timeout=timeout, stdin=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, **kw)
    return p.returncode, _lines(p.stderr)


class Proc:
    """A long-running process whose standard error is collected line by line."""

    def __init__(self, cmd, env=None, **kw):
        _check_binary(cmd)
        self.cmd = list(cmd)
        self.lines = []
        self.out = b""
        self._cond = threading.Condition()
        self._eof = False
        self.p = subprocess.Popen(self.cmd, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
        self.pid = self.p.pid
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._out = threading.Thread(target=self._read_out, daemon=True)
        self._err.start()
        self._out.start()

    def _read_err(self):
        for raw in iter(self.p.stderr.readline, b""):
            line = raw[:-1] if raw.endswith(b"\n") else raw
            with self._cond:
                self.lines.append(line.decode("utf-8", "surrogateescape"))
                self._cond.notify_all()
        self.p.stderr.close()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_out(self):
        data = self.p.stdout.read()
        self.p.stdout.close()
        with self._cond:
            self.out = data

    def wait_line(self, regex, timeout=20, count=1):
        """Waits until `count` lines match `regex` (re.search) and returns the last of
        them. Fails at once if standard error ends first, else when `timeout` runs out."""
        pattern = re.compile(regex)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [l for l in self.lines if pattern.search(l)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    why = "the process closed standard error" if self._eof else \
                        "%ss went by" % timeout
                    raise AssertionError("no line %r (%d wanted) before %s; lines:\n%s" % (
                        regex, count, why, "\n".join(self.lines)))
                self._cond.wait(left)

    def send(self, sig):
        self.p.send_signal(sig)

    def poll(self):
        return self.p.poll()

    def wait(self, timeout=30):
        """Waits for the exit and for the last line; returns the exit status (negative:
        the number of the signal that ended it)."""
        rc = self.p.wait(timeout=timeout)
        self._err.join(timeout=timeout)
        self._out.join(timeout=timeout)
        return rc

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        return self.wait()


def slurp(path, binary=False):
    """The whole content of the file at `path`, closed again at once."""
    with open(path, "rb" if binary else "r") as f:
        return f.read()
