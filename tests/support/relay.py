"""A relay for the tests and the soak: real sockets, HTTP/1.1 and optional TLS on 127.0.0.1.

It answers registrations, signed heartbeats (checked with Ed25519) and mailbox polls the
way a relay of the network would, and lets a test script any other answer, down to the
bytes of the status line and the timing of every byte. `python3 tests/support/relay.py
--serve` runs it on its own for `make run` and the package's install test.
"""

import argparse
import http
import json
import re
import selectors
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

HEARTBEAT_FORMAT = ("KELDRAN_HEARTBEAT_V1\nnode_id=%s\nheight=%d\ntip=%s\nstate_root=%s\n"
                    "timestamp=%s\nnonce=%s")

# The characters with the Unicode White_Space property: what the node trims from the
# timestamp and nonce before signing. Python's str.strip() would also take U+001C..U+001F.
WHITE_SPACE = ("\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
               "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")

MAX_HEAD = 1 << 20
STREAM_BLOCK = 64 * 1024
HEX_KEY = re.compile(r"[0-9a-fA-F]{64}")
HEX_SIGNATURE = re.compile(r"[0-9a-fA-F]{128}")


def canonical_heartbeat_message(node_id, height, tip, state_root, timestamp, nonce):
    return HEARTBEAT_FORMAT % (node_id, height, tip, state_root, timestamp.strip(WHITE_SPACE),
                               nonce.strip(WHITE_SPACE))


def standard_phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


class Reply:
    """One scripted answer. See the module's users for the meaning of each knob."""

    def __init__(self, status=200, reason=None, headers=(), body=b"", body_size=None,
                 chunked=False, delay=0.0, hang=False, drop=False, reset_mid_head=False,
                 trickle=None, raw=None, extra_header_bytes=0, keep_alive=True, body_delay=0.0,
                 body_trickle=None):
        if isinstance(body, str):
            body = body.encode()
        self.status = status
        self.reason = reason
        self.headers = list(headers)
        self.body = body
        self.body_size = body_size
        self.chunked = chunked
        self.delay = delay
        self.hang = hang
        self.drop = drop
        self.reset_mid_head = reset_mid_head
        self.trickle = trickle
        self.raw = raw
        self.extra_header_bytes = extra_header_bytes
        self.keep_alive = keep_alive
        self.body_delay = body_delay  # seconds between the head and the body
        self.body_trickle = body_trickle  # seconds between the body's bytes

    def __repr__(self):
        knobs = ", ".join("%s=%r" % kv for kv in vars(self).items() if kv[1] not in
                          (None, False, 0, 0.0, b"", []))
        return "Reply(%s)" % knobs

    def status_line(self):
        if self.reason is None:
            return "HTTP/1.1 %d %s" % (self.status, standard_phrase(self.status))
        if self.reason == "":
            return "HTTP/1.1 %d" % self.status
        return "HTTP/1.1 %d %s" % (self.status, self.reason)


class Request:
    def __init__(self, method, target, version, headers, body, conn_id, when):
        self.method = method
        self.target = target
        self.version = version
        path, sep, query = target.partition("?")
        self.path = path
        self.query = query if sep else None
        self.headers = headers
        self.body = body
        self.conn_id = conn_id
        self.time = when

    def header(self, name):
        name = name.lower()
        for n, v in self.headers:
            if n.lower() == name:
                return v
        return None

    def __repr__(self):
        return "Request(%s %s conn=%d body=%d bytes)" % (self.method, self.target, self.conn_id,
                                                        len(self.body))


class BadRequest(Exception):
    pass


class Closed(Exception):
    """The peer went away, or the relay is stopping."""


class _Conn:
    """One accepted connection: a buffered reader over the (possibly TLS) socket."""

    def __init__(self, sock, conn_id):
        self.sock = sock
        self.conn_id = conn_id
        self.buf = b""

    def fill(self):
        try:
            data = self.sock.recv(65536)
        except (OSError, ssl.SSLError) as e:
            raise Closed(str(e))
        if not data:
            raise Closed("end of stream")
        self.buf += data

    def read_until(self, mark, limit):
        start = 0
        while True:
            i = self.buf.find(mark, start)
            if i >= 0:
                out, self.buf = self.buf[:i], self.buf[i + len(mark):]
                return out
            if len(self.buf) > limit:
                raise BadRequest("head too long")
            start = max(0, len(self.buf) - len(mark) + 1)
            self.fill()

    def read_exact(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def _parse_head(head):
    lines = head.split(b"\r\n")
    try:
        method, target, version = lines[0].decode("latin-1").split(" ")
    except ValueError:
        raise BadRequest("bad request line %r" % lines[0])
    if not version.startswith("HTTP/1."):
        raise BadRequest("bad version %r" % version)
    headers = []
    for line in lines[1:]:
        name, sep, value = line.decode("latin-1").partition(":")
        if not sep or not name or name != name.strip():
            raise BadRequest("bad header line %r" % line)
        headers.append((name, value.strip(" \t")))
    return method, target, version, headers


def _header(headers, name):
    for n, v in headers:
        if n.lower() == name:
            return v
    return None


class TestRelay:
    """A relay on `host` (a loopback address, 127.0.0.1 unless told). `tls` is (certfile,
    keyfile) or None; `log`, if given, is called with one line per request telling what the
    relay made of it. With `nodelay` every connection sends at once (TCP_NODELAY), as most
    servers do; without it a body written after its head can wait for the peer's delayed
    acknowledgement, some 40 ms on Linux."""

    def __init__(self, tls=None, port=0, log=None, host="127.0.0.1", nodelay=False):
        self.tls = tls
        self.log = log
        self.nodelay = nodelay
        self.lock = threading.Condition()
        self.requests = []
        self.connections = 0
        self.body_bytes_sent = 0
        self.heartbeats = []
        self.registered = {}
        self.handshake_errors = []
        self._scripts = {}
        self._stopping = threading.Event()
        self._open = set()
        self._threads = []
        self._ctx = None
        if tls:
            self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ctx.load_cert_chain(tls[0], tls[1])
            self._ctx.set_alpn_protocols(["http/1.1"])
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self.url = "%s://%s:%d" % ("https" if tls else "http", host, self.port)
        self._wake_r, self._wake_w = socket.socketpair()

    # -- the test's side -------------------------------------------------------------

    def start(self):
        t = threading.Thread(target=self._accept_loop, name="relay-accept", daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self):
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._wake_w.send(b"x")
        with self.lock:
            socks = list(self._open)
            self.lock.notify_all()
        for s in socks:
            try:
                socket.socket.shutdown(s, socket.SHUT_RDWR)
            except OSError:
                pass
        for t in list(self._threads):
            if t is not threading.current_thread():
                t.join(timeout=10)
        self._listener.close()
        self._wake_r.close()
        self._wake_w.close()

    def script(self, method, path, *replies, cycle=False):
        """Answers requests for `method` and `path` with `replies` in turn; after the last,
        the last repeats, or with `cycle` the turn starts again from the first."""
        if not replies:
            raise ValueError("script needs at least one reply")
        with self.lock:
            self._scripts[(method, path)] = [list(replies), 0, cycle]

    def wait_requests(self, n, timeout=20):
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.requests) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("relay %s got %d requests, not %d, within %ss: %r" % (
                        self.url, len(self.requests), n, timeout, self.requests))
                self.lock.wait(left)
            return list(self.requests)

    # -- serving ---------------------------------------------------------------------

    def _accept_loop(self):
        sel = selectors.DefaultSelector()
        sel.register(self._listener, selectors.EVENT_READ)
        sel.register(self._wake_r, selectors.EVENT_READ)
        try:
            while not self._stopping.is_set():
                for key, _ in sel.select():
                    if key.fileobj is self._wake_r or self._stopping.is_set():
                        return
                    sock, _ = self._listener.accept()
                    if self.nodelay:
                        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    with self.lock:
                        self.connections += 1
                        conn_id = self.connections
                        self._open.add(sock)
                    t = threading.Thread(target=self._serve_conn, args=(sock, conn_id),
                                         name="relay-conn-%d" % conn_id, daemon=True)
                    self._threads.append(t)
                    t.start()
        finally:
            sel.close()

    def _serve_conn(self, sock, conn_id):
        raw = sock
        try:
            if self._ctx:
                try:
                    sock = self._ctx.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError) as e:
                    with self.lock:
                        self.handshake_errors.append(str(e))
                    self._say("TLS handshake failed: %s" % e)
                    return
                with self.lock:
                    self._open.discard(raw)
                    self._open.add(sock)
            conn = _Conn(sock, conn_id)
            while not self._stopping.is_set():
                try:
                    req = self._read_request(conn)
                except BadRequest as e:
                    self._say("bad request: %s" % e)
                    self._send_reply(conn, Reply(400, keep_alive=False), None)
                    return
                if req is None:
                    return
                reply = self._next_scripted(req)
                if reply is None:
                    reply, verdict = self._default(req)
                else:
                    verdict = "%s %s: scripted %d" % (req.method, req.target, reply.status)
                self._say(verdict)
                close_after = not reply.keep_alive or self._client_closes(req)
                if not self._send_reply(conn, reply, req) or close_after:
                    return
        except Closed:
            return
        finally:
            with self.lock:
                self._open.discard(sock)
                self._open.discard(raw)
            try:
                sock.close()
            except OSError:
                pass

    def _say(self, line):
        if self.log:
            self.log(line)

    @staticmethod
    def _client_closes(req):
        conn = (req.header("Connection") or "").lower()
        if req.version == "HTTP/1.0":
            return "keep-alive" not in conn
        return "close" in conn

    def _read_request(self, conn):
        # A clean end of stream between requests is the client's normal way to leave.
        while not conn.buf:
            try:
                conn.fill()
            except Closed:
                return None
        head = conn.read_until(b"\r\n\r\n", MAX_HEAD)
        method, target, version, headers = _parse_head(head)
        te = (_header(headers, "transfer-encoding") or "").lower()
        cl = _header(headers, "content-length")
        expect = (_header(headers, "expect") or "").lower() == "100-continue"
        if expect and ("chunked" in te or (cl not in (None, "0"))):
            conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if "chunked" in te:
            body = b""
            while True:
                size_line = conn.read_until(b"\r\n", 4096)
                try:
                    size = int(size_line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BadRequest("bad chunk size %r" % size_line)
                if size == 0:
                    while conn.read_until(b"\r\n", MAX_HEAD):  # trailers
                        pass
                    break
                body += conn.read_exact(size)
                if conn.read_exact(2) != b"\r\n":
                    raise BadRequest("chunk without its CRLF")
        elif cl is not None:
            if not cl.isdigit():
                raise BadRequest("bad Content-Length %r" % cl)
            body = conn.read_exact(int(cl))
        else:
            body = b""
        req = Request(method, target, version, headers, body, conn.conn_id, time.monotonic())
        with self.lock:
            self.requests.append(req)
            self.lock.notify_all()
        return req

    def _next_scripted(self, req):
        with self.lock:
            entry = self._scripts.get((req.method, req.path))
            if entry is None:
                return None
            replies, i, cycle = entry
            entry[1] = (i + 1) % len(replies) if cycle else min(i + 1, len(replies) - 1)
            return replies[i]

    # -- the relay's own behaviour ---------------------------------------------------

    def _default(self, req):
        # A relay's base URL may carry a path of its own: the API hangs below any.
        if req.method == "POST" and req.path.endswith("/api/nodes/register"):
            return self._register(req)
        if req.method == "POST" and req.path.endswith("/api/nodes/heartbeat"):
            return self._heartbeat(req)
        if req.method == "GET" and req.path.endswith("/mailbox"):
            name = urllib.parse.parse_qs(req.query or "").get("name", [""])[0]
            return Reply(200), "mailbox %s: 200" % name
        return Reply(404), "%s %s: 404" % (req.method, req.target)

    def _register(self, req):
        try:
            doc = json.loads(req.body)
            node_id, key = doc["publicId"], doc["public_key"]
            if not isinstance(node_id, str) or not isinstance(key, str):
                raise TypeError("publicId and public_key must be texts")
        except (ValueError, KeyError, TypeError) as e:
            return Reply(400), "register: rejected, bad body (%s)" % e
        with self.lock:
            self.registered[node_id] = key
        return Reply(200), "register %s: accepted" % node_id

    def _heartbeat(self, req):
        doc, node_id, height, valid, why = None, None, None, False, ""
        try:
            doc = json.loads(req.body)
            node_id, height = doc.get("node_id"), doc.get("height")
            fields = [doc[k] for k in ("node_id", "height", "tip", "state_root", "timestamp",
                                       "nonce", "signature")]
            if not (all(isinstance(f, str) for f in fields[:1] + fields[2:]) and
                    isinstance(fields[1], int) and not isinstance(fields[1], bool)):
                raise TypeError("wrong member types")
            message = canonical_heartbeat_message(*fields[:6]).encode("utf-8")
            with self.lock:
                key = self.registered.get(node_id)
            if key is None:
                why = "not registered"
            elif not HEX_KEY.fullmatch(key):
                why = "registered key is not 32 bytes of hex"
            elif not HEX_SIGNATURE.fullmatch(fields[6]):
                why = "signature is not 64 bytes of hex"
            else:
                Ed25519PublicKey.from_public_bytes(bytes.fromhex(key)).verify(
                    bytes.fromhex(fields[6]), message)
                valid = True
        except InvalidSignature:
            why = "signature INVALID"
        except (ValueError, KeyError, TypeError, AttributeError, UnicodeError) as e:
            why = "bad body (%s)" % e
        with self.lock:
            self.heartbeats.append({"node_id": node_id, "valid": valid, "body": req.body})
        subject = "heartbeat %s height=%s" % (node_id, height)
        if valid:
            return Reply(200), subject + ": signature verified"
        return Reply(401), "%s: %s" % (subject, why)

    # -- writing answers -------------------------------------------------------------

    def _head(self, reply, req, length):
        lines = [reply.status_line()]
        lines += ["%s: %s" % h for h in reply.headers]
        names = {n.lower() for n, _ in reply.headers}
        no_body = reply.status < 200 or reply.status in (204, 304)
        if reply.chunked:
            lines.append("Transfer-Encoding: chunked")
        elif "content-length" not in names and not (no_body and length == 0):
            lines.append("Content-Length: %d" % length)
        if not reply.keep_alive:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n").encode("latin-1")
        if reply.extra_header_bytes:
            # The whole line, CRLF included, is extra_header_bytes long.
            filler = reply.extra_header_bytes - len("X-Padding: \r\n")
            if filler < 0:
                raise ValueError("extra_header_bytes below %d" % len("X-Padding: \r\n"))
            head += b"X-Padding: " + b"p" * filler + b"\r\n"
        return head + b"\r\n"

    def _pause(self, seconds):
        """Waits, unless the relay stops first; True when the wait ran out."""
        return not self._stopping.wait(seconds)

    def _send_reply(self, conn, reply, req):
        """Writes the answer; False when the connection must end."""
        sock = conn.sock
        if reply.delay and not self._pause(reply.delay):
            return False
        if reply.hang:
            self._stopping.wait()
            return False
        if reply.drop:
            return False
        try:
            if reply.raw is not None:
                sock.sendall(reply.raw)
                return False
            if reply.body_size is not None:
                length = reply.body_size
            else:
                length = len(reply.body)
            head = self._head(reply, req, length)
            if reply.reset_mid_head:
                sock.sendall(head[:len(head) // 2])
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return False
            if reply.trickle is not None:
                for i in range(len(head)):
                    sock.sendall(head[i:i + 1])
                    if i + 1 < len(head) and not self._pause(reply.trickle):
                        return False
            else:
                sock.sendall(head)
            if req is not None and req.method == "HEAD":
                return True
            if reply.body_delay and not self._pause(reply.body_delay):
                return False
            if reply.body_trickle is not None:
                for i in range(len(reply.body)):
                    sock.sendall(reply.body[i:i + 1])
                    self._count(1)
                    if i + 1 < len(reply.body) and not self._pause(reply.body_trickle):
                        return False
            elif reply.body_size is not None:
                self._stream(sock, reply.body_size, reply.chunked)
            elif reply.chunked:
                if reply.body:
                    sock.sendall(b"%x\r\n" % len(reply.body) + reply.body + b"\r\n")
                    self._count(len(reply.body))
                sock.sendall(b"0\r\n\r\n")
            elif reply.body:
                self._stream_bytes(sock, reply.body)
            return True
        except (OSError, ssl.SSLError):
            return False

    def _count(self, n):
        with self.lock:
            self.body_bytes_sent += n

    def _stream_bytes(self, sock, data):
        view = memoryview(data)
        while view:
            n = sock.send(view[:STREAM_BLOCK])
            self._count(n)
            view = view[n:]

    def _stream(self, sock, size, chunked):
        block = (b"0123456789abcdef" * (STREAM_BLOCK // 16))
        left = size
        while left:
            piece = block[:min(left, len(block))]
            if chunked:
                sock.sendall(b"%x\r\n" % len(piece))
            self._stream_bytes(sock, piece)
            if chunked:
                sock.sendall(b"\r\n")
            left -= len(piece)
        if chunked:
            sock.sendall(b"0\r\n\r\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description="Run the test relay on 127.0.0.1 until stopped.")
    ap.add_argument("--serve", action="store_true", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--reject", action="append", default=[], metavar="PATH",
                    help="answer a POST of PATH with 403 Forbidden (a relay that refuses)")
    args = ap.parse_args(argv)

    def say(line):
        print(line, flush=True)

    # Block the stop signals before any thread exists, so that every thread inherits the
    # mask and the main thread alone takes them, with sigwait: no handler, no traceback.
    stops = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    relay = TestRelay(tls=tuple(args.tls) if args.tls else None, port=args.port, log=say)
    for path in args.reject:
        relay.script("POST", path, Reply(403))
    relay.start()
    say("relay listening on " + relay.url)
    signal.sigwait(stops)
    relay.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
