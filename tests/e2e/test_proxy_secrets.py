"""A proxy's password never reaches the log, whatever the HTTP client's error text holds:
shown as a relay URL's password is."""

import signal
import unittest

from support.cases import NodeCase
from support.ports import free_port

SECRET = "s3cret"


class ProxySecretTest(NodeCase):
    def test_the_password_of_a_proxy_is_masked_in_every_line(self):
        port = free_port()  # nothing listens there
        cases = [
            # A scheme libcurl rejects: its text names the proxy in full.
            ("https://relay.invalid", {"HTTPS_PROXY": "ftp://u:%s@127.0.0.1:1" % SECRET},
             "Unsupported proxy scheme for 'ftp://u:xxxxx@127.0.0.1:1'"),
            # A proxy that refuses the connection.
            ("http://relay.invalid", {"HTTP_PROXY": "http://u:%s@127.0.0.1:%d" % (SECRET, port)},
             "127.0.0.1 port %d" % port),
        ]
        for relay, env, shown in cases:
            with self.subTest(env=env):
                node = self.start([relay], env=env)
                node.wait_line(r"mailbox outbound error on ", timeout=20)
                node.send(signal.SIGTERM)
                self.assertEqual(node.wait(timeout=10), 0)
                errors = [l for l in node.lines if "outbound error" in l]
                self.assertEqual(len(errors), 2, node.lines)
                for line in errors:
                    self.assertIn(shown, line)
                self.assertNotIn(SECRET, "\n".join(node.lines))


if __name__ == "__main__":
    unittest.main()
