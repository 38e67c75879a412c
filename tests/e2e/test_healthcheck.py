"""The health check that a container's or a cluster's probe runs: it judges the real node
by the status file it writes, live while its cycles go on, ready while a relay accepts
its heartbeats, and says so in one line and its exit status."""

import os
import re
import signal
import time

from support.cases import RelayCase
from support.node import HEALTHCHECK, NODE, command
from support.relay import Reply

LIVE, NOT, REJECTED = 0, 1, 2


def aged(line):
    """The line with its age in seconds left out, for two checks a moment apart."""
    return re.sub(r"\b\d+s ago\b", "Ns ago", line)


class HealthCheckTest(RelayCase):
    def check(self, *args, env=None):
        """Runs the health check; returns (exit status, its one line of output)."""
        p = self.execute(command(HEALTHCHECK, *args), env=env or self.env)
        self.assertEqual(p.stderr, b"")
        out = p.stdout.decode()
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
        return p.returncode, out.rstrip("\n")

    def test_a_node_found_where_the_node_puts_its_file_is_live_and_ready(self):
        # No -status: the check finds the file as the node does, in HOME's config folder.
        node = self.spawn(command(NODE, "-relay", self.relay.url))
        node.wait_line(r"heartbeat accepted for ")
        default = os.path.join(self.env["HOME"], ".config/Quillmarsh/tavrin-node-status.json")
        deadline = time.monotonic() + 20
        while not os.path.exists(default):
            self.assertLess(time.monotonic(), deadline, "no status file at " + default)
            time.sleep(0.05)
        rc, line = self.check()
        self.assertEqual(rc, LIVE, line)
        self.assertRegex(line, r"^live: the last cycle ended \d+s ago, within the 1m15s "
                               r"allowed with 1 relay$")
        self.assertEqual(self.check("-ready"),
                         (LIVE, re.sub(r"^live: .* ended (\d+s ago).*$",
                                       r"ready: 1 of 1 relay accepted the last heartbeat, \1",
                                       line)))
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(), 0)

    def test_a_node_whose_relays_refuse_is_live_but_not_ready(self):
        self.relay.script("POST", "/api/nodes/register", Reply(403))
        down = self.new_relay()
        down.stop()  # its port refuses connections
        node = self.start([self.relay.url, down.url])
        node.wait_line(r"mailbox (poll via|outbound error on) %s" % re.escape(down.url))
        for flag in ("-status", "--status"):
            rc, line = self.check(flag, self.status_path)
            self.assertEqual(rc, LIVE, line)
            self.assertRegex(line, r"^live: .* within the 2m0s allowed with 2 relays$")
            # The same verdict either order; the age may have passed a second between them.
            again, said = self.check(flag, self.status_path, "-ready", "-live")
            self.assertEqual((again, aged(said)), (rc, aged(line)))
            rc, line = self.check(flag + "=" + self.status_path, "-live", "-ready")
            self.assertEqual(rc, NOT, line)
            self.assertRegex(line, r"^not ready: no relay accepted the last heartbeat "
                                   r"\(2 relays in the set\), \d+s ago$")

    def test_a_node_that_stopped_is_found_dead_once_its_last_cycle_is_old(self):
        node = self.start([self.relay.url])
        node.wait_line(r"mailbox poll via ")
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(), 0)
        # The file stays; only its age tells that no cycle ends any more.
        self.assertEqual(self.check("-status", self.status_path, "-ready")[0], LIVE)
        old = time.time() - 76
        os.utime(self.status_path, (old, old))
        for args in ((), ("-live",), ("-ready",), ("-ready", "-live")):
            rc, line = self.check("-status", self.status_path, *args)
            self.assertEqual(rc, NOT, line)
            self.assertRegex(line, r"^not live: the last cycle ended 1m1[67]s ago, more than "
                                   r"the 1m15s allowed with 1 relay$")

    def test_its_command_line(self):
        p = self.execute(command(HEALTHCHECK, "-h"))
        self.assertEqual((p.returncode, p.stdout), (0, b""))
        self.assertTrue(p.stderr.decode().startswith("Usage: %s [-live | -ready] [-status PATH]\n"
                                                     % HEALTHCHECK), p.stderr)
        for args, complaint in [(("-x",), "flag provided but not defined: -x"),
                                (("-ready=1",), "flag takes no value: -ready"),
                                (("--live=true",), "flag takes no value: -live"),
                                (("-status",), "flag needs an argument: -status"),
                                (("status.json",), "unexpected argument: status.json")]:
            p = self.execute(command(HEALTHCHECK, *args))
            self.assertEqual((p.returncode, p.stdout), (REJECTED, b""), args)
            self.assertTrue(p.stderr.decode().startswith(complaint + "\nUsage: "), p.stderr)
