"""The relay client's connections, driven through relay_driver against the test relay on
127.0.0.1: one kept per relay, the bodies drained to keep it or cut off with it, the
deadline of an exchange and a stop."""

import re
import resource
import signal
import socket
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from exchange import (CANCELLED_ERROR, DEADLINE_ERROR, ExchangeCase, accepted, outbound)
from support import certs
from support.cases import clean_env
from support.node import DRIVER, command
from support.process import strip_time
from support.relay import Reply


class ReuseTest(ExchangeCase):
    def test_one_connection_whatever_the_small_answer(self):
        cases = [
            # (path, reply)
            ("/empty", Reply(200)),
            ("/nocontent", Reply(204)),
            ("/json", Reply(200, headers=[("Content-Type", "application/json")],
                            body=b'{"ok":true,"node":"kel-test","next_heartbeat_in":15}')),
            ("/bodied", Reply(404, body=b"not here")),
            ("/chunked", Reply(200, body=b"data", chunked=True)),
        ]
        for path, reply in cases:
            with self.subTest(path=path):
                self.relay.script("POST", path, reply)
                before = self.relay.connections
                rc, lines = self.drive("post", self.url(path), "--repeat", "5")
                self.assertEqual(len(lines), 5)
                self.assertEqual(self.relay.connections - before, 1)

    def test_the_cache_holds_a_connection_per_relay(self):
        others = [self.new_relay() for _ in range(6)]
        relays = [self.relay] + others
        args = ["post", self.url("/x")]
        for r in others:
            args += ["--also", r.url + "/x"]
        for r in relays:
            r.script("POST", "/x", Reply(204))
        rc, lines = self.drive(*(args + ["--repeat", "3"]))
        self.assertEqual(rc, 0)
        self.assertEqual(lines, [accepted(r.url + "/x") for r in relays] * 3)
        self.assertEqual([r.connections for r in relays], [1] * 7)

    def test_mailbox_gets_reuse_the_connection(self):
        rc, lines = self.drive("get", self.url("/mailbox?name=kel-test"), "--repeat", "4")
        self.assertEqual((rc, lines), (0, ["got 200 OK"] * 4))
        self.assertEqual(self.relay.connections, 1)


class DrainTest(ExchangeCase):
    """A body is dropped unread to keep its connection: at most 64 KiB, arriving within a
    second of its head. The outcome is logged at the head, before the body is read."""

    def test_bodies_past_64_kib_are_cut_off_with_their_connection(self):
        cases = [
            # (path, reply, connections for three posts)
            ("/limit", Reply(200, body=b"x" * (64 << 10)), 1),
            ("/over", Reply(200, body=b"x" * ((64 << 10) + 1)), 3),
            ("/chunked-over", Reply(200, body_size=100 << 10, chunked=True), 3),
            ("/two-gib", Reply(200, body_size=2 << 30), 3),
            ("/two-gib-chunked", Reply(200, body_size=2 << 30, chunked=True), 3),
        ]
        for path, reply, conns in cases:
            with self.subTest(path=path):
                self.relay.script("POST", path, reply)
                before = self.relay.connections
                started = time.monotonic()
                rc, lines = self.drive("post", self.url(path), "--repeat", "3")
                self.assertEqual((rc, lines), (0, [accepted(self.url(path))] * 3))
                self.assertEqual(self.relay.connections - before, conns)
                self.assertLess(time.monotonic() - started, 5)
        # What the relay managed to write before the cut: socket buffers, not gigabytes.
        self.assertLess(self.relay.body_bytes_sent, 64 << 20)
        # The driver (the largest child so far) never held the bodies.
        self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 64 << 10)

    def test_a_slow_body_costs_at_most_a_second_after_the_logged_head(self):
        cases = [
            # (path, reply)
            ("/stalled", Reply(200, body=b"x" * 100, body_delay=30)),
            ("/trickled", Reply(200, body=b"x" * 100, body_trickle=0.05)),
        ]
        self.relay.script("POST", "/next", Reply(204))
        for path, reply in cases:
            with self.subTest(path=path):
                self.relay.script("POST", path, reply)
                before = self.relay.connections
                p = self.spawn(command(DRIVER, "post", self.url(path), "--also", self.url("/next")),
                               env=clean_env())
                p.wait_line("register accepted for kel-test via " + re.escape(self.url(path)))
                logged = time.monotonic()
                p.wait_line("register accepted for kel-test via " + re.escape(self.url("/next")))
                gap = time.monotonic() - logged
                self.assertEqual(p.wait(), 0)
                # The drain ran after the line was written, and ended at its limit.
                self.assertGreaterEqual(gap, 0.8)
                self.assertLess(gap, 2.5)
                self.assertEqual(self.relay.connections - before, 2, "the cut body's connection "
                                 "is not reused")

    def test_a_stop_ends_the_drain_at_once(self):
        self.relay.script("POST", "/stalled", Reply(200, body=b"x" * 100, body_delay=30))
        p = self.spawn(command(DRIVER, "post", self.url("/stalled"), "--repeat", "2"),
                       env=clean_env())
        p.wait_line("register accepted")
        sent = time.monotonic()
        p.send(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 1)
        self.assertLess(time.monotonic() - sent, 0.9)
        self.assertEqual([strip_time(l) for l in p.lines],
                         [accepted(self.url("/stalled")),
                          outbound(self.url("/stalled"), CANCELLED_ERROR)])

    def test_a_redirects_small_body_is_drained_for_the_next_hop(self):
        self.relay.script("POST", "/moved", Reply(302, headers=[("Location", "/after")],
                                                  body=b"<a href='/after'>moved</a>"))
        self.relay.script("GET", "/after", Reply(200, body=b'{"ok":true}'))
        rc, lines = self.drive("post", self.url("/moved"), "--repeat", "3")
        self.assertEqual((rc, lines), (0, [accepted(self.url("/moved"))] * 3))
        self.assertEqual([r.path for r in self.relay.requests], ["/moved", "/after"] * 3)
        self.assertEqual(self.relay.connections, 1)


class TimeTest(ExchangeCase):
    """The slow cases run side by side, each in its own driver process."""

    def timed(self, *args, roots=None):
        start = time.monotonic()
        rc, lines = self.drive(*args, roots=roots)
        return rc, lines, time.monotonic() - start

    def test_the_deadline_covers_the_whole_exchange(self):
        self.relay.script("POST", "/hang", Reply(hang=True))
        self.relay.script("POST", "/slow", Reply(302, headers=[("Location", "/hang2")],
                                                 delay=8))
        self.relay.script("GET", "/hang2", Reply(hang=True))
        self.relay.script("POST", "/trickle", Reply(200, trickle=0.5, extra_header_bytes=200))
        self.relay.script("POST", "/late", Reply(204, delay=12))
        # Takes the connection and never says a word: the TLS handshake hangs.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        tls_url = "https://127.0.0.1:%d/x" % silent.getsockname()[1]
        roots = certs.system_roots(self.dir)
        cases = [
            # (URL, exit status, log line, least and most seconds taken)
            (self.url("/hang"), 1, outbound(self.url("/hang"), DEADLINE_ERROR), 14.5, 17),
            (self.url("/slow"), 1, outbound(self.url("/slow"), DEADLINE_ERROR), 14.5, 17),
            (self.url("/trickle"), 1, outbound(self.url("/trickle"), DEADLINE_ERROR), 14.5, 17),
            (self.url("/late"), 0, accepted(self.url("/late")), 12, 15),
            # Cut off by the 10 s connect limit, not the deadline, in libcurl's words,
            # which its releases put differently ("SSL connection timeout", "Connection
            # timed out after 10002 milliseconds"): the node's part is the line's form.
            (tls_url, 1, re.compile(r"^%s\S" % re.escape(outbound(tls_url, ""))), 9.5, 12),
        ]
        with ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(lambda c: self.timed("post", c[0], roots=roots), cases))
        for (url, want_rc, want_line, least, most), (rc, lines, took) in zip(cases, results):
            with self.subTest(url=url):
                if isinstance(want_line, re.Pattern):
                    self.assertEqual((rc, len(lines)), (want_rc, 1), lines)
                    self.assertRegex(lines[0], want_line)
                else:
                    self.assertEqual((rc, lines), (want_rc, [want_line]))
                self.assertGreaterEqual(took, least)
                self.assertLessEqual(took, most)

    def test_a_stop_ends_the_exchange_and_fails_the_next_ones(self):
        self.relay.script("POST", "/hang", Reply(hang=True))
        p = self.spawn(command(DRIVER, "post", self.url("/hang"), "--repeat", "3"),
                       env=clean_env())
        self.relay.wait_requests(1)
        sent = time.monotonic()
        p.send(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 1)
        self.assertLess(time.monotonic() - sent, 5)
        self.assertEqual([strip_time(l) for l in p.lines],
                         [outbound(self.url("/hang"), CANCELLED_ERROR)] * 3)
        self.assertEqual(len(self.relay.requests), 1)


if __name__ == "__main__":
    unittest.main()
