"""heartbeatAll driven on its own, and signatures checked by an independent signer."""

import hashlib
import json
import os
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import (Encoding, NoEncryption,
                                                          PrivateFormat, PublicFormat)

from support.cases import RelayCase
from support.node import DRIVER, NODE, command
from support.relay import canonical_heartbeat_message

# A short RFC 8032 Ed25519 signer that takes the public half as given, as a
# stored 64-byte private key demands; independent of the node's library.
P = 2 ** 255 - 19
L = 2 ** 252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P


def _add(a, b):
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    A, B = (y1 - x1) * (y2 - x2) % P, (y1 + x1) * (y2 + x2) % P
    C, Dd = 2 * t1 * t2 * D % P, 2 * z1 * z2 % P
    E, F, G, H = B - A, Dd - C, Dd + C, B + A
    return (E * F % P, G * H % P, F * G % P, E * H % P)


def _mul(s, p):
    q = (0, 1, 1, 0)
    while s:
        if s & 1:
            q = _add(q, p)
        p, s = _add(p, p), s >> 1
    return q


def _encode(p):
    x, y, z, _ = p
    zi = pow(z, P - 2, P)
    x, y = x * zi % P, y * zi % P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


_GY = 4 * pow(5, P - 2, P) % P
_GX = 15112221349535400772501151409588531511454012693041857206046113283949847762202
BASE = (_GX, _GY, 1, _GX * _GY % P)


def sign_with_stored_halves(seed, public, message):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    r = int.from_bytes(hashlib.sha512(h[32:] + message).digest(), "little") % L
    R = _encode(_mul(r, BASE))
    k = int.from_bytes(hashlib.sha512(R + public + message).digest(), "little") % L
    return R + ((r + k * a) % L).to_bytes(32, "little")


def raw_public(private):
    return private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


class CycleDriverTest(RelayCase):
    def test_height_starts_again_at_one_past_the_largest_value(self):
        rc, lines = self.run_command(command(DRIVER, "cycle", self.key_path, self.status_path,
                                             self.relay.url, "--height", str(2 ** 63 - 1),
                                             "--repeat", "2"))
        self.assertEqual(rc, 0, lines)
        heights = [json.loads(r.body)["height"] for r in self.relay.requests
                   if r.path == "/api/nodes/heartbeat"]
        self.assertEqual(heights, [1, 2])
        self.assertTrue(all(h["valid"] for h in self.relay.heartbeats))
        st = self.status()
        self.assertEqual((st["heartbeat_count"], st["last_height"]), (2, 2))
        self.assertEqual(st["last_relay_ok"], [self.relay.url])

    def test_a_key_whose_halves_do_not_belong_together_signs_as_stored(self):
        a, b = Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate()
        seed = a.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
        stored_public = raw_public(b)
        os.makedirs(os.path.dirname(self.key_path))
        with open(self.key_path, "w") as f:
            json.dump({"node_id": "kel-mixedhalves", "public_key": raw_public(a).hex(),
                       "private_key": (seed + stored_public).hex()}, f)
        rc, lines = self.run_command(command(NODE, "-key", self.key_path,
                                             "-status", self.status_path, "-print-key"))
        self.assertEqual(rc, 0, "such a key file loads without complaint")
        self.run_command(command(DRIVER, "cycle", self.key_path, self.status_path,
                                 self.relay.url))
        hb = [r for r in self.relay.requests if r.path == "/api/nodes/heartbeat"]
        self.assertEqual(len(hb), 1)
        body = json.loads(hb[0].body)
        message = canonical_heartbeat_message(body["node_id"], body["height"], body["tip"],
                                              body["state_root"], body["timestamp"],
                                              body["nonce"]).encode()
        self.assertEqual(bytes.fromhex(body["signature"]),
                         sign_with_stored_halves(seed, stored_public, message))
        # The signer is right: with matching halves it agrees with the library.
        self.assertEqual(sign_with_stored_halves(seed, raw_public(a), message),
                         a.sign(message))
        self.assertEqual([h["valid"] for h in self.relay.heartbeats], [False])


if __name__ == "__main__":
    unittest.main()
