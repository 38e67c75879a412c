"""The metrics file for a monitor without a port of the node's own: the text format that
Prometheus' node exporter reads from a folder. Checked by promtool (Debian's prometheus)
and read back through a real prometheus-node-exporter on loopback."""

import os
import re
import signal
import subprocess
import time
import unittest
import urllib.request

from support.cases import NodeCase
from support.node import COMMIT, VERSION, WRAPPED
from support.ports import free_port
from support.relay import Reply
from syscalls import calls, first, traced, tracee_of

PROMTOOL = "/usr/bin/promtool"
EXPORTER = "/usr/bin/prometheus-node-exporter"
SAMPLE = re.compile(r'^([a-z_]+)(\{[^}]*\})? (\S+)$')


def samples(text):
    """{(name, labels): value} of a scrape or a file, comments left out."""
    out = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if m:
            out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out


class MetricsCase(NodeCase):
    def setUp(self):
        super().setUp()
        for tool in (PROMTOOL, EXPORTER):
            if not os.path.exists(tool):
                self.fail(tool + " is missing; scripts/setup.sh installs it")
        self.textfiles = os.path.join(self.dir, "textfile")
        self.metrics = os.path.join(self.textfiles, "tavrinnode.prom")

    def relay(self, *scripts):
        r = self.new_relay()
        for method, path, reply in scripts:
            r.script(method, path, reply)
        return r

    def exporter(self):
        port = free_port()
        proc = subprocess.Popen(
            [EXPORTER, "--web.listen-address=127.0.0.1:%d" % port, "--collector.disable-defaults",
             "--collector.textfile", "--collector.textfile.directory=" + self.textfiles],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.terminate(), proc.wait(timeout=10)))
        deadline = time.monotonic() + 15
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
                    return r.read().decode()
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("the node exporter did not answer")
                time.sleep(0.05)


class MetricsTest(MetricsCase):
    def test_a_node_exporter_reads_the_figures_of_two_cycles(self):
        good = self.relay()
        refusing = self.relay(("POST", "/api/nodes/heartbeat", Reply(401)))
        secret_url = good.url.replace("http://", "http://u:pw@")
        node = self.start([secret_url, refusing.url],
                          env={"KELDRAN_TAVRIN_METRICS_PATH": self.metrics})
        node.wait_line(r"mailbox poll via %s: " % refusing.url, count=2, timeout=40)

        check = subprocess.run([PROMTOOL, "check", "metrics"], stdin=open(self.metrics, "rb"),
                               capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        self.assertEqual(os.stat(self.metrics).st_mode & 0o777, 0o644 & ~current_umask())
        # Made by the node: readable by an exporter under an account of its own.
        self.assertEqual(os.stat(self.textfiles).st_mode & 0o777, 0o755 & ~current_umask())

        scraped = self.exporter()
        got = samples(scraped)
        shown = good.url.replace("http://", "http://u:xxxxx@")
        g, r = '{relay="%s"}' % shown, '{relay="%s"}' % refusing.url
        self.assertNotIn(":pw@", scraped)
        self.assertEqual(got[("node_textfile_scrape_error", "")], 0)
        want = {
            ("tavrinnode_cycles_total", ""): 2,
            ("tavrinnode_relays", ""): 2,
            ("tavrinnode_relays_accepted", ""): 1,
            ("tavrinnode_registrations_accepted_total", g): 2,
            ("tavrinnode_registrations_accepted_total", r): 2,
            ("tavrinnode_heartbeats_accepted_total", g): 2,
            ("tavrinnode_heartbeats_accepted_total", r): 0,
            ("tavrinnode_relay_failures_total", g[:-1] + ',stage="heartbeat"}'): 0,
            ("tavrinnode_relay_failures_total", r[:-1] + ',stage="heartbeat"}'): 2,
            ("tavrinnode_relay_failures_total", r[:-1] + ',stage="register"}'): 0,
            ("tavrinnode_last_heartbeat_accepted_timestamp_seconds", r): 0,
            ("tavrinnode_build_info", '{commit="%s",version="%s"}' % (COMMIT, VERSION)): 1,
        }
        self.assertEqual({k: got.get(k) for k in want}, want)
        now = time.time()
        started = got[("tavrinnode_start_time_seconds", "")]
        ended = got[("tavrinnode_last_cycle_end_timestamp_seconds", "")]
        last_ok = got[("tavrinnode_last_heartbeat_accepted_timestamp_seconds", g)]
        self.assertTrue(now - 60 < started < last_ok <= ended <= now, (started, last_ok, ended))
        self.assertTrue(0 < got[("tavrinnode_last_cycle_duration_seconds", "")] < 15)
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)


    def test_a_stop_is_no_relays_failure(self):
        refusing = self.relay(("POST", "/api/nodes/register", Reply(403)))
        # Held until the stop comes: its registration, and every relay after it, are cut off.
        held = self.relay(("POST", "/api/nodes/register", Reply(200, delay=60)))
        after = self.relay()
        node = self.start([refusing.url, held.url, after.url],
                          env={"KELDRAN_TAVRIN_METRICS_PATH": self.metrics})
        held.wait_requests(1)
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)
        node.wait_line(r"register outbound error for %s/api/nodes/register: " % after.url)
        with open(self.metrics) as f:
            got = samples(f.read())
        failures = {(url, stage): got.get(("tavrinnode_relay_failures_total",
                                           '{relay="%s",stage="%s"}' % (url, stage)))
                    for url in (refusing.url, held.url, after.url)
                    for stage in ("register", "heartbeat")}
        want = {(url, stage): 0 for url, stage in failures}
        want[(refusing.url, "register")] = 1
        self.assertEqual(failures, want)
        # The cycle did not run to its end.
        self.assertEqual(got[("tavrinnode_cycles_total", "")], 0)
        self.assertEqual(got[("tavrinnode_last_cycle_end_timestamp_seconds", "")], 0)


class AlertRuleTest(MetricsCase):
    def test_the_readmes_alert_rule_is_sound_and_fires_after_five_minutes(self):
        rules = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "prometheus")
        for args in (["check", "rules", "tavrinnode.rules.yml"],
                     ["test", "rules", "tavrinnode.rules.test.yml"]):
            got = subprocess.run([PROMTOOL] + args, cwd=rules, capture_output=True, text=True)
            self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
            self.assertIn("SUCCESS", got.stdout)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@unittest.skipIf(WRAPPED, "a wrapper (valgrind, qemu) makes system calls of its own")
class WithoutMetricsTest(MetricsCase):
    def test_unset_it_costs_no_system_call(self):
        cases = [("unset", {}, False), ("set", {"KELDRAN_TAVRIN_METRICS_PATH": self.metrics}, True)]
        for name, env, wanted in cases:
            with self.subTest(name):
                trace = os.path.join(self.dir, "trace-" + name)
                # No relay: the cycle only writes its files.
                node = self.start([], env=env, wrap=traced(trace, "-e", "trace=%file,umask,write"))
                node.wait_line(r"Look this node up on ", timeout=20)
                deadline = time.monotonic() + 10
                while not os.path.exists(self.status_path) and time.monotonic() < deadline:
                    time.sleep(0.05)
                os.kill(tracee_of(self, node), signal.SIGTERM)
                self.assertEqual(node.wait(timeout=10), 0)
                seen = calls(trace)
                after = seen[first(seen, "write", "Look this"):]
                touched = [(n, rest) for n, rest in after if n != "write"]
                about_metrics = [c for c in touched if "tavrinnode.prom" in c[1]]
                self.assertEqual(bool(about_metrics), wanted, touched)
                if not wanted:
                    # The umask is read for the new status file's mode.
                    self.assertTrue(all("status" in rest or n == "umask" for n, rest in touched),
                                    touched)


if __name__ == "__main__":
    unittest.main()
