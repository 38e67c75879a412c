"""A clock that is plainly wrong, as on a board without a real-time clock before time
synchronisation sets it: a node whose wall clock reads 1 January 2000, earlier than its own
build, says so in one warning line at start, and once more at the first relay certificate it
refuses as not yet valid, not at every refusal; it runs on, and a plain HTTP relay still
takes its heartbeats. A node whose clock is right says nothing of the kind when a relay's
certificate really is not valid yet. The clock is faked by libfaketime (Debian's faketime
package) for the node's process alone."""

import datetime
import os
import re
import signal
import unittest

from support import certs
from support.cases import TLSCase
from support.nginx import Nginx
from support.node import fake_clock

WARNING = re.compile(r"^system clock looks wrong: it says (\S+), before this build of "
                     r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ); heartbeats will fail until it is set$")
NOT_YET_VALID = "SSL certificate problem: certificate is not yet valid"


class WrongClockTest(TLSCase):
    def nginx(self, name, cert, key, ports=1):
        n = Nginx(os.path.join(self.dir, name), cert, key, http2=False, ports=ports).start()
        self.addCleanup(n.stop)
        return n

    def test_said_at_start_and_at_the_first_refusal(self):
        faked, why = fake_clock("2000-01-01 00:00:00")
        if faked is None:
            self.skipTest(why)
        tls = self.nginx("tls", self.cert, self.cert_key, ports=2)
        tls_urls = [tls.url_for("127.0.0.1", i) for i in range(2)]
        plain = self.new_relay()
        wrong = self.start(tls_urls + [plain.url], "-key", os.path.join(self.dir, "wrong.json"),
                           env=dict(faked, SSL_CERT_FILE=self.ca.cert_path))
        future_cert, future_key = certs.make_cert(self.dir, self.ca, names=("127.0.0.1",),
                                                  not_yet_valid=True)
        future = self.nginx("future", future_cert, future_key)
        right = self.start([future.url], "-key", os.path.join(self.dir, "right.json"), "-status",
                           os.path.join(self.dir, "right-status.json"),
                           env={"SSL_CERT_FILE": self.ca.cert_path})

        # Two cycles, each refusing both TLS relays, and their mailbox polls.
        wrong.wait_line(r"mailbox poll via %s" % re.escape(plain.url), timeout=40, count=2)
        right.wait_line(r"register outbound error for %s/.*%s" % (future.url, NOT_YET_VALID),
                        timeout=20)
        right.wait_line(r"mailbox outbound error on %s" % future.url, timeout=5)

        said = self.messages(wrong)
        warnings = [i for i, m in enumerate(said) if WARNING.match(m)]
        self.assertEqual(len(warnings), 2, "\n".join(said))
        self.assertTrue(said[warnings[0]].startswith("system clock looks wrong: it says 2000-01-01T"))
        # At start, right after the lines that say the node runs.
        self.assertTrue(said[warnings[0] - 1].startswith("Look this node up"), said)
        # And right before the first refusal, which it explains.
        refusals = [i for i, m in enumerate(said) if NOT_YET_VALID in m]
        self.assertEqual(warnings[1], refusals[0] - 1)
        self.assertEqual(said[refusals[0]], "register outbound error for %s/api/nodes/register: "
                         "%s" % (tls_urls[0], NOT_YET_VALID))
        # Both relays, register and mailbox, in both cycles: eight refusals, one line for them.
        self.assertEqual(len(refusals), 8, "\n".join(said))
        # The build's date lies between the clock the node was given and the true one.
        built = datetime.datetime.strptime(WARNING.match(said[warnings[0]]).group(2),
                                           "%Y-%m-%dT%H:%M:%SZ")
        self.assertLess(datetime.datetime(2000, 1, 2), built)
        self.assertLessEqual(built, datetime.datetime.utcnow())
        self.assertEqual(len([m for m in said if re.match(
            r"heartbeat accepted for .* via %s/" % re.escape(plain.url), m)]), 2)
        self.assertEqual([m for m in self.messages(right) if "clock" in m], [])
        for p in (wrong, right):
            p.send(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
