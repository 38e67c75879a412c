"""SIGINT or SIGTERM at 200 random moments over the node's life."""

import collections
import json
import os
import random
import signal
import time
import unittest

from support.cases import NodeCase
from support.node import NODE, command
from support.process import slurp, strip_time
from support.relay import Reply

STATUS_KEYS = ["node_id", "public_key", "hardware_commitment", "mode", "started_at",
               "heartbeat_count", "last_nonce", "last_tip", "last_state_root", "last_height",
               "relay_urls", "last_relay_ok", "last_relay_failed", "status_path", "key_path",
               "real_signed_heartbeat"]
TRIALS = int(os.environ.get("TAVRIN_SIGNAL_TRIALS", "200"))


def phase_of(messages):
    """Where the node was, judged by the last line it had written."""
    if not messages:
        return "start-up"
    last = messages[-1]
    if last.startswith(("Node identity", "Public key", "Key file", "New identity", "Back it",
                        "and all uptime", "Keep it")):
        return "identity report"
    if last.startswith(("KELDRAN background", "Mode:", "Relay set", "Look this")):
        return "start lines"
    if last.startswith("mailbox") and sum(m.startswith("mailbox") for m in messages) >= 2:
        return "wait"
    return "cycle"


class SignalMomentsTest(NodeCase):
    def test_signals_at_random_moments(self):
        rng = random.Random(int(os.environ.get("TAVRIN_SIGNAL_SEED", time.time_ns())))
        relays = [self.new_relay(), self.new_relay()]
        for r in relays:
            # Slow answers widen the window in which a request is in flight.
            for method, path in (("POST", "/api/nodes/register"),
                                 ("POST", "/api/nodes/heartbeat"), ("GET", "/mailbox")):
                r.script(method, path, Reply(status=204, delay=0.02))
        phases = collections.Counter()
        key = os.path.join(self.dir, "key.json")
        # The moments span the node's life up to its first wait, as long as that takes
        # here: under an emulator or memcheck start-up alone outlasts a fixed span.
        began = time.monotonic()
        node = self.spawn(command(NODE, "-key", key, "-status",
                                  os.path.join(self.dir, "status-first.json"),
                                  "-relay", ",".join(r.url for r in relays)),
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.assertEqual(node.err.wait_for(
            lambda: phase_of([strip_time(l) for l in node.lines]) == "wait", 120), True,
            node.lines)
        span = max(0.25, 1.25 * (time.monotonic() - began))
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=60), 0)
        for trial in range(TRIALS):
            status = os.path.join(self.dir, "status-%d.json" % trial)
            if trial % 4 == 0 and os.path.exists(key):
                os.unlink(key)  # a quarter of the runs make a new identity
            sig = rng.choice([signal.SIGINT, signal.SIGTERM])
            delay = rng.uniform(0, span)
            node = self.spawn(command(NODE, "-key", key, "-status", status,
                                      "-relay", ",".join(r.url for r in relays)),
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
            time.sleep(delay)
            seen = [strip_time(l) for l in list(node.lines)]
            node.send(sig)
            rc = node.wait(timeout=20)
            msgs = [strip_time(l) for l in node.lines]
            where = phase_of(seen)
            phases[where] += 1
            with self.subTest(trial=trial, signal=sig.name, delay=delay, phase=where):
                stopped = "KELDRAN background validator node stopped"
                if rc == 0:
                    self.assertEqual(msgs[-1], stopped)
                    self.assertIn("KELDRAN background validator node started: " +
                                  json.loads(slurp(key))["node_id"], msgs)
                else:
                    # Before the binding the signal's default action ends it.
                    self.assertEqual(rc, -sig)
                    self.assertNotIn(stopped, msgs)
                    self.assertFalse(any(m.startswith("KELDRAN background validator node "
                                                      "started") for m in seen))
                if os.path.exists(key):
                    # A signal during start-up never leaves a cut-short key file.
                    with open(key) as f:
                        stored = json.load(f)
                    self.assertEqual(list(stored), ["node_id", "public_key", "private_key",
                                                    "created_at", "format"])
                    secret = stored["private_key"]
                    self.assertNotIn(secret, "\n".join(node.lines))
                if os.path.exists(status):
                    text = slurp(status)
                    if os.path.exists(key):
                        self.assertNotIn(json.loads(slurp(key))["private_key"], text)
                    # The signals never kill a node that writes status files, so
                    # once it has exited the file is always whole.
                    doc = json.loads(text)
                    self.assertEqual(list(doc), STATUS_KEYS)
                    self.assertEqual(doc["heartbeat_count"], 1)
        print("signal trials by phase over %.2f s:" % span, dict(phases))
        self.assertGreater(len(phases), 3, phases)


if __name__ == "__main__":
    unittest.main()
