"""TLS sessions resumed for every relay host: more hosts than libcurl keeps sessions for in
one handle, each on its own loopback address, against nginx closing every connection after
its answer, as servers that close idle connections between cycles do."""

import os
import unittest
from collections import defaultdict

from exchange import accepted
from support.cases import TLSCase, clean_env
from support.nginx import Nginx

HOSTS = ["127.0.3.%d" % i for i in range(1, 13)]


class ClosingServerCase(TLSCase):
    """nginx over HTTPS (HTTP/2 when HTTP2) on HOSTS, closing idle connections after
    KEEPALIVE, answering 200 with a small JSON body; trusted through SSL_CERT_FILE."""

    HOSTS = ["127.0.0.1"]
    KEEPALIVE = "0"
    HTTP2 = False
    PROTOCOLS = "TLSv1.2 TLSv1.3"
    SESSION_CACHE = "none"

    @classmethod
    def certificate_names(cls):
        return cls.HOSTS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.trusting = clean_env(SSL_CERT_FILE=cls.ca.cert_path)
        cls.nginx = Nginx(
            os.path.join(cls.fixtures.name, "ng"), cls.cert, cls.cert_key, http2=cls.HTTP2,
            hosts=cls.HOSTS,
            http="  keepalive_timeout %s;\n  ssl_protocols %s;\n  ssl_session_cache %s;" % (
                cls.KEEPALIVE, cls.PROTOCOLS, cls.SESSION_CACHE),
            locations="    location /api/ { return 200 '{\"ok\":true}'; }").start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        super().tearDownClass()


class SessionTest(ClosingServerCase):
    HOSTS = HOSTS

    def test_every_host_resumes_its_session_after_first_contact(self):
        urls = [self.nginx.url_for(h) + "/api/nodes/register" for h in HOSTS]
        args = ["post", urls[0]]
        for u in urls[1:]:
            args += ["--also", u]
        rc, lines = self.drive(*(args + ["--repeat", "3"]), env=self.trusting)
        self.assertEqual((rc, lines), (0, [accepted(u) for u in urls] * 3))
        by_host = defaultdict(list)
        self.nginx.wait_requests(3 * len(HOSTS))
        for entry in self.nginx.log_entries():
            by_host[entry[5]].append(entry)
        self.assertEqual(sorted(by_host), sorted(HOSTS))
        for host, entries in by_host.items():
            with self.subTest(host=host):
                self.assertEqual(len({e[0] for e in entries}), 3, "a connection per request")
                self.assertEqual([e[6] for e in entries], [".", "r", "r"])


class IdleCloseTest(ClosingServerCase):
    """A server that closes idle connections before the next round: every round costs one
    resumed handshake, and a closed connection never fails a request, however often."""

    KEEPALIVE = "1s"

    def test_rounds_after_the_server_closed_the_connection(self):
        url = self.nginx.url + "/api/nodes/register"
        rounds = 9  # more than the five times libcurl sends a request again in a handle's life
        rc, lines = self.drive("post", url, "--repeat", str(rounds), "--pause", "1600",
                               env=self.trusting, timeout=120)
        self.assertEqual((rc, lines), (0, [accepted(url)] * rounds))
        self.nginx.wait_requests(rounds)
        entries = self.nginx.log_entries()
        self.assertEqual(len({e[0] for e in entries}), rounds, "a connection per round")
        self.assertEqual([e[6] for e in entries], ["."] + ["r"] * (rounds - 1))


class IdleCloseHTTP2Test(IdleCloseTest):
    """The same over HTTP/2, whose closed connections libcurl ends without a TLS shutdown."""

    HTTP2 = True


class IdleCloseHTTP2TLS12Test(IdleCloseHTTP2Test):
    """The same over TLS 1.2, where a resumed handshake brings no new session: the one
    resumed is the one to keep. libcurl asks for no tickets there, so sessions are the
    server's to cache."""

    PROTOCOLS = "TLSv1.2"
    SESSION_CACHE = "shared:sessions:1m"


if __name__ == "__main__":
    unittest.main()
