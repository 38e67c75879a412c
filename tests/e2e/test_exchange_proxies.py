"""The relay client's proxies, driven through relay_driver against the test relay on
127.0.0.1: which requests go through the proxy the variables name, and TLS tunnelled
through one."""

import re
import socket
import threading
import unittest

from exchange import ExchangeCase, accepted, rejected
from support.cases import TLSCase, clean_env
from support.relay import Reply


class ConnectProxy:
    """A proxy on 127.0.0.1 that knows only CONNECT, and tunnels only to 127.0.0.1, also
    when asked for the name TUNNEL_NAME."""

    TUNNEL_NAME = "relay.tunnel.test"

    def __init__(self):
        self.targets = []
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self._sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self):
        self._sock.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                conn.close()
                return
            head += data
        method, target, _ = head.split(b"\r\n")[0].decode("latin-1").split(" ")
        self.targets.append((method, target))
        host, _, port = target.rpartition(":")
        if method != "CONNECT" or host not in ("127.0.0.1", self.TUNNEL_NAME):
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        upstream = socket.create_connection(("127.0.0.1", int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        back = threading.Thread(target=self._pipe, args=(upstream, conn), daemon=True)
        back.start()
        self._pipe(conn, upstream)
        back.join()
        upstream.close()
        conn.close()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class ProxyTest(ExchangeCase):
    """The proxy variables, upper case first; never a proxy for localhost or loopback. The
    test relay is the proxy: a request through it names its absolute URL."""

    TARGET = "http://relay.example:9/api/nodes/register"

    def test_which_requests_go_through_the_proxy(self):
        proxy = self.relay.url
        self.relay.script("POST", self.TARGET, Reply(204))
        local = "http://localhost:%d/local" % self.relay.port
        loopback = "http://127.0.0.2:%d/local" % self.relay.port
        other = self.new_relay(host="127.0.0.2", port=self.relay.port)
        cases = [
            # (variables, URL, through the proxy)
            ({"HTTP_PROXY": proxy}, self.TARGET, True),
            ({"http_proxy": proxy}, self.TARGET, True),
            ({"HTTP_PROXY": "", "http_proxy": proxy}, self.TARGET, True),
            ({"HTTP_PROXY": "http://127.0.0.1:9", "http_proxy": proxy}, self.TARGET, None),
            ({"HTTP_PROXY": proxy, "REQUEST_METHOD": "GET"}, self.TARGET, False),
            ({"http_proxy": proxy, "REQUEST_METHOD": "GET"}, self.TARGET, True),
            ({"ALL_PROXY": proxy}, self.TARGET, True),
            ({"HTTPS_PROXY": proxy}, self.TARGET, False),
            ({"HTTP_PROXY": proxy, "NO_PROXY": "example"}, self.TARGET, False),
            ({"HTTP_PROXY": proxy, "no_proxy": " Relay.Example:9 "}, self.TARGET, False),
            ({"HTTP_PROXY": proxy, "NO_PROXY": "relay.example:10"}, self.TARGET, True),
            ({"HTTP_PROXY": proxy, "NO_PROXY": "other.example,*"}, self.TARGET, False),
            ({"HTTP_PROXY": proxy, "NO_PROXY": "", "no_proxy": ".example"}, self.TARGET, False),
            ({"HTTP_PROXY": proxy}, local, False),
            ({"HTTP_PROXY": proxy}, loopback, False),
        ]
        for extra, url, through in cases:
            with self.subTest(env=extra, url=url):
                before = len(self.relay.requests) + len(other.requests)
                rc, lines = self.drive("post", url, env=clean_env(**extra))
                reqs = (self.relay.requests + other.requests)[before:]
                if through is None:  # the upper-case proxy was taken, and can't be reached
                    self.assertEqual(rc, 1)
                    self.assertRegex(lines[0], r"^register outbound error for %s: Failed to "
                                     r"connect to 127\.0\.0\.1 port 9 " % re.escape(url))
                elif through:
                    self.assertEqual((rc, lines), (0, [accepted(url)]))
                    self.assertEqual([r.target for r in reqs], [url])
                    self.assert_post(reqs[0])
                elif url == self.TARGET:  # direct, where the name does not resolve
                    self.assertEqual(rc, 1)
                    self.assertRegex(lines[0], r"^register outbound error for %s: Could not "
                                     r"resolve host: relay\.example" % re.escape(url))
                    self.assertEqual(reqs, [])
                else:  # direct to the relay on loopback
                    self.assertEqual((rc, lines[0]), (1, rejected(url, "404 Not Found")))
                    self.assertEqual([r.target for r in reqs], ["/local"])


class TunnelTest(TLSCase):
    @classmethod
    def certificate_names(cls):
        return ("127.0.0.1", "localhost", ConnectProxy.TUNNEL_NAME)

    def test_tunnels_through_a_proxy(self):
        # The proxy's own "200 Connection established" is not the relay's answer. The relay
        # has a name, which only the proxy resolves: loopback addresses are never proxied.
        relay = self.new_relay(tls=(self.cert, self.cert_key))
        proxy = ConnectProxy()
        self.addCleanup(proxy.stop)
        relay.script("POST", "/tunnelled", Reply(404, reason="Origin Not Found"))
        relay.script("POST", "/ok", Reply(204))
        env = clean_env(SSL_CERT_FILE=self.ca.cert_path, HTTPS_PROXY=proxy.url)
        base = "https://%s:%d" % (ConnectProxy.TUNNEL_NAME, relay.port)
        for path, rc, line in [
                ("/tunnelled", 1, rejected(base + "/tunnelled", "404 Origin Not Found")),
                ("/ok", 0, accepted(base + "/ok"))]:
            with self.subTest(path=path):
                self.assertEqual(self.drive("post", base + path, env=env, roots=self.roots),
                                 (rc, [line]))
        self.assertEqual(proxy.targets,
                         [("CONNECT", "%s:%d" % (ConnectProxy.TUNNEL_NAME, relay.port))] * 2)
        self.assertEqual([r.path for r in relay.requests], ["/tunnelled", "/ok"])


if __name__ == "__main__":
    unittest.main()
