"""Open descriptors as a bounded resource: more relay hosts than the descriptor limit leaves
room for, each on its own loopback address, and a process with none left."""

import shutil
import signal
import unittest

from support.cases import NodeCase

LIMIT = 48
HOSTS = 100


class DescriptorTest(NodeCase):
    def test_every_relay_of_a_set_larger_than_the_limit_gets_its_exchanges(self):
        if shutil.which("prlimit") is None:
            self.fail("prlimit (util-linux) is needed to set the node's descriptor limit")
        relays = [self.new_relay(host="127.0.4.%d" % (i + 1)) for i in range(HOSTS)]
        node = self.start([r.url for r in relays],
                          wrap=["prlimit", "--nofile=%d:%d" % (LIMIT, LIMIT)])
        node.wait_line(r"mailbox poll via ", count=2 * HOSTS, timeout=120)
        self.assertIsNone(node.poll(), "the node is still running")
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=20), 0)
        messages = self.messages(node)
        for kind in ("register accepted", "heartbeat accepted", "mailbox poll via"):
            with self.subTest(kind=kind):
                self.assertEqual(sum(1 for m in messages if m.startswith(kind)), 2 * HOSTS)
        self.assertEqual([m for m in messages if "error" in m], [])
        status = self.status()
        self.assertEqual(status["heartbeat_count"], 2)
        self.assertEqual(status["last_relay_ok"], [r.url for r in relays])
        for r in relays:
            self.assertEqual([q.path for q in r.requests],
                             ["/api/nodes/register", "/api/nodes/heartbeat", "/mailbox"] * 2)

    def test_an_exchange_without_descriptors_names_the_cause(self):
        relay = self.new_relay()
        rc, lines = self.drive("post", relay.url + "/x", "--use-up-descriptors")
        self.assertEqual(rc, 1)
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^register outbound error for %s/x: .+ \(the node has run "
                         r"out of file descriptors\)$" % relay.url)


if __name__ == "__main__":
    unittest.main()
