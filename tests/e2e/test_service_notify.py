"""The node's messages to a service manager, read from a datagram socket of the test's own
that NOTIFY_SOCKET names: READY=1, STATUS=, WATCHDOG=1, STOPPING=1."""

import datetime
import itertools
import os
import re
import select
import signal
import socket
import struct
import time
import unittest

from support.cases import NodeCase
from support.node import WRAPPED
from support.relay import Reply, TestRelay
from syscalls import calls, first, traced, tracee_of

# Linux's SO_TIMESTAMPNS (asm-generic/socket.h), which Python does not name: the kernel
# stamps each datagram as it arrives, so the test may read them late.
SO_TIMESTAMPNS = 35
STATUS = re.compile(r"^STATUS=cycle (\d+) at (\d\d:\d\d:\d\d): "
                    r"heartbeat accepted by (\d+) of (\d+) relays$")
LOG_TIME = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ")
# Runs the node with WATCHDOG_PID set to its own pid, as a manager sets it.
OWN_PID = ["sh", "-c", 'WATCHDOG_PID=$$ exec "$@"', "sh"]
_names = itertools.count()


class Manager:
    """The socket a service manager listens on: a path in `folder`, or an abstract name."""

    def __init__(self, folder=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        if folder:
            self.name = os.path.join(folder, "notify")
            self.sock.bind(self.name)
        else:
            self.name = "@tavrin-e2e-%d-%d" % (os.getpid(), next(_names))
            self.sock.bind("\0" + self.name[1:])
        self.got = []  # (arrival in seconds, text), in order

    def close(self):
        self.sock.close()

    def _read(self, timeout):
        """Takes one datagram, waiting up to `timeout`; False when none came."""
        if not select.select([self.sock], [], [], max(timeout, 0))[0]:
            return False
        data, anc, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16))
        stamp = None
        for level, kind, raw in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", raw[:16])
                stamp = sec + nsec / 1e9
        if stamp is None:
            raise AssertionError("a datagram without its arrival time")
        self.got.append((stamp, data.decode("utf-8", "surrogateescape")))
        return True

    def texts(self):
        """Every message so far, without waiting."""
        while self._read(0):
            pass
        return [t for _, t in self.got]

    def wait_for(self, regex, count=1, timeout=20):
        """Waits until `count` messages match `regex`; returns the last of them."""
        pattern = re.compile(regex)
        deadline = time.monotonic() + timeout
        while True:
            found = [t for t in self.texts() if pattern.search(t)]
            if len(found) >= count:
                return found[count - 1]
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no message %r (%d wanted) in %ss; got %r" % (
                    regex, count, timeout, self.texts()))
            self._read(left)

    def pings(self):
        return [at for at, t in self.got if t == "WATCHDOG=1"]


def poll_timeout(name, rest):
    """The milliseconds a traced poll or ppoll was allowed to wait; -1 for no limit."""
    if name == "poll":
        return int(re.search(r"\], \d+, (-?\d+)\)", rest).group(1))
    m = re.search(r"\], \d+, (NULL|\{tv_sec=(\d+), tv_nsec=(\d+)\})", rest)
    return -1 if m.group(1) == "NULL" else int(m.group(2)) * 1000 + int(m.group(3)) // 10**6


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


class NotifyTestCase(NodeCase):
    def manager(self, folder=None):
        m = Manager(folder)
        self.addCleanup(m.close)
        return m

    def relay(self, *scripts):
        r = TestRelay()
        for method, path, reply in scripts:
            r.script(method, path, reply)
        r.start()
        self.addCleanup(r.stop)
        return r


class MessagesTest(NotifyTestCase):
    def test_ready_status_and_stopping_at_a_path_and_an_abstract_address(self):
        cases = [
            ("path", self.dir, {"WATCHDOG_USEC": "30000000"}, OWN_PID, 2),
            ("abstract", None, {}, (), 1),
        ]
        for kind, folder, env, wrap, cycles in cases:
            with self.subTest(address=kind):
                self.check_messages(self.manager(folder), env, wrap, cycles)

    def check_messages(self, manager, env, wrap, cycles):
        # Every registration at `slow` is held for 2 s and then accepted without being
        # recorded, so its heartbeat is rejected: 1 of 2 relays accept.
        slow = self.relay(("POST", "/api/nodes/register", Reply(delay=2.0)))
        good = self.relay()
        env = dict(env, NOTIFY_SOCKET=manager.name)
        node = self.start([slow.url, good.url], env=env, wrap=wrap)
        slow.wait_requests(1, timeout=20)
        # The request is held: whatever came before it is all there is yet (and the
        # watchdog's first ping, when asked for, at once after READY=1).
        self.assertEqual([t for t in manager.texts() if t != "WATCHDOG=1"], ["READY=1"])
        node.wait_line(r"\d\d:\d\d Look this node up on ", timeout=5)

        want = ["READY=1"]
        for cycle in range(1, cycles + 1):
            if cycle > 1:
                slow.wait_requests(3 * cycle - 2, timeout=25)
            status = manager.wait_for(r"^STATUS=", count=cycle, timeout=25)
            # Sent once the cycle's mailbox polls are answered.
            for r in (slow, good):
                self.assertEqual(len(r.requests), 3 * cycle)
                self.assertEqual(r.requests[-1].method, "GET")
            m = STATUS.match(status)
            self.assertIsNotNone(m, status)
            self.assertEqual((int(m.group(1)), m.group(3), m.group(4)), (cycle, "1", "2"))
            last = node.wait_line(r"mailbox poll via %s: " % re.escape(good.url), count=cycle,
                                  timeout=5)
            logged = datetime.datetime.strptime(LOG_TIME.match(last).group(1),
                                                "%Y/%m/%d %H:%M:%S")
            self.assertIn(m.group(2), [(logged + datetime.timedelta(seconds=s)).strftime(
                "%H:%M:%S") for s in (0, 1)])
            want.append(status)

        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)
        want.append("STOPPING=1")
        self.assertEqual([t for t in manager.texts() if t != "WATCHDOG=1"], want)
        pings = manager.pings()
        if "WATCHDOG_USEC" not in env:
            self.assertEqual(pings, [])
            return
        # At half the 30 s interval, the first with READY=1.
        ready = manager.got[0][0]
        stopping = manager.got[-1][0]
        self.assertLess(pings[0] - ready, 0.5, manager.got)
        self.assertGreaterEqual(len(pings), 2, manager.got)
        for g in gaps(pings + [stopping]):
            self.assertLessEqual(g, 15 + 0.2, gaps(pings))
        for g in gaps(pings):
            self.assertGreaterEqual(g, 15 - 0.05, gaps(pings))

    def test_watchdog_pings_at_half_its_interval_through_a_relay_that_runs_out(self):
        manager = self.manager()
        fast = self.relay()
        hung = self.relay(("POST", "/api/nodes/register", Reply(hang=True)))
        env = {"NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": "2000000"}
        node = self.start([fast.url, hung.url], env=env, wrap=OWN_PID)
        # The registration runs into the 15 s deadline.
        manager.wait_for(r"^STATUS=cycle 1 at ", timeout=60)
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)
        texts = manager.texts()
        self.assertEqual(texts[0], "READY=1")
        ready = manager.got[0][0]
        stopping = manager.got[-1][0]
        pings = manager.pings()
        self.assertGreaterEqual(len(pings), 15, texts)
        # Never a whole interval without a ping, the one thing the manager acts on: a ping
        # late by more than that would have the node killed. A busy machine may delay one
        # by a good part of a second (0.69 s seen under the sanitizers on two cores).
        self.assertLess(max(gaps([ready] + pings + [stopping])), 2.0, gaps(pings))
        self.assertGreaterEqual(min(gaps(pings)), 0.95, gaps(pings))

    def test_a_stopped_node_pings_no_more(self):
        # What lets the manager's watchdog kill a node that hangs: no other thread
        # pings for it.
        manager = self.manager()
        env = {"NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": "2000000"}
        node = self.start([self.relay().url], env=env, wrap=OWN_PID)
        manager.wait_for(r"^STATUS=cycle 1 at ", timeout=20)
        manager.wait_for(r"^WATCHDOG=1$", count=2, timeout=5)
        pid = node.pid  # the node itself, as the wrapper execs it
        os.kill(pid, signal.SIGSTOP)
        stopped = time.monotonic()
        try:
            manager._read(0.2)  # a ping already on its way
            before = len(manager.pings())
            while time.monotonic() - stopped < 3.5:
                manager._read(3.5 - (time.monotonic() - stopped))
            self.assertEqual(len(manager.pings()), before, manager.got)
        finally:
            os.kill(pid, signal.SIGCONT)
        manager.wait_for(r"^WATCHDOG=1$", count=before + 1, timeout=1.5)
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)


@unittest.skipIf(WRAPPED, "a wrapper (valgrind, qemu) makes system calls of its own")
class SystemCallTest(NotifyTestCase):
    def test_a_socket_is_made_only_for_a_manager_and_ready_comes_before_the_first_request(
            self):
        relay = self.relay()
        manager = self.manager()
        cases = [
            ("no manager", {"WATCHDOG_USEC": "30000000"}, 0),
            ("a manager", {"NOTIFY_SOCKET": manager.name}, 1),
        ]
        for name, env, sockets in cases:
            with self.subTest(name):
                trace = os.path.join(self.dir, "trace-%d" % sockets)
                node = self.start([relay.url], env=env,
                                  wrap=traced(trace, "-e", "trace=socket,connect,write,sendto"))
                node.wait_line(r"mailbox poll via ", timeout=20)
                os.kill(tracee_of(self, node), signal.SIGTERM)
                self.assertEqual(node.wait(timeout=10), 0)
                seen = calls(trace)
                made = [rest.split(")")[0] for n, rest in seen if n == "socket" and
                        rest.startswith("AF_UNIX, SOCK_DGRAM")]
                self.assertEqual(made, ["AF_UNIX, SOCK_DGRAM|SOCK_CLOEXEC, 0"] * sockets)
                if not sockets:
                    self.assertFalse([r for n, r in seen if n == "sendto" and "=1" in r])
                    continue
                announced = first(seen, "write", "Look this")
                ready = first(seen, "sendto", '"READY=1"')
                connected = first(seen, "connect", "AF_INET")
                self.assertLess(announced, ready)
                self.assertLess(ready, connected)
                self.assertEqual(manager.texts()[-1], "STOPPING=1")

    def test_the_wait_between_ticks_wakes_only_for_a_watchdog(self):
        manager = self.manager()
        cases = [
            ("no watchdog", {"NOTIFY_SOCKET": manager.name}, ()),
            ("a watchdog", {"NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": "2000000"}, OWN_PID),
        ]
        for name, env, wrap in cases:
            with self.subTest(name):
                trace = os.path.join(self.dir, "trace-%s" % name.replace(" ", "-"))
                # No relay: after the first cycle, the loop waits for the first tick.
                node = self.start([], env=env,
                                  wrap=traced(trace, "-e", "trace=poll,ppoll,write") + list(wrap))
                node.wait_line(r"Look this node up on ", timeout=20)
                waited = time.monotonic()
                while time.monotonic() - waited < 3:
                    manager._read(3 - (time.monotonic() - waited))
                os.kill(tracee_of(self, node), signal.SIGTERM)
                self.assertEqual(node.wait(timeout=10), 0)
                seen = calls(trace)
                announced = first(seen, "write", "Look this")
                polls = [(n, rest) for n, rest in seen[announced:] if n in ("poll", "ppoll")]
                timeouts = [poll_timeout(n, rest) for n, rest in polls]
                if "WATCHDOG_USEC" not in env:
                    self.assertEqual(timeouts, [-1], polls)
                else:
                    self.assertGreaterEqual(len(timeouts), 3, polls)
                    self.assertTrue(all(0 <= t <= 1000 for t in timeouts), polls)


if __name__ == "__main__":
    unittest.main()
