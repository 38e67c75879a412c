"""The test support (the test relay, the certificates, nginx and the process runner),
checked with clients of its own (http.client, ssl and raw sockets), so that the node's tests
stand on firm ground."""

import http.client
import json
import os
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import support.relay
from support import certs
from support.cases import RelayCase
from support.nginx import Nginx
from support.node import command
from support.process import Proc, run, split_lines, strip_time
from support.relay import Reply, TestRelay

NODE_ID = "kel-0123456789ab"
RELAY_PY = support.relay.__file__
STATUS_204 = 0x89  # HPACK: indexed field 9 of the static table, ":status: 204"


def public_hex(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw).hex()


def signed_heartbeat(key, timestamp="2025-03-04T05:06:07Z", nonce="0000000000000000042-00000007",
                     signed_timestamp=None, signed_nonce=None):
    """A heartbeat body; the signed message is spelled out here, not taken from relay.py."""
    message = ("KELDRAN_HEARTBEAT_V1\nnode_id=" + NODE_ID + "\nheight=7\ntip=tavrin-tip-00"
               "\nstate_root=tavrin-state-11\ntimestamp=" +
               (timestamp if signed_timestamp is None else signed_timestamp) +
               "\nnonce=" + (nonce if signed_nonce is None else signed_nonce))
    return {"capabilities": ["ed25519"], "height": 7, "node_id": NODE_ID, "nonce": nonce,
            "signature": key.sign(message.encode()).hex(), "state_root": "tavrin-state-11",
            "timestamp": timestamp, "tip": "tavrin-tip-00"}


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            raise EOFError("closed after %r" % data)
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


def read_to_end(sock):
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return data
        data += piece


class RelayClientCase(RelayCase):
    """The test relay, and raw connections to it."""

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.relay.port), timeout=20)
        self.addCleanup(s.close)
        return s

    def ask(self, path, method="GET"):
        """Sends one request on a new connection; returns (socket, head, bytes after it)."""
        s = self.connect()
        s.sendall(b"%s %s HTTP/1.1\r\nHost: x\r\n\r\n" % (method.encode(), path.encode()))
        return (s,) + read_head(s)


class DefaultRelayTest(RelayClientCase):
    def post(self, conn, path, doc):
        conn.request("POST", path, json.dumps(doc), {"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, r.getheaders(), r.read()

    def test_heartbeats_are_verified_against_the_registered_key(self):
        key, other = Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate()
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=20)
        self.addCleanup(conn.close)

        # Before registration there is no key to check against.
        self.assertEqual(self.post(conn, "/api/nodes/heartbeat", signed_heartbeat(key))[0], 401)
        status, headers, body = self.post(conn, "/api/nodes/register",
                                          {"publicId": NODE_ID, "public_key": public_hex(key)})
        self.assertEqual((status, headers, body), (200, [("Content-Length", "0")], b""))
        self.assertEqual(self.relay.registered, {NODE_ID: public_hex(key)})

        good = signed_heartbeat(key)
        flipped = dict(good, signature=good["signature"][:10] +
                       "%02x" % (int(good["signature"][10:12], 16) ^ 1) + good["signature"][12:])
        cases = [
            ("signed right", good, 200),
            ("one signature byte flipped", flipped, 401),
            ("signed by another key", signed_heartbeat(other), 401),
            ("a signed value changed", dict(good, tip="tavrin-tip-01"), 401),
            ("white space around timestamp and nonce is not signed",
             signed_heartbeat(key, " \t2025-03-04T05:06:07Z\u00a0\n", "\u3000N\u2029\r",
                              "2025-03-04T05:06:07Z", "N"), 200),
            # U+001C..U+001F are white space to str.strip() but not to the node.
            ("U+001C is part of the nonce", signed_heartbeat(key, nonce="N\x1c",
                                                             signed_nonce="N"), 401),
            ("U+001F is part of the timestamp",
             signed_heartbeat(key, "\x1f2025-03-04T05:06:07Z", signed_timestamp=
                              "2025-03-04T05:06:07Z"), 401),
            ("height as text", dict(good, height="7"), 401),
            ("signature missing", {k: v for k, v in good.items() if k != "signature"}, 401),
        ]
        for name, doc, want in cases:
            with self.subTest(name):
                before = len(self.relay.heartbeats)
                status, headers, body = self.post(conn, "/api/nodes/heartbeat", doc)
                self.assertEqual((status, headers, body), (want, [("Content-Length", "0")], b""))
                self.assertEqual(self.relay.heartbeats[before:], [
                    {"node_id": NODE_ID, "valid": want == 200,
                     "body": json.dumps(doc).encode()}])
        self.assertEqual(self.relay.connections, 1)

    def test_mailbox_unknown_paths_and_request_records(self):
        s, head, _ = self.ask("/mailbox?name=kel-0123456789ab")
        self.assertEqual(head, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        cases = [("GET", "/api/nodes/register"), ("POST", "/mailbox"), ("GET", "/mailbox/x")]
        for method, path in cases:
            with self.subTest(method=method, path=path):
                head = self.ask(path, method)[1]
                self.assertEqual(head, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        r = self.relay.requests[0]
        self.assertEqual((r.method, r.target, r.path, r.query, r.body, r.conn_id),
                         ("GET", "/mailbox?name=kel-0123456789ab", "/mailbox",
                          "name=kel-0123456789ab", b"", 1))
        self.assertEqual((r.headers, r.header("HOST"), r.header("Accept")),
                         ([("Host", "x")], "x", None))

    def test_bodies_by_length_by_chunks_and_after_100_continue(self):
        s = self.connect()
        s.sendall(b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                  b"POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n")
        self.relay.wait_requests(2)
        s.sendall(b"POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        data = b""
        while b"100 Continue\r\n\r\n" not in data:
            piece = s.recv(4096)
            self.assertNotEqual(piece, b"", "closed after %r" % data)
            data += piece
        self.assertTrue(data.endswith(b"HTTP/1.1 100 Continue\r\n\r\n"), data)
        s.sendall(b"ok")
        reqs = self.relay.wait_requests(3)
        self.assertEqual([(r.path, r.body, r.conn_id) for r in reqs],
                         [("/a", b"hello", 1), ("/b", b"abcde", 1), ("/c", b"ok", 1)])


class ScriptedReplyTest(RelayClientCase):
    def test_replies_come_in_turn_and_the_last_repeats(self):
        self.relay.script("POST", "/api/nodes/register", Reply(201), Reply(202), Reply(503))
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=20)
        self.addCleanup(conn.close)
        got = []
        for target in ("/api/nodes/register", "/api/nodes/register?x=1", "/api/nodes/register",
                       "/api/nodes/register"):
            conn.request("POST", target, b"{}")
            r = conn.getresponse()
            r.read()
            got.append(r.status)
        conn.request("GET", "/api/nodes/register")  # another method: not scripted
        r = conn.getresponse()
        r.read()
        self.assertEqual(got + [r.status], [201, 202, 503, 503, 404])
        self.assertEqual(self.relay.registered, {})

    def test_cycled_replies_start_again_from_the_first(self):
        self.relay.script("GET", "/mailbox", Reply(201), Reply(202), Reply(503), cycle=True)
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=20)
        self.addCleanup(conn.close)
        got = []
        for _ in range(7):
            conn.request("GET", "/mailbox?name=x")
            r = conn.getresponse()
            r.read()
            got.append(r.status)
        self.assertEqual(got, [201, 202, 503, 201, 202, 503, 201])

    def test_status_lines_and_heads_byte_for_byte(self):
        cases = [
            (Reply(status=404, reason=""), b"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"),
            (Reply(status=404), b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
            (Reply(status=299, reason="Fine By Me"),
             b"HTTP/1.1 299 Fine By Me\r\nContent-Length: 0\r\n\r\n"),
            (Reply(status=204), b"HTTP/1.1 204 No Content\r\n\r\n"),
            (Reply(status=303, headers=[("Location", "/next")], body=b"see"),
             b"HTTP/1.1 303 See Other\r\nLocation: /next\r\nContent-Length: 3\r\n\r\n"),
            (Reply(keep_alive=False),
             b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
            (Reply(extra_header_bytes=20),
             b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Padding: ppppppp\r\n\r\n"),
            (Reply(chunked=True, body=b"abc"), b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
        ]
        for i, (reply, want) in enumerate(cases):
            with self.subTest(reply=reply):
                self.relay.script("GET", "/s%d" % i, reply)
                self.assertEqual(self.ask("/s%d" % i)[1], want)
        s, _, rest = self.ask("/s%d" % (len(cases) - 1))
        while not rest.endswith(b"0\r\n\r\n"):
            rest += s.recv(4096)
        self.assertEqual(rest, b"3\r\nabc\r\n0\r\n\r\n")

    def test_streamed_body_is_counted_as_sent(self):
        self.relay.script("GET", "/small", Reply(body_size=100000))
        self.relay.script("GET", "/chunked", Reply(body_size=70000, chunked=True))
        self.relay.script("GET", "/big", Reply(body_size=1 << 30))
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=20)
        self.addCleanup(conn.close)
        for path, size in (("/small", 100000), ("/chunked", 70000)):
            conn.request("GET", path)
            r = conn.getresponse()
            self.assertEqual(len(r.read()), size)
        self.assertEqual(self.relay.body_bytes_sent, 170000)

        s, head, rest = self.ask("/big")
        self.assertIn(b"\r\nContent-Length: 1073741824\r\n", head)
        while len(rest) < 1000:
            rest += s.recv(1000)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        self.relay.stop()  # waits for the writer to give up
        sent = self.relay.body_bytes_sent - 170000
        self.assertGreaterEqual(sent, len(rest))
        self.assertLess(sent, 1 << 28, "the relay kept writing to a closed connection")

    def test_hang_drop_reset_trickle_raw_and_delay(self):
        self.relay.script("GET", "/hang", Reply(hang=True))
        self.relay.script("GET", "/drop", Reply(drop=True))
        self.relay.script("GET", "/reset", Reply(reset_mid_head=True, extra_header_bytes=200))
        self.relay.script("GET", "/raw", Reply(raw=b"garbage\r\n"))
        self.relay.script("GET", "/trickle", Reply(trickle=0.01))
        self.relay.script("GET", "/delay", Reply(delay=0.3))
        self.relay.script("GET", "/late-body", Reply(body=b"xy", body_delay=0.3))
        self.relay.script("GET", "/slow-body", Reply(body=b"abcd", body_trickle=0.1))
        full = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"

        for path, want in (("/drop", b""), ("/raw", b"garbage\r\n")):
            with self.subTest(path=path):
                s = self.connect()
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
                self.assertEqual(read_to_end(s), want)

        s = self.connect()
        s.sendall(b"GET /reset HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        with self.assertRaises(ConnectionResetError):
            while True:
                piece = s.recv(65536)
                self.assertNotEqual(piece, b"", "closed without a reset after %r" % got)
                got += piece
        self.assertTrue(b"HTTP/1.1 200 OK\r\n".startswith(got[:17]), got)
        self.assertNotIn(b"\r\n\r\n", got)

        for path, at_least in (("/trickle", (len(full) - 1) * 0.01), ("/delay", 0.3)):
            with self.subTest(path=path):
                begun = time.monotonic()
                self.assertEqual(self.ask(path)[1], full)
                self.assertGreaterEqual(time.monotonic() - begun, at_least)

        # The head comes at once; the body after the pause, or byte by byte.
        for path, body, at_least in (("/late-body", b"xy", 0.3), ("/slow-body", b"abcd", 0.3)):
            with self.subTest(path=path):
                s = self.connect()
                begun = time.monotonic()
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
                got = b""
                while b"\r\n\r\n" not in got:
                    got += s.recv(65536)
                self.assertLess(time.monotonic() - begun, at_least)
                head, _, rest = got.partition(b"\r\n\r\n")
                self.assertEqual(head, b"HTTP/1.1 200 OK\r\nContent-Length: %d" % len(body))
                while len(rest) < len(body):
                    rest += s.recv(65536)
                self.assertEqual(rest, body)
                self.assertGreaterEqual(time.monotonic() - begun, at_least)

        hung = self.connect()
        hung.sendall(b"GET /hang HTTP/1.1\r\nHost: x\r\n\r\n")
        self.relay.wait_requests(8)
        self.assertEqual(select.select([hung], [], [], 0.3)[0], [], "a hanging reply answered")
        self.relay.stop()
        self.assertEqual(read_to_end(hung), b"")


class KeepAliveTest(RelayClientCase):
    def test_connections_are_counted_and_kept(self):
        self.relay.script("GET", "/close", Reply(keep_alive=False))
        first = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=20)
        self.addCleanup(first.close)
        for _ in range(3):
            first.request("GET", "/mailbox?name=a")
            first.getresponse().read()
        self.assertEqual(self.relay.connections, 1)
        s = self.connect()
        s.sendall(b"GET /close HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(read_to_end(s).endswith(b"Connection: close\r\n\r\n"))
        s = self.connect()
        s.sendall(b"GET /mailbox HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(read_to_end(s), b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        self.assertEqual([r.conn_id for r in self.relay.requests], [1, 1, 1, 2, 3])
        self.assertEqual(self.relay.connections, 3)

    def test_nodelay_is_set_on_each_connection_when_asked(self):
        for nodelay in (False, True):
            with self.subTest(nodelay=nodelay):
                relay = TestRelay(nodelay=nodelay).start()
                self.addCleanup(relay.stop)
                conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=20)
                self.addCleanup(conn.close)
                conn.request("GET", "/mailbox?name=a")
                conn.getresponse().read()
                with relay.lock:
                    served = list(relay._open)
                self.assertEqual(len(served), 1)
                self.assertEqual(bool(served[0].getsockopt(socket.IPPROTO_TCP,
                                                           socket.TCP_NODELAY)), nodelay)


class TLSTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.ca = certs.make_ca(d)
        cls.other_ca = certs.make_ca(d, name="Other CA")
        cls.cert = certs.make_cert(d, cls.ca)
        cls.expired = certs.make_cert(d, cls.ca, expired=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def relay(self, pair):
        r = TestRelay(tls=pair).start()
        self.addCleanup(r.stop)
        return r

    def get(self, relay, ctx):
        conn = http.client.HTTPSConnection("127.0.0.1", relay.port, context=ctx, timeout=20)
        self.addCleanup(conn.close)
        conn.request("GET", "/mailbox?name=x")
        r = conn.getresponse()
        r.read()
        return r.status, conn.sock.selected_alpn_protocol()

    def test_the_relay_speaks_https_with_a_certificate_of_the_test_ca(self):
        r = self.relay(self.cert)
        self.assertTrue(r.url.startswith("https://127.0.0.1:"))
        by_file = ssl.create_default_context(cafile=self.ca.cert_path)
        by_file.set_alpn_protocols(["h2", "http/1.1"])
        by_dir = ssl.create_default_context(capath=certs.hashed_folder(self.tmp.name,
                                                                       [self.ca.pem]))
        self.assertEqual(self.get(r, by_file), (200, "http/1.1"))
        self.assertEqual(self.get(r, by_dir)[0], 200)
        self.assertEqual([q.target for q in r.requests], ["/mailbox?name=x"] * 2)

    def test_an_unknown_ca_and_an_expired_certificate_are_refused(self):
        cases = [("other CA", self.cert, self.other_ca, "unable to get local issuer"),
                 ("expired", self.expired, self.ca, "certificate has expired")]
        for name, pair, ca, why in cases:
            with self.subTest(name):
                r = self.relay(pair)
                ctx = ssl.create_default_context(cafile=ca.cert_path)
                with self.assertRaises(ssl.SSLCertVerificationError) as e:
                    self.get(r, ctx)
                self.assertIn(why, str(e.exception))
                self.assertEqual(r.requests, [])

    def test_made_roots_take_the_place_of_the_systems(self):
        # Each way a client finds the system's roots: the bundle, the hashed folder,
        # OpenSSL's defaults; the environment is clean of SSL_CERT_FILE and SSL_CERT_DIR.
        client = ("import http.client, ssl, sys\n"
                  "how, port = sys.argv[1], int(sys.argv[2])\n"
                  "ctx = {'bundle': lambda: ssl.create_default_context(cafile='%s'),\n"
                  "       'folder': lambda: ssl.create_default_context(capath='%s'),\n"
                  "       'defaults': ssl.create_default_context}[how]()\n"
                  "conn = http.client.HTTPSConnection('127.0.0.1', port, context=ctx)\n"
                  "try:\n"
                  "    conn.request('GET', '/mailbox?name=x')\n"
                  "    print(conn.getresponse().status)\n"
                  "except ssl.SSLCertVerificationError as e:\n"
                  "    print(e.verify_message)\n"
                  % (os.path.join(certs.SYSTEM_ROOTS, "ca-certificates.crt"),
                     certs.SYSTEM_ROOTS))
        d = self.tmp.name
        roots = {"with the CA": certs.system_roots(d, [self.ca]),
                 "public": certs.system_roots(d), "none": certs.no_roots(d)}
        env = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT_")}
        r = self.relay(self.cert)
        cases = [
            ("with the CA", "bundle", "200"),
            ("with the CA", "folder", "200"),
            ("with the CA", "defaults", "200"),
            ("public", "defaults", "unable to get local issuer certificate"),
            ("none", "defaults", "unable to get local issuer certificate"),
        ]
        for name, how, want in cases:
            with self.subTest(roots=name, how=how):
                p = subprocess.run(certs.with_roots(
                    [sys.executable, "-c", client, how, str(r.port)], roots[name]),
                    env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                self.assertEqual((p.returncode, p.stdout.decode().strip()), (0, want), p.stderr)
        self.assertEqual(len(r.requests), 3)
        with open(os.path.join(roots["public"], "ca-certificates.crt")) as f:
            self.assertEqual(f.read().count("-----BEGIN CERTIFICATE-----"), 1)
        self.assertEqual(os.listdir(roots["none"]), [])


class ServeModeTest(unittest.TestCase):
    def test_serve_prints_verdicts_and_stops_cleanly_on_sigint_and_sigterm(self):
        key = Ed25519PrivateKey.generate()
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                p = subprocess.Popen([sys.executable, RELAY_PY, "--serve"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(p.kill)
                first = p.stdout.readline().decode()
                self.assertRegex(first, r"^relay listening on http://127\.0\.0\.1:\d+\n$")
                port = int(first.rsplit(":", 1)[1])
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                bad = signed_heartbeat(key)
                bad["height"] = 8
                for method, path, doc in (
                        ("POST", "/api/nodes/register",
                         {"publicId": NODE_ID, "public_key": public_hex(key)}),
                        ("POST", "/api/nodes/heartbeat", signed_heartbeat(key)),
                        ("POST", "/api/nodes/heartbeat", bad),
                        ("GET", "/mailbox?name=" + NODE_ID, None),
                        ("GET", "/other", None)):
                    conn.request(method, path, None if doc is None else json.dumps(doc))
                    conn.getresponse().read()
                conn.close()
                lines = [p.stdout.readline().decode() for _ in range(5)]
                p.send_signal(sig)
                out, err = p.communicate(timeout=10)
                self.assertEqual((p.returncode, out, err), (0, b"", b""))
                self.assertEqual(lines, [
                    "register kel-0123456789ab: accepted\n",
                    "heartbeat kel-0123456789ab height=7: signature verified\n",
                    "heartbeat kel-0123456789ab height=8: signature INVALID\n",
                    "mailbox kel-0123456789ab: 200\n",
                    "GET /other: 404\n"])


class HarnessTest(unittest.TestCase):
    def test_lines_times_and_a_missing_binary(self):
        script = ("import sys, time\n"
                  "sys.stderr.write('2025/03/04 05:06:07 one\\r two\\n')\n"
                  "sys.stderr.buffer.write(b'three \\xff\\nlast')\n")
        p = run([sys.executable, "-c", script + "sys.exit(3)"])
        rc, lines = p.returncode, split_lines(p.stderr)
        self.assertEqual((rc, lines), (3, ["2025/03/04 05:06:07 one\r two",
                                           "three \udcff", "last"]))
        self.assertEqual([strip_time(l) for l in lines[:2]], ["one\r two", "three \udcff"])
        self.assertEqual(strip_time("2025/03/04 05:06:07"), "2025/03/04 05:06:07")

        p = Proc([sys.executable, "-c", script + "sys.stdin.read()"])
        self.assertEqual(p.wait_line(r"^last$"), "last")
        self.assertEqual(p.wait_line(r"e", count=2), "three \udcff")
        with self.assertRaisesRegex(AssertionError, "closed standard error"):
            p.wait_line(r"never", timeout=60)
        self.assertEqual(p.wait(timeout=10), 0)

        # Without the variable, the path fails every use loudly instead of skipping.
        env = {k: v for k, v in os.environ.items() if k != "TAVRIN_NODE"}
        node = subprocess.run([sys.executable, "-c",
                               "import support.node; print(support.node.NODE)"],
                              env=env, stdout=subprocess.PIPE, check=True).stdout
        with self.assertRaisesRegex(AssertionError, "^TAVRIN_NODE-is-not-set: run "):
            command(node.decode().strip(), "-print-key")


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    """A header field as a literal without indexing, new name, no Huffman coding."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class NginxTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.ca = certs.make_ca(self.tmp.name)
        cert, key = certs.make_cert(self.tmp.name, self.ca)
        self.nginx = Nginx(os.path.join(self.tmp.name, "nginx"), cert, key,
                           locations="    location /404 { return 404; }")
        self.nginx.start()
        self.addCleanup(self.nginx.stop)

    def h2_statuses(self, paths):
        """GETs `paths` as streams 1, 3, ... of one HTTP/2 connection; returns the first
        byte of each response's header block, by stream."""
        ctx = ssl.create_default_context(cafile=self.ca.cert_path)
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        raw = socket.create_connection(("127.0.0.1", self.nginx.port), timeout=20)
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            self.assertEqual(s.selected_alpn_protocol(), "h2")
            out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0)
            for i, path in enumerate(paths):
                block = (b"\x82\x87" +  # :method GET, :scheme https
                         hpack_literal(b":path", path.encode()) +
                         hpack_literal(b":authority", b"127.0.0.1"))
                out += h2_frame(1, 0x5, 2 * i + 1, block)  # END_STREAM | END_HEADERS
            s.sendall(out)
            firsts, buf = {}, b""
            while len(firsts) < len(paths):
                while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
                    piece = s.recv(65536)
                    self.assertNotEqual(piece, b"", "nginx closed the connection")
                    buf += piece
                n = int.from_bytes(buf[:3], "big")
                kind, flags = buf[3], buf[4]
                stream = int.from_bytes(buf[5:9], "big") & 0x7fffffff
                payload, buf = buf[9:9 + n], buf[9 + n:]
                if kind == 4 and not flags & 1:  # the server's SETTINGS, to acknowledge
                    s.sendall(h2_frame(4, 1, 0))
                if kind == 1:
                    firsts[stream] = payload[0]
            return [firsts[2 * i + 1] for i in range(len(paths))]

    def test_answers_204_over_http2_and_counts_connections(self):
        self.assertEqual(self.h2_statuses(["/", "/x/y"]), [STATUS_204, STATUS_204])
        self.assertEqual(self.h2_statuses(["/404"]), [0x8d])  # ":status: 404"
        logged = self.nginx.wait_requests(3)
        self.assertEqual([(p, m, u, st) for _, p, m, u, st in logged],
                         [("HTTP/2.0", "GET", "/", 204), ("HTTP/2.0", "GET", "/x/y", 204),
                          ("HTTP/2.0", "GET", "/404", 404)])
        self.assertEqual(logged[0][0], logged[1][0])
        self.assertEqual(self.nginx.connections(), 2)


if __name__ == "__main__":
    unittest.main()
