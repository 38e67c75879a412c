"""Stopping the real node: SIGTERM and SIGINT at their moments, SIGHUP, ignored SIGINT."""

import re
import signal
import time
import unittest

from support.cases import NodeCase, RelayCase
from support.node import WRAPPED
from support.process import slurp
from support.relay import Reply

STOPPED = "KELDRAN background validator node stopped"
# How long a stopped node may take to end: under memcheck its leak check runs as the process
# ends, seconds on a loaded machine, after the node itself has done.
EXIT_WAIT = 30 if WRAPPED else 5


class SignalTest(RelayCase):
    def test_sigterm_while_waiting_stops_at_once_and_keeps_the_status_file(self):
        node = self.start([self.relay.url])
        node.wait_line(r"\d\d:\d\d mailbox poll via ", timeout=20)
        before = slurp(self.status_path, binary=True)
        sent = time.monotonic()
        node.send(signal.SIGTERM)
        node.wait_line(STOPPED + "$", timeout=5)
        self.assertLess(time.monotonic() - sent, 3.0)
        self.assertEqual(node.wait(timeout=EXIT_WAIT), 0)
        self.assertEqual(self.messages(node)[-1], STOPPED)
        self.assertEqual(slurp(self.status_path, binary=True), before)

    def test_sigint_during_a_request_ends_it_and_the_cycle_runs_out(self):
        hang = self.relay
        hang.script("POST", "/api/nodes/register", Reply(hang=True))
        good = self.new_relay()
        node = self.start([hang.url, good.url])
        hang.wait_requests(1, timeout=20)
        sent = time.monotonic()
        node.send(signal.SIGINT)
        node.send(signal.SIGINT)  # a second one while stopping is absorbed
        node.wait_line(r"\d\d:\d\d register outbound error for " + re.escape(hang.url), timeout=5)
        ended = time.monotonic() - sent
        # At once, not at the 15 s deadline; the bound leaves room for a loaded machine.
        self.assertLess(ended, 2.0, "the request in flight ends at once")
        node.wait_line(STOPPED + "$", timeout=5)
        self.assertEqual(node.wait(timeout=EXIT_WAIT), 0)
        msgs = self.messages(node)
        i = next(n for n, m in enumerate(msgs) if m.startswith("register outbound error"))
        want = ["register outbound error for %s/api/nodes/register: " % hang.url,
                "register outbound error for %s/api/nodes/register: " % good.url,
                "mailbox outbound error on %s: " % hang.url,
                "mailbox outbound error on %s: " % good.url,
                STOPPED]
        self.assertEqual(len(msgs) - i, len(want), msgs[i:])
        for got, prefix in zip(msgs[i:], want):
            self.assertTrue(got.startswith(prefix), (got, prefix))
        self.assertEqual(good.requests, [])
        st = self.status()
        self.assertEqual((st["heartbeat_count"], st["last_relay_ok"], st["last_relay_failed"]),
                         (1, None, [hang.url, good.url]))

    def test_sigterm_before_the_first_cycle_fails_every_request_at_once(self):
        self.relay.script("POST", "/api/nodes/register", Reply(hang=True))
        node = self.start([self.relay.url, self.relay.url + "/b"])
        node.wait_line(r"\d\d:\d\d KELDRAN background validator node started: ", timeout=10)
        node.send(signal.SIGTERM)
        node.wait_line(STOPPED + "$", timeout=5)
        self.assertEqual(node.wait(timeout=EXIT_WAIT), 0)
        outcomes = [m for m in self.messages(node) if " error " in m or " error on " in m]
        self.assertEqual(len(outcomes), 4, outcomes)
        self.assertTrue(all("outbound error" in m for m in outcomes))
        st = self.status()
        self.assertEqual((st["heartbeat_count"], st["last_relay_ok"]), (1, None))
        self.assertEqual(st["last_relay_failed"], [self.relay.url, self.relay.url + "/b"])

    def test_sigint_stops_a_node_started_with_sigint_ignored(self):
        node = self.start([self.relay.url],
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        node.wait_line(r"\d\d:\d\d mailbox poll via ", timeout=20)
        node.send(signal.SIGINT)
        self.assertEqual(node.wait(timeout=EXIT_WAIT), 0)
        self.assertEqual(self.messages(node)[-1], STOPPED)

    def test_sighup_ends_the_node_without_the_stop_line(self):
        # A SIGHUP ignored by whoever started the tests (nohup) stays ignored in the node, as
        # it should; this case is about the default action. CTest resets it for its tests,
        # a plain `python -m unittest` does not.
        self.addCleanup(signal.signal, signal.SIGHUP,
                        signal.signal(signal.SIGHUP, signal.SIG_DFL))
        node = self.start([self.relay.url])
        node.wait_line(r"\d\d:\d\d mailbox poll via ", timeout=20)
        node.send(signal.SIGHUP)
        self.assertEqual(node.wait(timeout=EXIT_WAIT), -signal.SIGHUP)
        self.assertNotIn(STOPPED, self.messages(node))


class EmptyRelaySetTest(NodeCase):
    def status_count_is(self, n):
        try:
            return self.status()["heartbeat_count"] == n
        except (OSError, ValueError):
            return False  # not written yet, or caught mid-rewrite

    def test_an_empty_relay_set_sends_nothing_and_rewrites_the_status_file(self):
        node = self.start([])
        node.wait_line(r"\d\d:\d\d Relay set: $", timeout=10)
        deadline = time.monotonic() + 25
        while time.monotonic() < deadline and not self.status_count_is(2):
            time.sleep(0.2)
        st = self.status()
        self.assertEqual((st["heartbeat_count"], st["last_height"]), (2, 2))
        self.assertEqual((st["relay_urls"], st["last_relay_ok"], st["last_relay_failed"]),
                         (None, None, None))
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=EXIT_WAIT), 0)
        msgs = self.messages(node)
        self.assertEqual(msgs[-1], STOPPED)
        self.assertFalse([m for m in msgs if "register" in m or "mailbox" in m])


if __name__ == "__main__":
    unittest.main()
