"""The soak's relay set: a real peer, and beside it one relay for each ordinary way a relay
goes wrong, all in one set, all on 127.0.0.1. Each member says what the node must make of
it; the servers are the test support's test relay and nginx."""

import os
import socket
import threading

from support import certs
from support.nginx import Nginx
from support.relay import Reply, TestRelay

REGISTER, HEARTBEAT, MAILBOX = "/api/nodes/register", "/api/nodes/heartbeat", "/mailbox"
ACCEPTED = "accepted"
OUTBOUND = "outbound error"

JSON = [("Content-Type", "application/json")]
SMALL_JSON = b'{"ok":true,"queued":0}'
KIB_BODY = b'{"padding":"' + b"k" * 4000 + b'"}'  # a few KiB: dropped, the connection kept
MIB = 1 << 20  # far past what the node drains: cut off with its connection
# The slow relay's turn of answers to registration: mostly at once, then one whose body
# comes late but within the node's second of draining, then one stalled past it.
SLOW_TURN = 100
SLOW_BODY_DELAY = 0.3
STALLED_BODY_DELAY = 5.0


class Member:
    """One relay of the set. `expect` maps each request to the outcome every cycle must
    show: "accepted", "rejected <status text>", "outbound error", a mailbox's status text,
    or None for a heartbeat that must not be sent. `accepting`: in last_relay_ok of every
    status version (True), in last_relay_failed (False), either (None). `verifying`: its
    servers check each heartbeat's signature. `tolerated`: an outcome also allowed, at most
    `tolerated_max()` times in the whole run. `keeps_connection`: nothing it does ends the
    node's connection to it. `error`: what an expected outbound error's text must match."""

    def __init__(self, name, what, url, expect, accepting, verifying=False, servers=(),
                 tolerated=None, keeps_connection=False, error=None):
        self.name = name
        self.what = what
        self.url = url
        self.expect = expect
        self.accepting = accepting
        self.verifying = verifying
        self.tolerated = tolerated
        self.keeps_connection = keeps_connection
        self.error = error
        self._servers = list(servers)

    def servers(self):
        """Every test relay that has served this member, in order."""
        return list(self._servers)

    def connections(self):
        return sum(s.connections for s in self.servers())

    def tolerated_max(self):
        return 0

    def stop(self):
        for s in self._servers:
            s.stop()


def peer(**kw):
    """A test relay that sends at once, as the servers of a network do: without it each body
    would wait some 40 ms for the node's delayed acknowledgement of its head."""
    return TestRelay(nodelay=True, **kw)


def accepting_member(name, what, relay, verifying=True, keeps_connection=True):
    return Member(name, what, relay.url,
                  {"register": ACCEPTED, "heartbeat": ACCEPTED, "mailbox": "200 OK"},
                  accepting=True, verifying=verifying, servers=[relay],
                  keeps_connection=keeps_connection)


def rejecting_member(name, what, relay, expect):
    return Member(name, what, relay.url, expect, accepting=False, servers=[relay],
                  keeps_connection=True)


class RestartedMember(Member):
    """A real peer stopped and started again on its port every `every` seconds, which breaks
    the connection the node keeps to it. A stop can fail the exchange under way and the
    ones that fall in the moment it is down: at most one of each request per restart. Its
    registry outlives a restart, as a relay's stored one does: else a restart between a
    registration and its heartbeat would reject the heartbeat as unregistered."""

    def __init__(self, every):
        first = peer().start()
        super().__init__("restarted", "real peer, restarted every %gs" % every, first.url,
                         {"register": ACCEPTED, "heartbeat": ACCEPTED, "mailbox": "200 OK"},
                         accepting=None, verifying=True, servers=[first], tolerated=OUTBOUND)
        self.every = every
        self.restarts = 0
        self.failed_binds = []
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name="restarter", daemon=True)
        self._thread.start()

    def servers(self):
        with self._lock:
            return list(self._servers)

    def tolerated_max(self):
        return 3 * self.restarts

    def _run(self):
        while not self._stop.wait(self.every):
            with self._lock:
                old = self._servers[-1]
            old.stop()
            new = None
            for _ in range(50):  # the port is ours again once the old listener is closed
                try:
                    new = peer(port=old.port)
                    break
                except OSError as e:
                    self.failed_binds.append(str(e))
                    if self._stop.wait(0.01):
                        return
            if new is None:
                return
            new.registered = old.registered
            with self._lock:
                self._servers.append(new.start())
                self.restarts += 1

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)
        super().stop()


class ClosedPort(Member):
    """A port bound and never listened on, so that nobody else can take it: every connection
    is refused."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        url = "http://127.0.0.1:%d" % self._sock.getsockname()[1]
        super().__init__("closed-port", "connection refused", url,
                         {"register": OUTBOUND, "heartbeat": None, "mailbox": OUTBOUND},
                         accepting=False, error=r"Couldn't connect to server$")

    def stop(self):
        self._sock.close()


class NginxMember(Member):
    def __init__(self, server):
        super().__init__("nginx-h2", "nginx over HTTP/2, 200 with a JSON body", server.url,
                         {"register": ACCEPTED, "heartbeat": ACCEPTED, "mailbox": "204 No Content"},
                         accepting=True)
        self.server = server

    def connections(self):
        return self.server.connections()

    def stop(self):
        self.server.stop()


def scripted(*scripts):
    """A test relay answering (method, path, replies..., cycle) as scripted, the rest as a
    real relay does."""
    relay = peer()
    for method, path, replies, cycle in scripts:
        relay.script(method, path, *replies, cycle=cycle)
    return relay.start()


def make_relay_set(workdir, restart_every, with_nginx=True):
    """Starts every member; returns (members, the test CA's certificate path)."""
    ca = certs.make_ca(workdir, name="Soak Test CA")
    cert, key = certs.make_cert(workdir, ca)
    members = []
    try:
        members.append(accepting_member("accept", "real peer (verifies signatures)",
                                        peer().start()))
        members.append(accepting_member("accept-tls", "real peer over HTTPS/1.1",
                                        peer(tls=(cert, key)).start()))
        members.append(accepting_member("json-200", "200 with a small JSON body", scripted(
            ("POST", REGISTER, [Reply(200, headers=JSON, body=SMALL_JSON)], False),
            ("POST", HEARTBEAT, [Reply(200, headers=JSON, body=SMALL_JSON)], False),
            ("GET", MAILBOX, [Reply(200, headers=JSON, body=b'{"messages":[]}')], False)),
            verifying=False))
        members.append(accepting_member("body-4k", "200 with 4 KiB bodies, one chunked", scripted(
            ("POST", REGISTER, [Reply(200, headers=JSON, body=KIB_BODY)], False),
            ("POST", HEARTBEAT, [Reply(200, headers=JSON, body=KIB_BODY)], False),
            ("GET", MAILBOX, [Reply(200, headers=JSON, body=KIB_BODY, chunked=True)], False)),
            verifying=False))
        members.append(accepting_member("body-1m", "200 with 1 MiB bodies, one chunked", scripted(
            ("POST", REGISTER, [Reply(200, body_size=MIB)], False),
            ("POST", HEARTBEAT, [Reply(200, body_size=MIB, chunked=True)], False),
            ("GET", MAILBOX, [Reply(200, body_size=MIB)], False)),
            verifying=False, keeps_connection=False))
        turn = ([Reply(200, headers=JSON, body=KIB_BODY)] * (SLOW_TURN - 2) +
                [Reply(200, headers=JSON, body=KIB_BODY, body_delay=SLOW_BODY_DELAY),
                 Reply(200, headers=JSON, body=KIB_BODY, body_delay=STALLED_BODY_DELAY)])
        members.append(accepting_member(
            "slow-body", "register body late 1 in %d, stalled 1 in %d" % (SLOW_TURN, SLOW_TURN),
            scripted(("POST", REGISTER, turn, True),
                     ("POST", HEARTBEAT, [Reply(200, headers=JSON, body=SMALL_JSON)], False)),
            verifying=False, keeps_connection=False))
        members.append(accepting_member("redirect-303", "303 to an accepting path", scripted(
            ("POST", REGISTER, [Reply(303, headers=[("Location", "/accepted")])], False),
            ("POST", HEARTBEAT, [Reply(303, headers=[("Location", "/accepted")])], False),
            ("GET", "/accepted", [Reply(200, headers=JSON, body=SMALL_JSON)], False)),
            verifying=False))
        members.append(accepting_member("redirect-307", "307 to a real peer's paths", scripted(
            ("POST", REGISTER, [Reply(307, headers=[("Location", "/v2" + REGISTER)])], False),
            ("POST", HEARTBEAT, [Reply(307, headers=[("Location", "/v2" + HEARTBEAT)])], False),
            ("GET", MAILBOX, [Reply(302, headers=[("Location", "/v2" + MAILBOX)])], False))))
        members.append(rejecting_member("reject-403", "registration rejected with 403", scripted(
            ("POST", REGISTER, [Reply(403)], False)),
            {"register": "rejected 403 Forbidden", "heartbeat": None, "mailbox": "200 OK"}))
        members.append(rejecting_member("reject-401", "heartbeat rejected with 401", scripted(
            ("POST", HEARTBEAT, [Reply(401)], False),
            ("GET", MAILBOX, [Reply(404, body=b"no mailbox here")], False)),
            {"register": ACCEPTED, "heartbeat": "rejected 401 Unauthorized",
             "mailbox": "404 Not Found"}))
        members.append(rejecting_member("reject-500", "heartbeat rejected with 500", scripted(
            ("POST", HEARTBEAT, [Reply(500, body=b"internal error")], False),
            ("GET", MAILBOX, [Reply(503, headers=[("Retry-After", "1")])], False)),
            {"register": ACCEPTED, "heartbeat": "rejected 500 Internal Server Error",
             "mailbox": "503 Service Unavailable"}))
        members.append(ClosedPort())
        members.append(RestartedMember(restart_every))
        if with_nginx:
            members.append(NginxMember(start_nginx(os.path.join(workdir, "nginx"), cert, key)))
    except BaseException:
        for m in members:
            m.stop()
        raise
    return members, ca.cert_path


def start_nginx(workdir, cert, key):
    body = '\'{"ok":true}\''
    return Nginx(workdir, cert, key, http2=True, locations=(
        "    location /api/nodes/ { default_type application/json; return 200 %s; }" % body)
    ).start()
