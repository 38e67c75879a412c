"""Cycles of the real node against real relays: requests, bodies, log lines, status file."""

import json
import re
import signal
import unittest

from support.cases import NodeCase
from support.process import slurp
from support.relay import Reply

CAPS = ["ed25519", "canonical_serialization", "validator_registry", "proposal_rotation",
        "quorum", "replay_protection", "persistent_storage"]


class CycleTest(NodeCase):
    def setUp(self):
        super().setUp()
        self.relays = [self.new_relay(), self.new_relay()]

    def test_two_accepting_relays_over_two_cycles(self):
        a, b = self.relays
        node = self.start([a.url + "/", b.url])
        node.wait_line(r"mailbox poll via " + re.escape(b.url), timeout=20)
        key = self.key()
        nid = key["node_id"]
        msgs = self.messages(node)
        start = msgs.index("KELDRAN background validator node started: " + nid)
        self.assertEqual(msgs[:3], ["Node identity: " + nid, "Public key:    " + key["public_key"],
                                    "Key file:      " + self.key_path])
        self.assertEqual(msgs[start:], [
            "KELDRAN background validator node started: " + nid,
            "Mode: outbound-only Ed25519 signed heartbeats every 15s",
            "Relay set: %s, %s" % (a.url, b.url),
            "Look this node up on the website's node lookup page with ID: " + nid,
            "register accepted for %s via %s/api/nodes/register" % (nid, a.url),
            "heartbeat accepted for %s via %s/api/nodes/heartbeat" % (nid, a.url),
            "register accepted for %s via %s/api/nodes/register" % (nid, b.url),
            "heartbeat accepted for %s via %s/api/nodes/heartbeat" % (nid, b.url),
            "mailbox poll via %s: 200 OK" % a.url,
            "mailbox poll via %s: 200 OK" % b.url,
        ])

        for r in (a, b):
            reg, hb, mb = r.requests[:3]
            self.assertEqual((reg.method, reg.target), ("POST", "/api/nodes/register"))
            self.assertEqual(reg.header("Content-Type"), "application/json")
            self.assertEqual(reg.body, json.dumps({
                "background": True, "capabilities": CAPS, "endpoint": "",
                "hardware_commitment": self.status()["hardware_commitment"],
                "mode": "public-validator", "network": "mainnet", "publicId": nid,
                "public_key": key["public_key"], "role": "validator_candidate"},
                separators=(",", ":")).encode())
            self.assertEqual((hb.method, hb.target), ("POST", "/api/nodes/heartbeat"))
            body = json.loads(hb.body)
            self.assertEqual(list(body), ["capabilities", "height", "node_id", "nonce",
                                          "signature", "state_root", "timestamp", "tip"])
            self.assertEqual(hb.body, json.dumps(body, separators=(",", ":")).encode())
            self.assertEqual((body["height"], body["capabilities"]), (1, CAPS))
            self.assertRegex(body["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertEqual((mb.method, mb.target), ("GET", "/mailbox?name=" + nid))
            self.assertIsNone(mb.header("Content-Type"))
            self.assertEqual(mb.body, b"")
            self.assertEqual([h["valid"] for h in r.heartbeats], [True])

        st = self.status()
        self.assertEqual(slurp(self.status_path), json.dumps({
            "node_id": nid, "public_key": key["public_key"],
            "hardware_commitment": st["hardware_commitment"],
            "mode": "background_signed_validator_heartbeat", "started_at": st["started_at"],
            "heartbeat_count": 1, "last_nonce": st["last_nonce"], "last_tip": st["last_tip"],
            "last_state_root": st["last_state_root"], "last_height": 1,
            "relay_urls": [a.url, b.url], "last_relay_ok": [a.url, b.url],
            "last_relay_failed": None, "status_path": self.status_path,
            "key_path": self.key_path, "real_signed_heartbeat": True}, indent=2))
        self.assertRegex(st["last_nonce"], r"^\d{19}-00000001$")
        self.assertRegex(st["last_tip"], r"^tavrin-tip-[0-9a-f]{32}$")
        self.assertRegex(st["last_state_root"], r"^tavrin-state-[0-9a-f]{32}$")
        self.assertEqual(st["hardware_commitment"][:12], nid[4:])
        first = a.requests[0].time

        # The second cycle, one period later, with fresh values.
        b.wait_requests(6, timeout=25)
        self.assertAlmostEqual(a.requests[3].time - first, 15.0, delta=1.0)
        body2 = json.loads(a.requests[4].body)
        self.assertEqual(body2["height"], 2)
        self.assertNotEqual(body2["tip"], body["tip"])
        self.assertNotEqual(body2["timestamp"], body["timestamp"])
        self.assertNotEqual(body2["signature"], body["signature"])
        self.assertTrue(body2["nonce"].endswith("-00000002"))
        self.assertEqual(len(a.heartbeats), 2)
        self.assertTrue(all(h["valid"] for h in a.heartbeats + b.heartbeats))
        # Both cycles went over one kept connection per relay.
        self.assertEqual((a.connections, b.connections), (1, 1))

        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)
        self.assertEqual(self.messages(node)[-1], "KELDRAN background validator node stopped")
        self.assertEqual(self.status()["heartbeat_count"], 2)

    def test_failures_sort_relays_and_skip_heartbeats(self):
        a, b = self.relays
        c = self.new_relay()
        a.script("POST", "/api/nodes/register", Reply(status=403, reason="Go Away Now"))
        b.script("POST", "/api/nodes/heartbeat", Reply(status=500))
        node = self.start([a.url, b.url, c.url, "ftp://x.invalid", "127.0.0.1:9/x"])
        node.wait_line(r"mailbox request error on 127\.0\.0\.1:9/x", timeout=20)
        nid = self.key()["node_id"]
        msgs = self.messages(node)
        i = msgs.index("register rejected for %s on %s/api/nodes/register: 403 Go Away Now"
                       % (nid, a.url))
        self.assertEqual(msgs[i + 1], "register accepted for %s via %s/api/nodes/register"
                         % (nid, b.url))
        self.assertEqual(msgs[i + 2], "heartbeat rejected for %s on %s/api/nodes/heartbeat: "
                         "500 Internal Server Error" % (nid, b.url))
        self.assertTrue(msgs[i + 5].startswith(
            "register outbound error for ftp://x.invalid/api/nodes/register: "), msgs[i + 5])
        self.assertTrue(msgs[i + 6].startswith(
            "register request error for 127.0.0.1:9/x/api/nodes/register: "), msgs[i + 6])
        self.assertEqual([r.target for r in a.requests[:2]],
                         ["/api/nodes/register", "/mailbox?name=" + nid])
        st = self.status()
        self.assertEqual(st["last_relay_ok"], [c.url])
        self.assertEqual(st["last_relay_failed"],
                         [a.url, b.url, "ftp://x.invalid", "127.0.0.1:9/x"])
        self.assertIsNone(node.poll())


if __name__ == "__main__":
    unittest.main()
