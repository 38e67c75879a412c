"""The run loop's edges: the descriptor limit, failures that end the node, signals while
it stops."""

import itertools
import os
import re
import resource
import signal
import unittest

from support.cases import NodeCase
from support.node import EMULATOR, WRAPPED
from syscalls import calls, first, traced, tracee_of

STOPPED = "KELDRAN background validator node stopped"
WRAPPED_WHY = "a wrapper (valgrind, qemu) owns the process's descriptors and system calls"


def nofile_limit(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def soft_nofile(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open files limit for %d" % pid)


class DescriptorTest(NodeCase):
    def start_relays(self, n):
        return [self.new_relay() for _ in range(n)]

    @unittest.skipIf(WRAPPED, WRAPPED_WHY)
    def test_a_first_cycle_that_uses_up_the_descriptors_leaves_the_timer_alone(self):
        # Descriptors 3 to 39 come open from the parent, so that of a limit of 48 the first
        # cycle's connections to twenty relays take all that is left.
        relays = self.start_relays(20)
        hold = ["bash", "-c", 'for ((fd = 3; fd < 40; fd++)); do eval "exec $fd</dev/null"; '
                'done; exec "$@"', "bash"]
        node = self.start([r.url for r in relays], wrap=hold, preexec_fn=nofile_limit(48, 48))
        node.wait_line(r"mailbox .*%s: " % re.escape(relays[-1].url), timeout=30)
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0, self.messages(node)[-3:])
        self.assertEqual(self.messages(node)[-1], STOPPED)

    @unittest.skipIf(WRAPPED, WRAPPED_WHY)
    def test_the_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        relays = self.start_relays(20)
        node = self.start([r.url for r in relays], preexec_fn=nofile_limit(16, 4096))
        node.wait_line(r"mailbox poll via %s: " % re.escape(relays[-1].url), timeout=30)
        self.assertEqual(soft_nofile(node.pid), 4096)
        msgs = self.messages(node)
        self.assertEqual(len([m for m in msgs if " accepted for " in m]), 40, msgs)

    @unittest.skipIf(WRAPPED, WRAPPED_WHY)
    def test_timer_and_signals_are_made_before_the_first_connection(self):
        relay = self.start_relays(1)[0]
        trace = os.path.join(self.dir, "trace")
        node = self.start([relay.url], wrap=traced(trace), preexec_fn=nofile_limit(1024, 4096))
        node.wait_line(r"mailbox poll via ", timeout=20)
        os.kill(tracee_of(self, node), signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)
        seen = calls(trace)
        bound = first(seen, "signalfd4")
        made = first(seen, "timerfd_create")
        connected = first(seen, "connect", "AF_INET")
        armed = first(seen, "timerfd_settime")
        self.assertLess(max(bound, made), connected)
        self.assertLess(first(seen, "prlimit64", "RLIMIT_NOFILE, {"), min(bound, made))
        # Armed only once the first cycle's three requests are out.
        sent = [i for i, (name, rest) in enumerate(seen) if name == "sendto" and
                re.match(r'\d+, "(POST|GET) ', rest)]
        self.assertGreater(armed, sent[2])


class FailureTest(NodeCase):
    @unittest.skipIf(WRAPPED, WRAPPED_WHY)
    def test_a_run_loop_that_cannot_go_on_ends_with_status_3_and_says_why(self):
        cases = [
            # A node without relays waits nowhere else than in its run loop (poll, or
            # ppoll where the architecture has no poll call, as arm64).
            ("poll,ppoll:error=ENOMEM:when=1+", "wait failed: Cannot allocate memory"),
            ("timerfd_create:error=EMFILE", "periodic timer failed: Too many open files"),
            ("timerfd_settime:error=EINVAL", "periodic timer failed: Invalid argument"),
        ]
        for inject, line in cases:
            with self.subTest(inject=inject):
                node = self.start([], wrap=traced(os.devnull, "-e", "inject=" + inject))
                self.assertEqual(node.wait(timeout=20), 3)
                msgs = self.messages(node)
                self.assertEqual(msgs[-1], line)
                self.assertNotIn(STOPPED, msgs)


class StopTest(NodeCase):
    def signal_until_gone(self, proc, pid):
        """Sends SIGTERM and SIGINT in turn, as fast as they go, once the stop line is
        out and until the process is gone; returns its exit status."""
        proc.wait_line(STOPPED + "$", timeout=10)
        sigs = itertools.cycle([signal.SIGTERM, signal.SIGINT])
        while proc.poll() is None:
            try:
                os.kill(pid, next(sigs))
            except ProcessLookupError:
                break
        return proc.wait(timeout=20)

    def test_signals_after_the_stop_line_never_end_the_node_otherwise(self):
        for run in range(20):
            with self.subTest(run=run):
                node = self.start([])
                node.wait_line(r"\d\d:\d\d Look this node up on ", timeout=10)
                node.send(signal.SIGTERM)
                self.assertEqual(self.signal_until_gone(node, node.pid), 0)
                self.assertEqual(self.messages(node)[-1], STOPPED)

    @unittest.skipIf(WRAPPED, WRAPPED_WHY)
    @unittest.skipIf(EMULATOR, "under %s the signal calls strace slows are the emulator's: it "
                     "sets its own handlers for every signal at start and keeps the node's "
                     "dispositions and mask to itself" % EMULATOR)
    def test_signals_during_a_slowed_teardown_never_end_the_node_otherwise(self):
        # Slows down the calls that restore the signals' dispositions and mask, so
        # that the teardown after the stop line lasts long enough to be hit.
        slow = traced(os.devnull, "-e", "inject=rt_sigaction,rt_sigprocmask:delay_exit=200000")
        for run in range(3):
            with self.subTest(run=run):
                node = self.start([], wrap=slow)
                node.wait_line(r"\d\d:\d\d Look this node up on ", timeout=20)
                pid = tracee_of(self, node)
                os.kill(pid, signal.SIGINT)
                self.assertEqual(self.signal_until_gone(node, pid), 0)
                self.assertEqual(self.messages(node)[-1], STOPPED)


if __name__ == "__main__":
    unittest.main()
