"""A relay whose name comes to resolve to another address is followed there within five
minutes, while its old server still keeps the connection open. The name lives in an
/etc/hosts of the test's own, bound over the real one in a private mount namespace."""

import os
import shlex
import shutil
import signal
import time
import unittest

from support.cases import NodeCase
from support.node import NODE, shell
from support.relay import TestRelay

OLD, NEW = "127.0.5.1", "127.0.5.2"
NAME = "relay-that-moves.test"
WITHIN = 300


def pair_on_one_port():
    """Two relays on OLD and NEW sharing one port number, as one name and port."""
    for _ in range(20):
        old = TestRelay(host=OLD)
        try:
            new = TestRelay(host=NEW, port=old.port)
        except OSError:
            old._listener.close()
            continue
        return old.start(), new.start()
    raise RuntimeError("no port free on both addresses")


class MovingRelayTest(NodeCase):
    def write_hosts(self, address):
        # In place: the namespace's /etc/hosts is bound to this very file.
        with open(self.hosts, "r+") as f:
            f.truncate(0)
            f.write("127.0.0.1 localhost\n%s %s\n" % (address, NAME))

    def test_a_moved_relay_is_reached_at_its_new_address(self):
        if shutil.which("unshare") is None:
            self.fail("unshare (util-linux) is needed for a private /etc/hosts")
        old, new = pair_on_one_port()
        self.addCleanup(old.stop)
        self.addCleanup(new.stop)
        self.hosts = os.path.join(self.dir, "hosts")
        open(self.hosts, "w").close()
        self.write_hosts(OLD)
        url = "http://%s:%d" % (NAME, old.port)
        node_cmd = shell(NODE, "-key", self.key_path, "-status", self.status_path, "-relay", url)
        node = self.spawn(["unshare", "-Urm", "sh", "-c", "mount --bind %s /etc/hosts && exec %s"
                           % (shlex.quote(self.hosts), node_cmd)])
        node.wait_line(r"mailbox poll via ", timeout=30)
        self.assertEqual(len(old.requests), 3)
        self.write_hosts(NEW)
        moved = time.monotonic()
        new.wait_requests(1, timeout=WITHIN + 30)
        took = time.monotonic() - moved
        self.assertLessEqual(took, WITHIN)
        # The old server kept the connection open all along: only its age ended it.
        self.assertEqual(old.connections, 1)
        self.assertGreater(len(old.requests), 3)
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=20), 0)
        print("reached at the new address %.0f s after the move" % took)


if __name__ == "__main__":
    unittest.main()
