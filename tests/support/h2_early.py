"""An HTTP/2 server over TLS on 127.0.0.1 that answers every request before reading any of
its body, then ends the stream with RST_STREAM, as servers built on Go's HTTP/2 server do
when a handler answers without reading the body. It allows the client no body at all
(an initial stream window of 0), so every answer arrives while the request is still being
sent. Only what that takes of the protocol is spoken; header blocks are not decoded.

It answers with a whole head of `status` (None: no head at all), then resets the stream
with the error code `reset` (NO_ERROR unless told)."""

import socket
import ssl
import struct
import threading

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0, 1, 3, 4, 6, 7, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE = 4
# HPACK's static table indexes the common statuses; any other is written as a literal.
STATIC_STATUS = {200: 8, 204: 9, 206: 10, 304: 11, 400: 12, 404: 13, 500: 14}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def status_block(status):
    if status in STATIC_STATUS:
        return bytes([0x80 | STATIC_STATUS[status]])
    text = str(status).encode()
    return bytes([0x08, len(text)]) + text  # literal, name ":status" by index 8


class EarlyAnswerServer:
    def __init__(self, cert, key, status=204, reset=0):
        self.status = status
        self.reset = reset
        self.answered = 0
        self.connections = 0
        self.lock = threading.Lock()
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(cert, key)
        self._ctx.set_alpn_protocols(["h2"])
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self.url = "https://127.0.0.1:%d" % self.port
        self._stopping = False

    def start(self):
        threading.Thread(target=self._accept_loop, daemon=True).start()
        return self

    def stop(self):
        self._stopping = True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        self._listener.close()

    def _accept_loop(self):
        while not self._stopping:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            if self._stopping:
                sock.close()
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, raw):
        try:
            sock = self._ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        with self.lock:
            self.connections += 1
        try:
            self._speak(sock)
        except (OSError, ssl.SSLError, EOFError):
            pass
        finally:
            sock.close()

    def _read(self, sock, n):
        out = b""
        while len(out) < n:
            chunk = sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def _speak(self, sock):
        if self._read(sock, len(PREFACE)) != PREFACE:
            return
        sock.sendall(frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0)))
        while True:
            head = self._read(sock, 9)
            length = struct.unpack(">I", b"\0" + head[:3])[0]
            kind, flags = head[3], head[4]
            stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
            self._read(sock, length)
            if kind == SETTINGS and not flags & ACK:
                sock.sendall(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                sock.sendall(frame(PING, ACK, 0, b"\0" * 8))
            elif kind == GOAWAY:
                return
            elif kind in (HEADERS, CONTINUATION) and flags & END_HEADERS:
                self._answer(sock, stream)
            # DATA cannot come: the window allows none. Anything else is ignored.

    def _answer(self, sock, stream):
        out = b""
        if self.status is not None:
            out += frame(HEADERS, END_HEADERS | END_STREAM, stream, status_block(self.status))
        out += frame(RST_STREAM, 0, stream, struct.pack(">I", self.reset))
        # Counted before it is sent: the client may see the answer and end, and a test
        # read the count, before this thread runs again.
        with self.lock:
            self.answered += 1
        sock.sendall(out)
