"""The relay client's HTTP exchange, driven through relay_driver against the test relay on
127.0.0.1: the outcome an answer's status decides, the requests sent, the endpoints that
cannot be sent to, redirects and where credentials go with them."""

import base64
import json
import os
import re
import tempfile
import unittest

from exchange import TOO_MANY_ERROR, ExchangeCase, accepted, outbound, rejected
from support.node import VERSION
from support.relay import Reply


class StatusTest(ExchangeCase):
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
                rc, lines = self.drive("post", self.url(path))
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
            rc, lines = self.drive("post", self.url("/big"), "heartbeat", "--body-file", path)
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
        rc, lines = self.drive("get", self.url("/mailbox?name=kel-a+b%26c"))
        self.assertEqual((rc, lines), (0, ["got 404 Not Found"]))
        req = self.relay.requests[0]
        self.assertEqual(req.target, "/mailbox?name=kel-a+b%26c")
        self.assert_bare_get(req)
        self.assertEqual(sorted(n.lower() for n, _ in req.headers),
                         ["accept", "host", "user-agent"])
        self.assertEqual(req.header("User-Agent"), "tavrinnode/" + VERSION)

    def test_bytes_the_client_refuses_are_escaped(self):
        rc, lines = self.drive("get", self.url("/a b/\u00fc\"<>\\^`{|}?q=x y&r=%41"))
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
                rc, lines = self.drive("post", self.url(path))
                self.assertEqual((rc, lines), (1, [outbound(self.url(path), err)]))

    def test_refused_connection(self):
        port = self.relay.port
        self.relay.stop()
        url = "http://127.0.0.1:%d/api/nodes/register" % port
        rc, lines = self.drive("post", url)
        self.assertEqual(rc, 1)
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^register outbound error for %s: Failed to connect to "
                         r"127\.0\.0\.1 port %d after \d+ ms: " % (url, port))


class EndpointTest(ExchangeCase):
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
        ]
        for url, want in cases:
            with self.subTest(url=url):
                rc, lines = self.drive("post", url)
                self.assertEqual((rc, lines), (1, [want]))
        # Digits, so built; libcurl refuses it at sending, in words of its own that each
        # release puts differently: the node's part is the line's form.
        url = "http://127.0.0.1:99999/x"
        rc, lines = self.drive("post", url)
        self.assertEqual((rc, len(lines)), (1, 1), lines)
        self.assertRegex(lines[0], r"^register outbound error for %s: \S" % re.escape(url))
        self.assertEqual(self.relay.requests, [])


class RedirectTest(ExchangeCase):
    def test_see_other_turns_into_a_bare_get(self):
        for code in (301, 302, 303):
            with self.subTest(code=code):
                path = "/moved/%d" % code
                self.relay.script("POST", path, Reply(code, headers=[("Location", "/final")]))
                self.relay.script("GET", "/final", Reply(200))
                rc, lines = self.drive("post", self.url(path))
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
                rc, lines = self.drive("post", self.url(path))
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
                rc, lines = self.drive("post", self.url(base))
                self.assertEqual(lines, [rejected(self.url(base), "404 Not Found")])
                self.assertEqual([r.target for r in self.relay.requests[-2:]], [base, target])

    def test_nine_redirects_are_followed_and_a_tenth_is_not(self):
        for i in range(1, 10):
            self.relay.script("POST", "/hop/%d" % i, Reply(307, headers=[
                ("Location", "/hop/%d" % (i + 1))]))
        self.relay.script("POST", "/hop/10", Reply(200))
        rc, lines = self.drive("post", self.url("/hop/1"))
        self.assertEqual((rc, lines), (0, [accepted(self.url("/hop/1"))]))
        self.assertEqual([r.path for r in self.relay.requests],
                         ["/hop/%d" % i for i in range(1, 11)])

        self.relay.script("POST", "/loop", Reply(302, headers=[("Location", "/loop")]))
        self.relay.script("GET", "/loop", Reply(302, headers=[("Location", "/loop")]))
        before = len(self.relay.requests)
        rc, lines = self.drive("post", self.url("/loop"))
        self.assertEqual((rc, lines), (1, [outbound(self.url("/loop"), TOO_MANY_ERROR)]))
        loop = self.relay.requests[before:]
        self.assertEqual([(r.method, r.path) for r in loop],
                         [("POST", "/loop")] + [("GET", "/loop")] * 9)

    def test_redirect_bodies_are_never_downloaded(self):
        self.relay.script("POST", "/huge", Reply(302, headers=[("Location", "/after")],
                                                 body_size=1 << 30))
        self.relay.script("GET", "/after", Reply(204))
        rc, lines = self.drive("post", self.url("/huge"))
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
                rc, lines = self.drive("post", self.url(path))
                self.assertEqual((rc, lines), (1, [outbound(self.url(path), err)]))
                self.assertEqual(len(self.relay.requests), before + 1)


class AuthTest(ExchangeCase):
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
                rc, lines = self.drive("post", url)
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
                rc, lines = self.drive("post", "http://%s@127.0.0.1:%d/who" % (userinfo, port))
                self.assertEqual((rc, lines), (0, [accepted("http://%s@127.0.0.1:%d/who" % (
                    shown, port))]))
                self.assertEqual(self.relay.requests[-1].header("Authorization"), auth)


if __name__ == "__main__":
    unittest.main()
