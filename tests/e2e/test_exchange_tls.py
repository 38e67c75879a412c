"""The relay client over TLS, driven through relay_driver against the test relay on
127.0.0.1: certificates verified against the trusted roots, wherever they are named."""

import unittest

from exchange import accepted, outbound
from support import certs
from support.cases import TLSCase, clean_env
from support.relay import Reply


class TLSTest(TLSCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca_dir = certs.hashed_folder(cls.fixtures.name, [cls.ca.pem])

    def test_certificates_are_verified(self):
        relay = self.new_relay(tls=(self.cert, self.cert_key))
        relay.script("POST", "/tls", Reply(204))
        url = relay.url + "/tls"
        d = self.fixtures.name
        roots = {
            "public": self.roots,
            "with the test CA": certs.system_roots(d, [self.ca]),
            "with the test CA, no bundle": certs.system_roots(d, [self.ca], bundle=False),
            "none": certs.no_roots(d),
        }
        two_dirs = certs.no_roots(d) + ":" + self.ca_dir
        cases = [
            # (system roots, environment, accepted)
            ("public", {"SSL_CERT_FILE": self.ca.cert_path}, True),
            ("public", {"SSL_CERT_DIR": self.ca_dir}, True),
            ("public", {}, False),
            ("public", {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}, False),
            ("with the test CA", {}, True),
            ("with the test CA, no bundle", {}, True),
            ("none", {"SSL_CERT_DIR": self.ca_dir}, True),
            ("none", {"SSL_CERT_DIR": two_dirs}, True),
            ("none", {}, False),
        ]
        for name, extra, ok in cases:
            with self.subTest(roots=name, env=extra):
                rc, lines = self.drive("post", url, env=clean_env(**extra), roots=roots[name])
                self.assertEqual(len(lines), 1)
                if ok:
                    self.assertEqual((rc, lines), (0, [accepted(url)]))
                else:
                    self.assertEqual(rc, 1)
                    self.assertEqual(lines[0], outbound(
                        url, "SSL certificate problem: unable to get local issuer certificate"))
        self.assertEqual(len(relay.requests), sum(ok for _, _, ok in cases))


if __name__ == "__main__":
    unittest.main()
