"""Processes under test and their standard error, read line by line as it comes.

A line is split on line feeds only, so that a stray carriage return stays inside it, and
decoded as UTF-8 with surrogate escapes, so that no byte is lost. Each line is kept with the
monotonic time it was read.
"""

import os
import re
import subprocess
import threading
import time

LOG_TIME = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def strip_time(line):
    """The log line without its "YYYY/MM/DD hh:mm:ss " prefix."""
    return LOG_TIME.sub("", line, count=1)


def decode(raw):
    return raw.decode("utf-8", "surrogateescape")


def split_lines(data):
    """The lines of the bytes `data`; a last line without its line feed counts."""
    lines = decode(data).split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


class LineReader:
    """Reads the pipe `stream` to its end on a thread of its own. Every line goes into
    `lines`, with the time it was read in `times`; `on_line(text, when)`, when given, is
    called on that thread for each, before anyone waiting is woken."""

    def __init__(self, stream, on_line=None):
        self.lines = []
        self.times = []
        self.eof = False
        self._taken = 0
        self._on_line = on_line
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        try:
            for raw in iter(stream.readline, b""):
                when = time.monotonic()
                text = decode(raw[:-1] if raw.endswith(b"\n") else raw)
                if self._on_line:
                    self._on_line(text, when)
                with self._cond:
                    self.lines.append(text)
                    self.times.append(when)
                    self._cond.notify_all()
        finally:
            stream.close()
            with self._cond:
                self.eof = True
                self._cond.notify_all()

    def wait_for(self, test, timeout):
        """Waits until `test()` holds (it is tried again after every line), the stream has
        ended or `timeout` seconds have gone by; returns what `test()` returned last."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = test()
                left = deadline - time.monotonic()
                if got or self.eof or left <= 0:
                    return got
                self._cond.wait(left)

    def wait_line(self, regex, timeout=20, count=1):
        """Waits until `count` lines match `regex` (re.search) and returns the last of
        them. Fails at once if the stream ends first, else when `timeout` runs out."""
        pattern = re.compile(regex)

        def found():
            hits = [l for l in self.lines if pattern.search(l)]
            return hits[count - 1] if len(hits) >= count else None

        line = self.wait_for(found, timeout)
        if line is None:
            why = "the process closed standard error" if self.eof else "%ss went by" % timeout
            raise AssertionError("no line %r (%d wanted) before %s; lines:\n%s" % (
                regex, count, why, "\n".join(self.lines)))
        return line

    def next(self, deadline):
        """The next line not yet taken by `next`, as (text, time read); None once the stream
        has ended. Raises TimeoutError at the monotonic time `deadline`."""
        with self._cond:
            while self._taken >= len(self.lines):
                left = deadline - time.monotonic()
                if self.eof:
                    return None
                if left <= 0:
                    raise TimeoutError("timed out waiting for output")
                self._cond.wait(left)
            i = self._taken
            self._taken += 1
            return self.lines[i], self.times[i]

    def join(self, timeout=None):
        """Waits for the end of the stream and the last line."""
        self._thread.join(timeout)


def run(cmd, env=None, timeout=60, **kw):
    """Runs `cmd` to its end; returns the subprocess.CompletedProcess, with both outputs as
    bytes."""
    return subprocess.run(cmd, env=env, timeout=timeout, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


class Proc:
    """A long-running process whose standard error is read line by line (`lines`,
    `wait_line`) and whose standard output is collected whole (`out`, once it has ended)."""

    def __init__(self, cmd, env=None, **kw):
        self.cmd = list(cmd)
        self.cwd = kw.get("cwd") or os.getcwd()
        self.out = b""
        self.p = subprocess.Popen(self.cmd, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
        self.pid = self.p.pid
        self.err = LineReader(self.p.stderr)
        self.lines = self.err.lines
        self._out = threading.Thread(target=self._read_out, daemon=True)
        self._out.start()

    def _read_out(self):
        data = self.p.stdout.read()
        self.p.stdout.close()
        self.out = data

    def wait_line(self, regex, timeout=20, count=1):
        return self.err.wait_line(regex, timeout, count)

    def send(self, sig):
        self.p.send_signal(sig)

    def poll(self):
        return self.p.poll()

    def wait(self, timeout=30):
        """Waits for the exit and for the last line; returns the exit status (negative:
        the number of the signal that ended it)."""
        rc = self.p.wait(timeout=timeout)
        self.err.join(timeout=timeout)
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
