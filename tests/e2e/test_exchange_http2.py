"""The relay client over HTTP/2, driven through relay_driver against nginx on 127.0.0.1."""

import os
import unittest

from exchange import accepted, rejected
from support.cases import TLSCase, clean_env
from support.nginx import Nginx


class HTTP2Test(TLSCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.trusting = clean_env(SSL_CERT_FILE=cls.ca.cert_path)
        locations = "\n".join("    location = /%d { return %d; }" % (c, c)
                              for c in (404, 418, 299, 503, 599))
        locations += "\n    location = /see-other { return 303 /after; }"
        d = cls.fixtures.name
        cls.nginx = Nginx(os.path.join(d, "h2"), cls.cert, cls.cert_key, http2=True,
                          locations=locations).start()
        cls.nginx1 = Nginx(os.path.join(d, "h1"), cls.cert, cls.cert_key, http2=False,
                           locations=locations).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.nginx1.stop()
        super().tearDownClass()

    def drive(self, *args):
        return super().drive(*args, env=self.trusting, roots=self.roots)

    def test_status_texts_use_the_standard_phrases(self):
        cases = [
            (self.nginx, "/404", "404 Not Found"),
            (self.nginx, "/418", "418 I'm a teapot"),
            (self.nginx, "/503", "503 Service Unavailable"),
            (self.nginx, "/599", "599 "),
            (self.nginx1, "/404", "404 Not Found"),
            (self.nginx1, "/599", "599 "),
        ]
        for server, path, text in cases:
            with self.subTest(url=server.url + path):
                rc, lines = self.drive("post", server.url + path)
                self.assertEqual((rc, lines), (1, [rejected(server.url + path, text)]))
        for server in (self.nginx, self.nginx1):
            with self.subTest(url=server.url + "/299"):
                rc, lines = self.drive("get", server.url + "/299")
                self.assertEqual((rc, lines), (0, ["got 299 "]))
        protocols = {r[1] for r in self.nginx.requests()}
        self.assertEqual(protocols, {"HTTP/2.0"})
        self.assertEqual({r[1] for r in self.nginx1.requests()}, {"HTTP/1.1"})

    def test_no_content_is_accepted_every_time_on_one_connection(self):
        # nginx answers before it reads the body and resets the stream; libcurl then often
        # fails the finished transfer. The answer's head decides.
        before = self.nginx.connections()
        url = self.nginx.url + "/api/nodes/heartbeat"
        rc, lines = self.drive("post", url, "heartbeat", "--repeat", "300")
        self.assertEqual(lines, ["heartbeat accepted for kel-test via " + url] * 300)
        self.assertEqual(rc, 0)
        self.assertEqual(self.nginx.connections() - before, 1)

    def test_streams_with_a_body_are_reset_and_the_connection_kept(self):
        before = self.nginx.connections()
        url = self.nginx.url + "/404"
        rc, lines = self.drive("post", url, "--repeat", "5")
        self.assertEqual(lines, [rejected(url, "404 Not Found")] * 5)
        self.assertEqual(self.nginx.connections() - before, 1)

    def test_see_other_over_http2(self):
        url = self.nginx.url + "/see-other"
        rc, lines = self.drive("post", url)
        self.assertEqual((rc, lines), (0, [accepted(url)]))
        last = self.nginx.requests()[-2:]
        self.assertEqual([(r[2], r[3], r[4]) for r in last],
                         [("POST", "/see-other", 303), ("GET", "/after", 204)])


if __name__ == "__main__":
    unittest.main()
