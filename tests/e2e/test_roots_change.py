"""Trusted roots that follow the system's: a bundle that changes under a running node, and
one that is not there yet when it starts, take effect at a new TLS connection within a
minute, without a restart. The relays are nginx over HTTPS closing every connection after
its answer and resuming no session, so every request makes a new connection."""

import os
import signal
import tempfile
import time
import unittest

from support import certs
from support.cases import NodeCase
from support.nginx import Nginx

# The node looks at the roots' sources again at most once a minute; one more cycle for the
# next new connection, and a little for a busy machine.
TAKES_EFFECT = 60 + 15 + 10
NO_REUSE = ("  keepalive_timeout 0;\n  ssl_session_cache off;\n  ssl_session_tickets off;\n")


class RootsChangeTest(NodeCase):
    def server(self, tmp, ca, name):
        cert, key = certs.make_cert(tmp, ca, names=("127.0.0.1",))
        n = Nginx(os.path.join(tmp, name), cert, key, http2=False, http=NO_REUSE).start()
        self.addCleanup(n.stop)
        return n

    def test_a_changed_bundle_and_a_late_one_take_effect_within_a_minute(self):
        tmp = tempfile.mkdtemp(dir=self.dir)
        old_ca, new_ca = certs.make_ca(tmp, "Old Root"), certs.make_ca(tmp, "New Root")
        old, new = self.server(tmp, old_ca, "old"), self.server(tmp, new_ca, "new")
        changed = os.path.join(tmp, "changed.pem")
        certs.replace_bundle(changed, [old_ca.pem])
        late = os.path.join(tmp, "late.pem")  # not there yet
        moving = self.start([old.url, new.url], env={"SSL_CERT_FILE": changed})
        moving.wait_line(r"Node identity: ", timeout=10)  # the key file is made
        # A node of its own: a second node on one key file is refused.
        waiting = self.start([old.url], "-status", os.path.join(tmp, "status.json"),
                             "-key", os.path.join(tmp, "key.json"), env={"SSL_CERT_FILE": late})

        moving.wait_line(r"mailbox \w+ .*%s" % new.url, timeout=20)
        moving.wait_line(r"register accepted for .* via %s/" % old.url, timeout=1)
        moving.wait_line(r"register outbound error for %s/.*certificate" % new.url, timeout=1)
        waiting.wait_line(r"register outbound error for %s/.*error setting certificate file: %s"
                          % (old.url, late), timeout=20)
        # The distrusted root goes, a new one comes; the missing bundle appears.
        certs.replace_bundle(changed, [new_ca.pem])
        certs.replace_bundle(late, [old_ca.pem])
        changed_at = time.monotonic()

        moving.wait_line(r"register accepted for .* via %s/" % new.url, timeout=TAKES_EFFECT)
        waiting.wait_line(r"register accepted for .* via %s/" % old.url, timeout=TAKES_EFFECT)
        self.assertLess(time.monotonic() - changed_at, TAKES_EFFECT)
        # In the same cycle as the new root took effect, the old one no longer did.
        at = [l for l in moving.lines if "register" in l]
        first_new = next(i for i, l in enumerate(at) if "accepted" in l and new.url in l)
        self.assertIn("register outbound error for %s/" % old.url, at[first_new - 1])
        for p in (moving, waiting):
            p.send(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
