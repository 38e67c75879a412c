"""The relay client's HTTP exchange, driven through relay_driver against real servers on
127.0.0.1: the test relay for exact status lines and requests, nginx for HTTP/2."""

import base64
import json
import os
import re
import resource
import signal
import socket
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import certs
from harness import DRIVER, VERSION, Proc, run, strip_time
from nginx import Nginx
from relay import Reply, TestRelay

BODY = b'{"a":"b"}'
NODE_ID = "kel-test"
DEADLINE_ERROR = "no response within the 15s deadline"
CANCELLED_ERROR = "request cancelled: the node is stopping"
TOO_MANY_ERROR = "gave up after 10 requests, each answered with a redirect"


def clean_env(**extra):
    """The environment without proxy or CA variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("SSL_CERT_")}
    env.update(extra)
    return env


def drive(*args, env=None, timeout=60, roots=None):
    """Runs the driver, with the folder `roots` as the system's trusted roots when given
    (see certs.with_roots); returns (exit status, log messages without their time)."""
    cmd = [DRIVER] + list(args)
    if roots is not None:
        cmd = certs.with_roots(cmd, roots)
    rc, lines = run(cmd, env=env or clean_env(), timeout=timeout)
    return rc, [strip_time(l) for l in lines]


def accepted(url):
    return "register accepted for %s via %s" % (NODE_ID, url)


def rejected(url, text):
    return "register rejected for %s on %s: %s" % (NODE_ID, url, text)


def outbound(url, err):
    return "register outbound error for %s: %s" % (url, err)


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


class RelayCase(unittest.TestCase):
    def setUp(self):
        self.relay = TestRelay().start()
        self.addCleanup(self.relay.stop)

    def url(self, path):
        return self.relay.url + path

    def requests_to(self, path):
        return [r for r in self.relay.requests if r.path == path]

    def assert_post(self, req, body=BODY):
        self.assertEqual(req.method, "POST")
        self.assertEqual(req.body, body)
        self.assertEqual(req.header("Content-Type"), "application/json")
        self.assertEqual(req.header("Content-Length"), str(len(body)))
        self.assertIsNone(req.header("Expect"))

    def assert_bare_get(self, req):
        self.assertEqual(req.method, "GET")
        self.assertEqual(req.body, b"")
        self.assertIsNone(req.header("Content-Type"))
        self.assertIsNone(req.header("Content-Length"))


class StatusTest(RelayCase):
    def test_outcome_follows_the_final_status(self):
        cases = [
            # (reply, accepted, status text as logged)
            (Reply(200), True, None),
            (Reply(204), True, None),
            (Reply(201, body=b"created, with a body"), True, None),
            (Reply(299, reason="Fine By Me"), True, None),
            (Reply(304), False, "304 Not Modified"),
            (Reply(404, body=b"no such page"), False, "404 Not Found"),
            (Reply(500), False, "500 Internal Server Error"),
            (Reply(404, reason=""), False, "404"),
            (Reply(404, reason="Two  Spaces "), False, "404 Two  Spaces "),
            (Reply(raw=b"HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n"), False, "404 "),
            (Reply(raw=b"HTTP/1.0 418 Teapot Ten\r\nContent-Length: 0\r\n\r\n"), False,
             "418 Teapot Ten"),
            (Reply(raw=b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                       b"HTTP/1.1 404 After Hints\r\nContent-Length: 0\r\n\r\n"), False,
             "404 After Hints"),
            (Reply(raw=b"HTTP/1.1 200 Gr\xc3\xbc\xc3\x9fe\nContent-Length: 0\n\n"), True, None),
            (Reply(raw="HTTP/1.1 422 Gr\u00fc\u00dfe\r\nContent-Length: 0\r\n\r\n".encode()),
             False, "422 Gr\u00fc\u00dfe"),
            (Reply(300, headers=[("Location", "/elsewhere")]), False, "300 Multiple Choices"),
            (Reply(304, headers=[("Location", "/elsewhere")]), False, "304 Not Modified"),
            (Reply(302), False, "302 Found"),
            (Reply(303, headers=[("Location", "")]), False, "303 See Other"),
            (Reply(307, reason="No Location Given"), False, "307 No Location Given"),
        ]
        for i, (reply, ok, text) in enumerate(cases):
            with self.subTest(reply=reply):
                path = "/status/%d" % i
                self.relay.script("POST", path, reply)
                rc, lines = drive("post", self.url(path))
                want = accepted(self.url(path)) if ok else rejected(self.url(path), text)
                self.assertEqual(lines, [want])
                self.assertEqual(rc, 0 if ok else 1)
                reqs = self.requests_to(path)
                self.assertEqual(len(reqs), 1)
                self.assert_post(reqs[0])
        self.assertEqual(self.requests_to("/elsewhere"), [])

    def test_default_headers_and_a_large_body(self):
        self.relay.script("POST", "/big", Reply(204))
        with tempfile.TemporaryDirectory() as d:
            value = "x" * (3 << 20)
            path = os.path.join(d, "body")
            with open(path, "w") as f:
                f.write(value)
            rc, lines = drive("post", self.url("/big"), "heartbeat", "--body-file", path)
        self.assertEqual(lines, ["heartbeat accepted for kel-test via " + self.url("/big")])
        self.assertEqual(rc, 0)
        req = self.requests_to("/big")[0]
        self.assert_post(req, json.dumps({"a": value}).replace(" ", "").encode())
        self.assertEqual(sorted(n.lower() for n, _ in req.headers),
                         ["accept", "content-length", "content-type", "host", "user-agent"])
        self.assertEqual(req.header("Host"), "127.0.0.1:%d" % self.relay.port)
        self.assertEqual(req.header("User-Agent"), "tavrinnode/" + VERSION)

    def test_get_sends_no_body_and_no_headers_of_its_own(self):
        self.relay.script("GET", "/mailbox", Reply(404, body=b"nothing here"))
        rc, lines = drive("get", self.url("/mailbox?name=kel-a+b%26c"))
        self.assertEqual((rc, lines), (0, ["got 404 Not Found"]))
        req = self.relay.requests[0]
        self.assertEqual(req.target, "/mailbox?name=kel-a+b%26c")
        self.assert_bare_get(req)
        self.assertEqual(sorted(n.lower() for n, _ in req.headers),
                         ["accept", "host", "user-agent"])
        self.assertEqual(req.header("User-Agent"), "tavrinnode/" + VERSION)

    def test_bytes_the_client_refuses_are_escaped(self):
        rc, lines = drive("get", self.url("/a b/\u00fc\"<>\\^`{|}?q=x y&r=%41"))
        self.assertEqual((rc, lines), (0, ["got 404 Not Found"]))
        self.assertEqual(self.relay.requests[0].target,
                         "/a%20b/%C3%BC%22%3C%3E%5C%5E%60%7B%7C%7D?q=x%20y&r=%41")

    def test_no_answer_is_an_outbound_error(self):
        cases = [
            (Reply(drop=True), "Empty reply from server"),
            (Reply(reset_mid_head=True), "Recv failure: Connection reset by peer"),
            (Reply(raw=b"garbage\r\n\r\n"), "Received HTTP/0.9 when not allowed"),
        ]
        for i, (reply, err) in enumerate(cases):
            with self.subTest(reply=reply):
                path = "/gone/%d" % i
                self.relay.script("POST", path, reply)
                rc, lines = drive("post", self.url(path))
                self.assertEqual((rc, lines), (1, [outbound(self.url(path), err)]))

    def test_refused_connection(self):
        port = self.relay.port
        self.relay.stop()
        url = "http://127.0.0.1:%d/api/nodes/register" % port
        rc, lines = drive("post", url)
        self.assertEqual(rc, 1)
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^register outbound error for %s: Failed to connect to "
                         r"127\.0\.0\.1 port %d after \d+ ms: " % (url, port))


class EndpointTest(RelayCase):
    def test_endpoints_that_cannot_be_built_or_sent(self):
        port = self.relay.port
        cases = [
            ("127.0.0.1:%d/x" % port, "register request error for 127.0.0.1:%d/x: the URL has no "
             "scheme but a \":\" before its first \"/\"" % port),
            ("localhost:%d/x" % port, "register outbound error for localhost:%d/x: the scheme "
             "\"localhost\" is neither http nor https" % port),
            ("127.0.0.1/x", "register outbound error for 127.0.0.1/x: the URL has no scheme; it "
             "must begin with http:// or https://"),
            ("ftp://127.0.0.1:%d/x" % port, "register outbound error for ftp://127.0.0.1:%d/x: "
             "the scheme \"ftp\" is neither http nor https" % port),
            ("http:///x", "register outbound error for http:///x: the URL names no host"),
            ("http://127.0.0.1:%d/x%%zz" % port, "register request error for "
             "http://127.0.0.1:%d/x%%zz: the URL holds a \"%%\" that is not followed by two hex "
             "digits" % port),
            ("http://u:secret@127.0.0.1:x%d/" % port, "register request error for "
             "http://u:xxxxx@127.0.0.1:x%d/: the port \"x%d\" is not a number" % (port, port)),
            # Digits, so built; libcurl refuses it at sending.
            ("http://127.0.0.1:99999/x", "register outbound error for http://127.0.0.1:99999/x: "
             "URL using bad/illegal format or missing URL"),
        ]
        for url, want in cases:
            with self.subTest(url=url):
                rc, lines = drive("post", url)
                self.assertEqual((rc, lines), (1, [want]))
        self.assertEqual(self.relay.requests, [])


class RedirectTest(RelayCase):
    def test_see_other_turns_into_a_bare_get(self):
        for code in (301, 302, 303):
            with self.subTest(code=code):
                path = "/moved/%d" % code
                self.relay.script("POST", path, Reply(code, headers=[("Location", "/final")]))
                self.relay.script("GET", "/final", Reply(200))
                rc, lines = drive("post", self.url(path))
                self.assertEqual((rc, lines), (0, [accepted(self.url(path))]))
                first, second = self.relay.requests[-2:]
                self.assertEqual(first.path, path)
                self.assert_post(first)
                self.assertEqual(second.path, "/final")
                self.assert_bare_get(second)

    def test_temporary_and_permanent_redirects_repeat_the_post(self):
        for code in (307, 308):
            with self.subTest(code=code):
                path = "/moved/%d" % code
                self.relay.script("POST", path, Reply(code, headers=[("Location", "again")]))
                self.relay.script("POST", "/moved/again", Reply(404, reason="Final Not Found"))
                rc, lines = drive("post", self.url(path))
                self.assertEqual((rc, lines), (1, [rejected(self.url(path), "404 Final Not Found")]))
                first, second = self.relay.requests[-2:]
                self.assertEqual((first.path, second.path), (path, "/moved/again"))
                self.assert_post(first)
                self.assert_post(second)

    def test_locations_resolve_against_the_current_url(self):
        base = "/a/b/c?x=1"
        port = self.relay.port
        cases = [
            ("d", "/a/b/d"),
            ("../e?y=2", "/a/e?y=2"),
            ("/f", "/f"),
            ("?z=3", "/a/b/c?z=3"),
            ("//127.0.0.1:%d/g" % port, "/g"),
            ("http://localhost:%d/h" % port, "/h"),
            # The relay writes its head in Latin-1: these are the UTF-8 bytes of "\u00fc".
            ("/with space/\u00c3\u00bc", "/with%20space/%C3%BC"),
        ]
        for loc, target in cases:
            with self.subTest(location=loc):
                self.relay.script("POST", "/a/b/c", Reply(307, headers=[("Location", loc)]),
                                  Reply(404))
                rc, lines = drive("post", self.url(base))
                self.assertEqual(lines, [rejected(self.url(base), "404 Not Found")])
                self.assertEqual([r.target for r in self.relay.requests[-2:]], [base, target])

    def test_nine_redirects_are_followed_and_a_tenth_is_not(self):
        for i in range(1, 10):
            self.relay.script("POST", "/hop/%d" % i, Reply(307, headers=[
                ("Location", "/hop/%d" % (i + 1))]))
        self.relay.script("POST", "/hop/10", Reply(200))
        rc, lines = drive("post", self.url("/hop/1"))
        self.assertEqual((rc, lines), (0, [accepted(self.url("/hop/1"))]))
        self.assertEqual([r.path for r in self.relay.requests],
                         ["/hop/%d" % i for i in range(1, 11)])

        self.relay.script("POST", "/loop", Reply(302, headers=[("Location", "/loop")]))
        self.relay.script("GET", "/loop", Reply(302, headers=[("Location", "/loop")]))
        before = len(self.relay.requests)
        rc, lines = drive("post", self.url("/loop"))
        self.assertEqual((rc, lines), (1, [outbound(self.url("/loop"), TOO_MANY_ERROR)]))
        loop = self.relay.requests[before:]
        self.assertEqual([(r.method, r.path) for r in loop],
                         [("POST", "/loop")] + [("GET", "/loop")] * 9)

    def test_redirect_bodies_are_never_downloaded(self):
        self.relay.script("POST", "/huge", Reply(302, headers=[("Location", "/after")],
                                                 body_size=1 << 30))
        self.relay.script("GET", "/after", Reply(204))
        rc, lines = drive("post", self.url("/huge"))
        self.assertEqual((rc, lines), (0, [accepted(self.url("/huge"))]))
        self.assertLess(self.relay.body_bytes_sent, 16 << 20)

    def test_redirects_leave_http(self):
        port = self.relay.port
        cases = [
            ("ftp://127.0.0.1:%d/x" % port, "the redirect to ftp://127.0.0.1:%d/x can't be "
             "followed: the scheme \"ftp\" is neither http nor https" % port),
            ("file:///etc/passwd", "the redirect to file:///etc/passwd can't be followed: the "
             "scheme \"file\" is neither http nor https"),
            ("gopher://127.0.0.1:%d/" % port, "the redirect to gopher://127.0.0.1:%d/ can't be "
             "followed: the scheme \"gopher\" is neither http nor https" % port),
            ("dict://127.0.0.1:%d/d" % port, "the redirect to dict://127.0.0.1:%d/d can't be "
             "followed: the scheme \"dict\" is neither http nor https" % port),
            ("http:///nohost", "the redirect to http:///nohost can't be followed: the URL names "
             "no host"),
            ("http://u:pw@127.0.0.1:x/", "the redirect to http://u:xxxxx@127.0.0.1:x/ can't be "
             "followed: the port \"x\" is not a number"),
        ]
        for i, (loc, err) in enumerate(cases):
            with self.subTest(location=loc):
                path = "/leave/%d" % i
                self.relay.script("POST", path, Reply(302, headers=[("Location", loc)]))
                before = len(self.relay.requests)
                rc, lines = drive("post", self.url(path))
                self.assertEqual((rc, lines), (1, [outbound(self.url(path), err)]))
                self.assertEqual(len(self.relay.requests), before + 1)


class AuthTest(RelayCase):
    def basic(self, user, password):
        return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()

    def test_credentials_stay_with_their_host(self):
        port = self.relay.port
        cases = [
            # (Location, Authorization at the second request)
            ("/next", self.basic("u", "p w")),
            ("http://127.0.0.1:%d/next" % port, self.basic("u", "p w")),
            ("http://localhost:%d/next" % port, None),
            ("//localhost:%d/next" % port, None),
            ("http://v:q@localhost:%d/next" % port, self.basic("v", "q")),
        ]
        for i, (loc, auth) in enumerate(cases):
            with self.subTest(location=loc):
                path = "/auth/%d" % i
                self.relay.script("POST", path, Reply(307, headers=[("Location", loc)]))
                self.relay.script("POST", "/next", Reply(204))
                url = "http://u:p%%20w@127.0.0.1:%d%s" % (port, path)
                rc, lines = drive("post", url)
                shown = "http://u:xxxxx@127.0.0.1:%d%s" % (port, path)
                self.assertEqual((rc, lines), (0, [accepted(shown)]))
                first, second = self.relay.requests[-2:]
                self.assertEqual(first.header("Authorization"), self.basic("u", "p w"))
                self.assertEqual(second.path, "/next")
                self.assertEqual(second.header("Authorization"), auth)

    def test_user_info_as_written(self):
        port = self.relay.port
        cases = [
            # (user info, URL as logged, Authorization)
            ("a@b:p@q", "a@b:xxxxx", self.basic("a@b", "p@q")),
            ("u%3Ax:p%2F", "u%3Ax:xxxxx", self.basic("u:x", "p/")),
            ("u", "u", self.basic("u", "")),
            ("u:", "u:xxxxx", self.basic("u", "")),
        ]
        self.relay.script("POST", "/who", Reply(204))
        for userinfo, shown, auth in cases:
            with self.subTest(userinfo=userinfo):
                rc, lines = drive("post", "http://%s@127.0.0.1:%d/who" % (userinfo, port))
                self.assertEqual((rc, lines), (0, [accepted("http://%s@127.0.0.1:%d/who" % (
                    shown, port))]))
                self.assertEqual(self.relay.requests[-1].header("Authorization"), auth)


class ReuseTest(RelayCase):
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
                rc, lines = drive("post", self.url(path), "--repeat", "5")
                self.assertEqual(len(lines), 5)
                self.assertEqual(self.relay.connections - before, 1)

    def test_the_cache_holds_a_connection_per_relay(self):
        others = [TestRelay().start() for _ in range(6)]
        for r in others:
            self.addCleanup(r.stop)
        relays = [self.relay] + others
        args = ["post", self.url("/x")]
        for r in others:
            args += ["--also", r.url + "/x"]
        for r in relays:
            r.script("POST", "/x", Reply(204))
        rc, lines = drive(*(args + ["--repeat", "3"]))
        self.assertEqual(rc, 0)
        self.assertEqual(lines, [accepted(r.url + "/x") for r in relays] * 3)
        self.assertEqual([r.connections for r in relays], [1] * 7)

    def test_mailbox_gets_reuse_the_connection(self):
        rc, lines = drive("get", self.url("/mailbox?name=kel-test"), "--repeat", "4")
        self.assertEqual((rc, lines), (0, ["got 200 OK"] * 4))
        self.assertEqual(self.relay.connections, 1)


class DrainTest(RelayCase):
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
                rc, lines = drive("post", self.url(path), "--repeat", "3")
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
                p = Proc([DRIVER, "post", self.url(path), "--also", self.url("/next")],
                         env=clean_env())
                self.addCleanup(p.kill)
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
        p = Proc([DRIVER, "post", self.url("/stalled"), "--repeat", "2"], env=clean_env())
        self.addCleanup(p.kill)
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
        rc, lines = drive("post", self.url("/moved"), "--repeat", "3")
        self.assertEqual((rc, lines), (0, [accepted(self.url("/moved"))] * 3))
        self.assertEqual([r.path for r in self.relay.requests], ["/moved", "/after"] * 3)
        self.assertEqual(self.relay.connections, 1)


class ProxyTest(RelayCase):
    """The proxy variables, upper case first; never a proxy for localhost or loopback. The
    test relay is the proxy: a request through it names its absolute URL."""

    TARGET = "http://relay.example:9/api/nodes/register"

    def test_which_requests_go_through_the_proxy(self):
        proxy = self.relay.url
        self.relay.script("POST", self.TARGET, Reply(204))
        local = "http://localhost:%d/local" % self.relay.port
        loopback = "http://127.0.0.2:%d/local" % self.relay.port
        other = TestRelay(host="127.0.0.2", port=self.relay.port).start()
        self.addCleanup(other.stop)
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
                rc, lines = drive("post", url, env=clean_env(**extra))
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


class TimeTest(RelayCase):
    """The slow cases run side by side, each in its own driver process."""

    def timed(self, *args, roots=None):
        start = time.monotonic()
        rc, lines = drive(*args, roots=roots)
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
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        roots = certs.system_roots(tmp.name)
        cases = [
            # (URL, exit status, log line, least and most seconds taken)
            (self.url("/hang"), 1, outbound(self.url("/hang"), DEADLINE_ERROR), 14.5, 17),
            (self.url("/slow"), 1, outbound(self.url("/slow"), DEADLINE_ERROR), 14.5, 17),
            (self.url("/trickle"), 1, outbound(self.url("/trickle"), DEADLINE_ERROR), 14.5, 17),
            (self.url("/late"), 0, accepted(self.url("/late")), 12, 15),
            (tls_url, 1, outbound(tls_url, "SSL connection timeout"), 9.5, 12),
        ]
        with ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(lambda c: self.timed("post", c[0], roots=roots), cases))
        for (url, want_rc, want_line, least, most), (rc, lines, took) in zip(cases, results):
            with self.subTest(url=url):
                self.assertEqual((rc, lines), (want_rc, [want_line]))
                self.assertGreaterEqual(took, least)
                self.assertLessEqual(took, most)

    def test_a_stop_ends_the_exchange_and_fails_the_next_ones(self):
        self.relay.script("POST", "/hang", Reply(hang=True))
        p = Proc([DRIVER, "post", self.url("/hang"), "--repeat", "3"], env=clean_env())
        self.addCleanup(p.kill)
        self.relay.wait_requests(1)
        sent = time.monotonic()
        p.send(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 1)
        self.assertLess(time.monotonic() - sent, 5)
        self.assertEqual([strip_time(l) for l in p.lines],
                         [outbound(self.url("/hang"), CANCELLED_ERROR)] * 3)
        self.assertEqual(len(self.relay.requests), 1)


class TLSTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ca = certs.make_ca(cls.tmp.name)
        cls.cert, cls.key = certs.make_cert(
            cls.tmp.name, cls.ca, names=("127.0.0.1", "localhost", ConnectProxy.TUNNEL_NAME))
        cls.ca_dir = certs.hashed_dir(cls.tmp.name, [cls.ca.cert_path])
        cls.roots = certs.system_roots(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_certificates_are_verified(self):
        relay = TestRelay(tls=(self.cert, self.key)).start()
        self.addCleanup(relay.stop)
        relay.script("POST", "/tls", Reply(204))
        url = relay.url + "/tls"
        roots = {
            "public": self.roots,
            "with the test CA": certs.system_roots(self.tmp.name, [self.ca.cert_path]),
            "with the test CA, no bundle": certs.system_roots(
                self.tmp.name, [self.ca.cert_path], bundle=False),
            "none": certs.no_roots(self.tmp.name),
        }
        two_dirs = certs.no_roots(self.tmp.name) + ":" + self.ca_dir
        cases = [
            # (system roots, environment, accepted)
            ("public", {"SSL_CERT_FILE": self.ca.cert_path}, True),
            ("public", {"SSL_CERT_DIR": self.ca_dir}, True),
            ("public", {}, False),
            ("public", {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}, False),
            ("with the test CA", {}, True),
            ("with the test CA, no bundle", {}, True),
            ("none", {"SSL_CERT_DIR": self.ca_dir}, True),
            ("none", {"SSL_CERT_DIR": two_dirs}, True),
            ("none", {}, False),
        ]
        for name, extra, ok in cases:
            with self.subTest(roots=name, env=extra):
                rc, lines = drive("post", url, env=clean_env(**extra), roots=roots[name])
                self.assertEqual(len(lines), 1)
                if ok:
                    self.assertEqual((rc, lines), (0, [accepted(url)]))
                else:
                    self.assertEqual(rc, 1)
                    self.assertEqual(lines[0], outbound(
                        url, "SSL certificate problem: unable to get local issuer certificate"))
        self.assertEqual(len(relay.requests), sum(ok for _, _, ok in cases))

    def test_tunnels_through_a_proxy(self):
        # The proxy's own "200 Connection established" is not the relay's answer. The relay
        # has a name, which only the proxy resolves: loopback addresses are never proxied.
        relay = TestRelay(tls=(self.cert, self.key)).start()
        self.addCleanup(relay.stop)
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
                self.assertEqual(drive("post", base + path, env=env, roots=self.roots),
                                 (rc, [line]))
        self.assertEqual(proxy.targets,
                         [("CONNECT", "%s:%d" % (ConnectProxy.TUNNEL_NAME, relay.port))] * 2)
        self.assertEqual([r.path for r in relay.requests], ["/tunnelled", "/ok"])


class HTTP2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        ca = certs.make_ca(cls.tmp.name)
        cert, key = certs.make_cert(cls.tmp.name, ca)
        cls.env = clean_env(SSL_CERT_FILE=ca.cert_path)
        cls.roots = certs.system_roots(cls.tmp.name)
        locations = "\n".join("    location = /%d { return %d; }" % (c, c)
                              for c in (404, 418, 299, 503, 599))
        locations += "\n    location = /see-other { return 303 /after; }"
        cls.nginx = Nginx(os.path.join(cls.tmp.name, "h2"), cert, key, http2=True,
                          extra_locations=locations).start()
        cls.nginx1 = Nginx(os.path.join(cls.tmp.name, "h1"), cert, key, http2=False,
                           extra_locations=locations).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.nginx1.stop()
        cls.tmp.cleanup()

    def drive(self, *args):
        return drive(*args, env=self.env, roots=self.roots)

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
