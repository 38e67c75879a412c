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
        # The request is held: whatever came before it is all there is yet.
        self.assertEqual(manager.texts(), ["READY=1"])
        node.wait_line(r"\d\d:\d\d Look this node up on ", timeout=5)

        want = ["READY=1"]
        ticked = []
        for cycle in range(1, cycles + 1):
            if cycle > 1:
                pinged = len(manager.pings())
                slow.wait_requests(3 * cycle - 2, timeout=25)
                # The tick's ping is out before the cycle's first request.
                manager.texts()
                ticked.append(len(manager.pings()) > pinged)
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
        self.assertTrue(all(g >= 0.95 for g in gaps(pings)), gaps(pings))
        first_status = next(at for at, t in manager.got if t.startswith("STATUS="))
        self.assertTrue(any(p < first_status for p in pings), manager.got)
        self.assertEqual(ticked, [True] * (cycles - 1))

    def test_watchdog_pings_go_on_through_a_cycle_of_slow_relays(self):
        manager = self.manager()
        fast = self.relay()
        hung = [self.relay(("POST", "/api/nodes/register", Reply(hang=True))) for _ in range(2)]
        env = {"NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": "20000000"}
        node = self.start([fast.url] + [r.url for r in hung], env=env, wrap=OWN_PID)
        # Two registrations run into the 15 s deadline one after the other.
        manager.wait_for(r"^STATUS=cycle 1 at ", timeout=60)
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)
        texts = manager.texts()
        self.assertEqual(texts[0], "READY=1")
        ready = manager.got[0][0]
        status = next(at for at, t in manager.got if t.startswith("STATUS="))
        pings = [p for p in manager.pings() if p < status]
        # A ping after the fast registration, and one after each registration that ran
        # out: never 15 s and a little without one, never two within a second.
        self.assertGreaterEqual(len(pings), 3, texts)
        self.assertLess(max(gaps([ready] + pings + [status])), 15 + 3, gaps(pings))
        self.assertGreaterEqual(min(gaps(pings)), 0.95, gaps(pings))


@unittest.skipIf(WRAPPED, "a wrapper (valgrind) makes system calls of its own")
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


if __name__ == "__main__":
    unittest.main()
