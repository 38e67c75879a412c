"""HTTP/2 answers that arrive before the request's body has gone, and a stream reset after
them, as RFC 9113 allows: a whole head decides the exchange, whatever the stream does
next. Against a server of the test's own that always answers so (h2_early.py), and
against the real Caddy from Debian, a common front of relays built on Go's server."""

import collections
import json
import os
import socket
import subprocess
import time
import unittest

from support import certs
from support.cases import NodeCase, clean_env
from support.h2_early import EarlyAnswerServer
from support.ports import free_port

CADDY = "/usr/bin/caddy"
EXCHANGES = 1000


class EarlyAnswerCase(NodeCase):
    def setUp(self):
        super().setUp()
        self.ca = certs.make_ca(self.dir)
        self.cert, self.cert_key = certs.make_cert(self.dir, self.ca)

    def posts(self, url, repeat):
        """The driver's outcome of `repeat` registrations at `url`, as {log message: count}."""
        rc, lines = self.drive("post", url, "--repeat", str(repeat), timeout=300,
                               env=clean_env(SSL_CERT_FILE=self.ca.cert_path))
        return rc, collections.Counter(lines)


class OwnServerTest(EarlyAnswerCase):
    def test_a_whole_head_decides_and_anything_short_of_one_fails(self):
        internal_error = 2
        cases = [
            (204, 0, EXCHANGES, "register accepted for kel-test via {url}"),
            (404, 0, 20, "register rejected for kel-test on {url}: 404 Not Found"),
            (503, 0, 20, "register rejected for kel-test on {url}: 503 Service Unavailable"),
            # No head, or a reset with an error: libcurl's own words.
            (None, 0, 20, "register outbound error for {url}: HTTP/2 stream {n} was closed "
                          "cleanly, but before getting  all response header fields, treated as "
                          "error"),
            (None, internal_error, 20, "register outbound error for {url}: HTTP/2 stream {n} was "
                                       "not closed cleanly: INTERNAL_ERROR (err 2)"),
        ]
        for status, reset, repeat, want in cases:
            with self.subTest(status=status, reset=reset):
                server = EarlyAnswerServer(self.cert, self.cert_key, status, reset).start()
                self.addCleanup(server.stop)
                url = server.url + "/api/nodes/register"
                rc, got = self.posts(url, repeat)
                if "{n}" in want:  # the stream numbers count up by two
                    wanted = collections.Counter(want.format(url=url, n=2 * i + 1)
                                                 for i in range(repeat))
                else:
                    wanted = collections.Counter({want.format(url=url): repeat})
                self.assertEqual(got, wanted)
                self.assertEqual(rc, 0 if "accepted" in want else 1)
                self.assertEqual((server.answered, server.connections), (repeat, 1))


class CaddyTest(EarlyAnswerCase):
    def caddy(self):
        if not os.path.exists(CADDY):
            raise AssertionError(CADDY + " is missing; scripts/setup.sh installs it")
        home = os.path.join(self.dir, "caddy")
        os.makedirs(home)
        access = os.path.join(home, "access.log")
        port = free_port()
        config = {
            "admin": {"disabled": True},
            "storage": {"module": "file_system", "root": home},
            "logging": {"logs": {"access": {"writer": {"output": "file", "filename": access},
                                            "include": ["http.log.access"]}}},
            "apps": {"http": {"servers": {"relay": {
                "listen": ["127.0.0.1:%d" % port],
                "automatic_https": {"disable": True},
                "logs": {},
                "tls_connection_policies": [{}],
                "routes": [{"handle": [{"handler": "static_response", "status_code": 204}]}],
            }}}, "tls": {"certificates": {"load_files": [
                {"certificate": self.cert, "key": self.cert_key}]}}},
        }
        path = os.path.join(home, "caddy.json")
        with open(path, "w") as f:
            json.dump(config, f)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_DATA_HOME": home,
               "XDG_CONFIG_HOME": home}
        with open(os.path.join(home, "out"), "w") as out:
            proc = subprocess.Popen([CADDY, "run", "--config", path], env=env,
                                    stdout=subprocess.DEVNULL, stderr=out)
        self.addCleanup(lambda: (proc.terminate(), proc.wait(timeout=10)))
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    with open(os.path.join(home, "out")) as out:
                        raise AssertionError("caddy did not start: " + out.read())
                time.sleep(0.05)
        return "https://127.0.0.1:%d" % port, access

    def test_every_answer_of_caddy_over_http2_counts(self):
        base, access = self.caddy()
        url = base + "/api/nodes/register"
        rc, got = self.posts(url, EXCHANGES)
        self.assertEqual(got, {"register accepted for kel-test via %s" % url: EXCHANGES})
        self.assertEqual(rc, 0)
        with open(access) as f:
            answered = [json.loads(l) for l in f if l.strip()]
        self.assertEqual(len(answered), EXCHANGES)
        self.assertEqual({(a["status"], a["request"]["proto"]) for a in answered},
                         {(204, "HTTP/2.0")})


if __name__ == "__main__":
    unittest.main()
