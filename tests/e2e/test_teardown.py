"""The order of the end: the HTTP client is torn down before the TLS library cleans up at
exit, so that closing its connections never touches what that clean-up has freed. Seen
from inside the node by an LD_PRELOAD library of the test's own (tests/teardown_probe)."""

import os
import signal
import unittest

from support.cases import NodeCase
from support.node import WRAPPED

PROBE = os.environ.get("TAVRIN_TEARDOWN_PROBE") or "/TAVRIN_TEARDOWN_PROBE-is-not-set"


@unittest.skipIf(WRAPPED, "a wrapper (valgrind, qemu) would be the one preloaded")
class TeardownTest(NodeCase):
    def test_the_client_goes_before_the_tls_library(self):
        if not os.path.exists(PROBE):
            self.fail("%s: run the end-to-end tests through CTest, which builds it" % PROBE)
        relay = self.new_relay()
        env = {"LD_PRELOAD": PROBE,
               # A sanitizer build's runtime would insist on coming first.
               "ASAN_OPTIONS": "verify_asan_link_order=0"}
        node = self.start([relay.url], env=env)
        node.wait_line(r"mailbox poll via ", timeout=20)
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)
        said = [l for l in node.lines if l.startswith("teardown probe: ")]
        self.assertEqual(said, ["teardown probe: HTTP client cleaned up before the TLS library"])


if __name__ == "__main__":
    unittest.main()
