"""Relays that misbehave, each a real local server, against the real node."""

import base64
import re
import signal
import time
import unittest

from support.cases import NodeCase, RelayCase
from support.certs import hashed_folder, make_ca, make_cert, no_roots, system_roots
from support.node import WRAPPED
from support.process import slurp
from support.relay import Reply

REG = "/api/nodes/register"


def rss_kib(pid):
    """The node's resident memory; 0 when a wrapper (valgrind, qemu) owns the process."""
    if WRAPPED:
        return 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class HostileRelayTest(RelayCase):
    def hostile(self, name, *replies):
        """A base URL on the relay whose registration gets `replies` and whose
        mailbox answers at once."""
        base = "%s/%s" % (self.relay.url, name)
        self.relay.script("POST", "/%s%s" % (name, REG), *replies)
        self.relay.script("GET", "/%s/mailbox" % name, Reply(status=204))
        return base

    def test_each_hostile_answer_fails_its_relay_and_the_node_goes_on(self):
        r = self.relay
        loc = lambda url: [("Location", url)]
        cases = [
            # (name, replies, expected register line after "register outbound error for URL: ")
            ("silent", [Reply(hang=True)], r"15s"),
            ("trickle", [Reply(status=204, trickle=1.0)], r"15s"),
            ("not-http", [Reply(raw=b"SSH-2.0-OpenSSH_9.2\r\n" * 4)], r"."),
            ("reset", [Reply(status=204, reset_mid_head=True)], r"."),
            # The node's own words, on every libcurl: not libcurl's, which differ.
            ("huge-header", [Reply(status=204, extra_header_bytes=1 << 20)],
             r"^the answer's head is too large to read \(or memory ran out\)$"),
            ("loop", [Reply(status=307, headers=loc("/loop" + REG))], r"10"),
            ("to-file", [Reply(status=302, headers=loc("file:///etc/passwd"))], r"file"),
            ("to-ftp", [Reply(status=301, headers=loc("ftp://127.0.0.1:%d/x" % r.port))],
             r"ftp"),
            ("to-gopher", [Reply(status=307, headers=loc("gopher://127.0.0.1:%d/" % r.port))],
             r"gopher"),
            ("to-dict", [Reply(status=308, headers=loc("dict://127.0.0.1:%d/d" % r.port))],
             r"dict"),
        ]
        bases = [self.hostile(name, *replies) for name, replies, _ in cases]
        big = self.hostile("big-body", Reply(status=200, body_size=2 << 30))
        self.relay.script("POST", "/big-body/api/nodes/heartbeat",
                          Reply(status=200, body_size=2 << 30))
        good = self.relay.url + "/good"
        node = self.start(bases + [big, good])
        started = time.monotonic()
        node.wait_line(r"\d\d:\d\d mailbox poll via %s: " % re.escape(good), timeout=60)
        self.assertLess(time.monotonic() - started, 2 * 15 + 10, "each deadline is 15 s")
        msgs = self.messages(node)
        nid = self.key()["node_id"]
        for (name, _, pattern), base in zip(cases, bases):
            with self.subTest(name):
                prefix = "register outbound error for %s%s: " % (base, REG)
                lines = [m for m in msgs if m.startswith(prefix)]
                self.assertEqual(len(lines), 1, [m for m in msgs if base + "/" in m])
                self.assertRegex(lines[0][len(prefix):], pattern)
                self.assertIn("mailbox poll via %s: 204 No Content" % base, msgs)
        # The 2 GiB answers are judged by their heads alone.
        self.assertIn("register accepted for %s via %s%s" % (nid, big, REG), msgs)
        self.assertIn("heartbeat accepted for %s via %s/api/nodes/heartbeat" % (nid, big), msgs)
        self.assertLess(r.body_bytes_sent, 64 << 20, "the big body is never downloaded")
        self.assertLess(rss_kib(node.pid), 64 << 10)
        loops = [q for q in r.requests if q.path == "/loop" + REG]
        self.assertEqual(len(loops), 10, "at most 10 requests in one exchange")
        st = self.status()
        self.assertEqual(st["last_relay_failed"], bases)
        self.assertEqual(st["last_relay_ok"], [big, good])
        self.assertIsNone(node.poll(), "the node is still running")
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)

    def test_five_hundred_mixed_relays(self):
        relays, good = [], []
        for i in range(125):
            relays += ["%s/g%d" % (self.relay.url, i), "ftp://bad%d.invalid" % i,
                       "127.0.0.1:%d/unbuildable" % (1000 + i), "noscheme%d/x" % i]
            good.append(relays[-4])
        node = self.start(relays)
        node.wait_line(r"\d\d:\d\d mailbox .* noscheme124/x", timeout=120)
        msgs = self.messages(node)
        nid = self.key()["node_id"]
        for i, u in enumerate(relays):
            kind = i % 4
            register = [m for m in msgs if m.startswith("register ") and
                        (" %s/api" % u in m or m.endswith(" " + u + REG))]
            mailbox = [m for m in msgs if m.startswith("mailbox ") and " %s:" % u in m]
            self.assertEqual(len(mailbox), 1, u)
            if kind == 0:
                self.assertEqual(register, ["register accepted for %s via %s%s" % (nid, u, REG)])
            elif kind == 2:
                self.assertTrue(register[0].startswith("register request error for "), register)
                self.assertTrue(mailbox[0].startswith("mailbox request error on "), mailbox)
            else:
                self.assertTrue(register[0].startswith("register outbound error for "), register)
                self.assertTrue(mailbox[0].startswith("mailbox outbound error on "), mailbox)
        st = self.status()
        self.assertEqual(st["last_relay_ok"], good)
        self.assertEqual(len(st["last_relay_failed"]), 375)
        self.assertEqual(self.relay.connections, 1)
        self.assertLess(rss_kib(node.pid), 64 << 10)
        self.assertIsNone(node.poll())


class CredentialsTest(NodeCase):
    def test_a_password_is_sent_as_basic_auth_but_never_shown(self):
        relay = self.new_relay()
        other = self.new_relay()
        # Away to another host name: the credentials must stay behind.
        relay.script("GET", "/mailbox", Reply(status=302, headers=[
            ("Location", "http://localhost:%d/elsewhere" % other.port)]))
        secret = "s3cr3t-pa55"
        base = relay.url.replace("http://", "http://alice:%s@" % secret)
        shown = relay.url.replace("http://", "http://alice:xxxxx@")
        node = self.start([base])
        node.wait_line(r"\d\d:\d\d mailbox poll via ", timeout=20)
        want = "Basic " + base64.b64encode(("alice:" + secret).encode()).decode()
        self.assertEqual([q.header("Authorization") for q in relay.requests], [want] * 3)
        self.assertEqual(len(other.requests), 1)
        self.assertIsNone(other.requests[0].header("Authorization"))
        log = "\n".join(self.messages(node))
        self.assertNotIn(secret, log)
        self.assertIn("Relay set: " + shown, log)
        self.assertIn("register accepted for %s via %s%s" % (self.key()["node_id"], shown, REG),
                      log)
        self.assertIn("mailbox poll via %s: 404 Not Found" % shown, log)
        text = slurp(self.status_path)
        self.assertNotIn(secret, text)
        self.assertEqual(self.status()["relay_urls"], [shown])


class CertificateTest(NodeCase):
    def test_private_cas_are_trusted_only_when_named(self):
        ca = make_ca(self.dir)
        rogue = make_ca(self.dir, name="Rogue CA")
        certs = {
            "trusted": make_cert(self.dir, ca),
            "untrusted": make_cert(self.dir, rogue),
            "expired": make_cert(self.dir, ca, expired=True),
            "other-host": make_cert(self.dir, ca, names=("relay.example",)),
        }
        relays = {name: self.new_relay(tls=pair) for name, pair in certs.items()}
        ca_dir = hashed_folder(self.dir, [ca.pem])
        roots = {
            "public": system_roots(self.dir),
            # The CA added to the system's roots as ca-certificates would add it.
            "with the CA": system_roots(self.dir, [ca]),
            # Not even a bundle file: a machine without ca-certificates.
            "none": no_roots(self.dir),
        }
        cases = [
            # (system roots, environment, whether the CA is trusted)
            ("public", {"SSL_CERT_FILE": ca.cert_path}, True),
            ("public", {"SSL_CERT_DIR": ca_dir}, True),
            ("public", {}, False),
            ("with the CA", {}, True),
            ("none", {"SSL_CERT_DIR": ca_dir}, True),
        ]
        for roots_name, env, trusted in cases:
            with self.subTest(roots=roots_name, env=env):
                node = self.start([r.url for r in relays.values()], env=env,
                                  roots=roots[roots_name])
                node.wait_line(r"\d\d:\d\d mailbox .* %s: " % re.escape(relays["other-host"].url),
                               timeout=30)
                msgs = self.messages(node)
                for name, r in relays.items():
                    accepted = any(m.startswith("register accepted") and r.url in m
                                   for m in msgs)
                    self.assertEqual(accepted, trusted and name == "trusted", (name, msgs))
                    if not accepted:
                        self.assertTrue(any(m.startswith("register outbound error for " + r.url)
                                            for m in msgs), name)
                self.assertIn("register outbound error for %s%s: SSL certificate problem: "
                              "unable to get local issuer certificate"
                              % (relays["untrusted"].url, REG), msgs)
                node.send(signal.SIGTERM)
                self.assertEqual(node.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
