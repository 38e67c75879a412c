"""A root removed from the trusted roots under a running node is trusted by nothing the node
made under it once the node has seen the change: not by a resumed TLS session, against
relays that close every connection after their answer and resume sessions, nor by a kept
connection, against one that keeps its connections. Before the removal the sessions are
resumed and the connection kept; after it every exchange is refused, within a minute and a
cycle."""

import os
import re
import signal
import tempfile
import time
import unittest

from support import certs
from support.cases import NodeCase
from support.nginx import Nginx

# The node looks at the roots' sources again at most once a minute, before an exchange;
# one more cycle for that exchange, and a little for a busy machine.
TAKES_EFFECT = 60 + 15 + 10


class RemovedRootTest(NodeCase):
    def relay(self, tmp, name, http2, http):
        cert, key = certs.make_cert(tmp, self.root, names=("127.0.0.1",))
        n = Nginx(os.path.join(tmp, name), cert, key, http2=http2, http=http).start()
        self.addCleanup(n.stop)
        return n

    def test_no_session_or_connection_outlives_a_removed_root(self):
        tmp = tempfile.mkdtemp(dir=self.dir)
        self.root, other = certs.make_ca(tmp, "Removed Root"), certs.make_ca(tmp, "Other Root")
        bundle = os.path.join(tmp, "roots.pem")
        certs.replace_bundle(bundle, [other.pem, self.root.pem])
        closing = "  keepalive_timeout 0;\n  ssl_session_cache shared:sessions:1m;\n"
        relays = {
            # TLS 1.3: a new ticket with every handshake, the resumed ones too.
            "closing, HTTP/1.1": self.relay(tmp, "closing", False, closing),
            # TLS 1.2: the session resumed is the one kept for the next.
            "closing, HTTP/2 over TLS 1.2": self.relay(
                tmp, "closing-h2", True, closing + "  ssl_protocols TLSv1.2;\n"),
            "keeping its connections": self.relay(
                tmp, "keeping", False, "  keepalive_timeout 300s;\n"),
        }
        nodes = {}
        for i, (kind, relay) in enumerate(relays.items()):
            own = os.path.join(self.dir, "node-%d" % i)
            nodes[kind] = self.start([relay.url], "-key", own + "-key.json", "-status",
                                     own + ".json", env={"SSL_CERT_FILE": bundle})

        def accepted(relay):
            return r"heartbeat accepted for .* via %s/" % relay.url

        def refused(relay):
            return r"register outbound error for %s/.*certificate" % relay.url

        for kind, relay in relays.items():
            nodes[kind].wait_line(accepted(relay), timeout=40, count=2)
        for kind, relay in relays.items():
            with self.subTest(kind=kind, moment="before"):
                entries = relay.log_entries()
                if kind.startswith("closing"):
                    self.assertEqual(len({e.connection for e in entries}), len(entries),
                                     "a connection per request")
                    self.assertEqual(entries[0].reused, ".")
                    self.assertEqual({e.reused for e in entries[1:]}, {"r"}, "resumed")
                else:
                    self.assertEqual({e.connection for e in entries}, {entries[0].connection},
                                     "one connection kept")

        certs.replace_bundle(bundle, [other.pem])
        removed_at = time.monotonic()

        deadline = removed_at + TAKES_EFFECT
        seen = {}
        for kind, relay in relays.items():
            p = nodes[kind]
            p.wait_line(refused(relay), timeout=max(1, deadline - time.monotonic()))
            seen[kind] = len(relay.log_entries())
        for kind, relay in relays.items():
            p = nodes[kind]
            with self.subTest(kind=kind, moment="after"):
                # The next cycle is refused as well, and nothing between.
                p.wait_line(refused(relay), timeout=25, count=2)
                first = next(i for i, l in enumerate(p.lines) if re.search(refused(relay), l))
                print("root removed, relay %s: refused %.1f s after the removal" % (
                    kind, p.err.times[first] - removed_at))
                self.assertEqual([l for l in p.lines[first:] if "accepted" in l], [])
                self.assertEqual(relay.log_entries()[seen[kind]:], [],
                                 "a request reached the relay after the refusal")
        for p in nodes.values():
            p.send(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
