"""Trusted roots in a hashed folder (SSL_CERT_DIR) that change under a running node, each
kind of change in a folder of its own with a node of its own, all side by side: a root
rewritten in place, the file a link leads to rewritten in place, an entry added, one
removed, one renamed over. Each takes effect at a new TLS connection within a minute and a
cycle, without a restart. The relay is nginx over HTTPS closing every connection after its
answer and resuming no session, so every request makes a new connection; its certificate
comes from a root whose name an older root of another key has too, as when a private CA is
rotated."""

import os
import re
import signal
import tempfile
import time
import unittest

from support import certs
from support.cases import NodeCase
from support.nginx import Nginx

# The node looks at the roots' sources again at most once a minute, before an exchange;
# one more cycle for that exchange, and a little for a busy machine.
TAKES_EFFECT = 60 + 15 + 10
NO_REUSE = "  keepalive_timeout 0;\n  ssl_session_cache off;\n  ssl_session_tickets off;\n"


def write_in_place(path, text):
    """Rewrites the file at `path`, keeping its inode, as `cat new >path` and `cp` do."""
    with open(path, "w") as f:
        f.write(text)


def replace(path, text):
    """A new file renamed over `path`, as a package or `mv` does."""
    write_in_place(path + ".new", text)
    os.rename(path + ".new", path)


class FolderChangeTest(NodeCase):
    def test_each_kind_of_change_takes_effect_within_a_minute(self):
        tmp = tempfile.mkdtemp(dir=self.dir)
        old, new = certs.make_ca(tmp, "Rotated Root"), certs.make_ca(tmp, "Rotated Root")
        name = certs.subject_hash(new)
        self.assertEqual(name, certs.subject_hash(old))
        cert, key = certs.make_cert(tmp, new, names=("127.0.0.1",))
        relay = Nginx(os.path.join(tmp, "ng"), cert, key, http2=False, http=NO_REUSE).start()
        self.addCleanup(relay.stop)
        # A bundle that holds neither: the folders alone decide.
        bundle = certs.write_bundle(os.path.join(tmp, "other.pem"),
                                    [certs.make_ca(tmp, "Other Root").pem])

        def folder(kind):
            d = os.path.join(tmp, kind)
            os.makedirs(os.path.join(d, "certs"))
            os.makedirs(os.path.join(d, "store"))
            return os.path.join(d, "certs"), os.path.join(d, "store")

        # kind: (lay the folder out, change it, trusted after the change)
        def rewritten(f, _):
            write_in_place(os.path.join(f, name), old.pem)
            return lambda: write_in_place(os.path.join(f, name), new.pem)

        def target_rewritten(f, store):
            write_in_place(os.path.join(store, "rotated.pem"), old.pem)
            os.symlink(os.path.join("..", "store", "rotated.pem"), os.path.join(f, name))
            return lambda: write_in_place(os.path.join(store, "rotated.pem"), new.pem)

        def added(f, store):
            write_in_place(os.path.join(store, "rotated.pem"), new.pem)
            return lambda: os.rename(os.path.join(store, "rotated.pem"), os.path.join(f, name))

        def removed(f, _):
            write_in_place(os.path.join(f, name), new.pem)
            return lambda: os.unlink(os.path.join(f, name))

        def renamed_over(f, _):
            write_in_place(os.path.join(f, name), old.pem)
            return lambda: replace(os.path.join(f, name), new.pem)

        kinds = [("rewritten in place", rewritten, True),
                 ("link's target rewritten in place", target_rewritten, True),
                 ("entry added", added, True),
                 ("entry removed", removed, False),
                 ("entry renamed over", renamed_over, True)]
        url = relay.url + "/api/nodes/register"
        accepted, refused = r"register accepted for .* via %s$" % url, \
            r"register outbound error for %s: .*certificate" % url
        nodes = []
        for i, (kind, lay_out, trusted) in enumerate(kinds):
            f, store = folder("kind-%d" % i)
            change = lay_out(f, store)
            own = os.path.join(self.dir, "node-%d" % i)
            p = self.start([relay.url], "-key", own + "-key.json", "-status", own + ".json",
                           env={"SSL_CERT_FILE": bundle, "SSL_CERT_DIR": f})
            nodes.append((kind, change, trusted, p))
        for kind, _, trusted, p in nodes:
            with self.subTest(kind=kind, moment="before"):
                p.wait_line(refused if trusted else accepted, timeout=20)

        for _, change, _, _ in nodes:
            change()
        changed_at = time.monotonic()

        deadline = changed_at + TAKES_EFFECT
        for kind, _, trusted, p in nodes:
            with self.subTest(kind=kind, moment="after"):
                want, gone = (accepted, refused) if trusted else (refused, accepted)
                p.wait_line(want, timeout=max(1, deadline - time.monotonic()))
                lines, times = list(p.lines), list(p.err.times)
                first = next(i for i, l in enumerate(lines)
                             if times[i] >= changed_at and re.search(want, l))
                took = times[first] - changed_at
                print("root change, %s: took effect %.1f s after it" % (kind, took))
                self.assertLess(took, TAKES_EFFECT)
                self.assertEqual([l for l in lines[first:] if re.search(gone, l)], [],
                                 "the old roots came back")
        for _, _, _, p in nodes:
            p.send(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
