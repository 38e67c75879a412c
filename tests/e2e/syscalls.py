"""The real node under strace: its system calls in order, and faults or delays injected
into them."""

import os
import re
import signal

_CALL = re.compile(r"^\d+ +(\w+)\((.*)$")


def traced(trace_path, *options):
    """The command prefix that runs a program under strace, following every thread and
    writing the calls that `options` select (all by default) to `trace_path`."""
    # LeakSanitizer refuses to run under ptrace and would end a sanitizer build with 1.
    return ["strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", trace_path] + \
        list(options)


def calls(trace_path):
    """The traced calls in order, as (name, the rest of the line) pairs."""
    out = []
    with open(trace_path) as f:
        for line in f:
            m = _CALL.match(line)
            if m:
                out.append((m.group(1), m.group(2)))
    return out


def first(calls_, name, contains=""):
    """The index of the first call named `name` whose text holds `contains`; fails when
    there is none."""
    for i, (n, rest) in enumerate(calls_):
        if n == name and contains in rest:
            return i
    raise AssertionError("no %s(%s...) call in the trace" % (name, contains))


def tracee_of(case, proc):
    """The pid of the program that strace runs as `proc`: signals go to it, not to strace.
    It is killed at the end of the test `case` if still alive, since strace's own end
    leaves it running."""
    path = "/proc/%d/task/%d/children" % (proc.pid, proc.pid)
    with open(path) as f:
        kids = f.read().split()
    if len(kids) != 1:
        raise AssertionError("strace runs %d processes, not 1" % len(kids))
    pid = int(kids[0])

    def reap():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    case.addCleanup(reap)
    return pid
