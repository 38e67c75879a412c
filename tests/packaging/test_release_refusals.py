"""packaging/release.sh refuses, before it builds or removes anything, to make a release
that it could not sign with the releaser's key, or only with a key bound by SHA-1."""

import os
import shutil
import subprocess
import tempfile
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(TOP, "packaging", "release.sh")
RELEASES = os.path.join(TOP, "dist", "release")


def listing():
    """What dist/release holds, folder by folder, with each file's time."""
    found = []
    for folder, _, files in os.walk(RELEASES):
        for name in files:
            path = os.path.join(folder, name)
            found.append((path, os.stat(path).st_mtime_ns))
    return sorted(found)


class ReleaseRefusalTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.gnupg = os.path.join(self.folder.name, "gnupg")
        os.mkdir(self.gnupg, 0o700)

    def tearDown(self):
        subprocess.run(["gpgconf", "--homedir", self.gnupg, "--kill", "all"], check=False)
        self.folder.cleanup()

    def gpg(self, *args):
        return subprocess.run(["gpg", "--batch", "--quiet", "--homedir", self.gnupg] + list(args),
                              check=True, capture_output=True).stdout

    def key(self, name, *options):
        """A new key without a passphrase: its fingerprint."""
        address = name + "@example.invalid"
        self.gpg("--passphrase", "", *options, "--quick-gen-key", address, "ed25519", "sign",
                 "1d")
        colons = self.gpg("--with-colons", "--list-secret-keys", address).decode()
        return [line.split(":")[9] for line in colons.splitlines() if line.startswith("fpr")][0]

    def file(self, name, data):
        path = os.path.join(self.folder.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_refusals(self):
        sha1 = self.key("sha1", "--cert-digest-algo", "SHA1")
        today = self.key("today")
        # RELEASE_SIGNING_KEY, GNUPGHOME, and what the refusal says.
        cases = [
            ("no key named", None, None, "no signing key"),
            ("neither a file nor a fingerprint", "releaser", None, "neither a file nor"),
            ("a fingerprint absent from GNUPGHOME", "0" * 40, self.gnupg, "no secret key"),
            ("a file of no key", self.file("junk.asc", b"no key here\n"), None,
             "holds no OpenPGP key"),
            ("a file of a public key only", self.file("public.pgp", self.gpg("--export", today)),
             None, "holds no secret key"),
            ("a fingerprint bound by SHA-1", sha1, self.gnupg, "SHA-1"),
            ("a file bound by SHA-1",
             self.file("sha1.asc", self.gpg("--armor", "--export-secret-keys", sha1)), None,
             "SHA-1"),
        ]
        before = listing()
        for name, key, gnupg, said in cases:
            with self.subTest(name):
                env = {k: v for k, v in os.environ.items()
                       if k not in ("RELEASE_SIGNING_KEY", "GNUPGHOME")}
                env["GNUPGHOME"] = gnupg or os.path.join(self.folder.name, "empty")
                if key is not None:
                    env["RELEASE_SIGNING_KEY"] = key
                run = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True,
                                     timeout=120)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(said, run.stderr)
                self.assertTrue(run.stderr.splitlines()[-1].startswith("release: "), run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertEqual(listing(), before)

    @unittest.skipUnless(os.path.isdir(os.path.join(TOP, ".git")) or
                         os.path.isfile(os.path.join(TOP, ".git")), "the sources are no checkout")
    def test_refusals_of_the_sources(self):
        # In a clone of the last commit, with a key it could sign with: a change that the
        # release would leave out, and a release tag whose release CHANGELOG.md does not name.
        key = self.file("today.asc", self.gpg("--armor", "--export-secret-keys",
                                              self.key("today")))
        clone = os.path.join(self.folder.name, "clone")
        subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", TOP, clone], check=True)
        git = ["git", "-C", clone, "-c", "user.name=Releaser",
               "-c", "user.email=releaser@example.invalid"]
        # The script as it is here, committed or not.
        shutil.copy(SCRIPT, os.path.join(clone, "packaging", "release.sh"))
        subprocess.run(git + ["commit", "--quiet", "--allow-empty", "-am", "release.sh as now"],
                       check=True)
        env = dict(os.environ, RELEASE_SIGNING_KEY=key)

        def release():
            return subprocess.run(["bash", os.path.join(clone, "packaging", "release.sh")],
                                  env=env, capture_output=True, text=True, timeout=120)

        with open(os.path.join(clone, "left-out.txt"), "w") as f:
            f.write("not committed\n")
        run = release()
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("release: the working tree has changes", run.stderr)
        os.remove(os.path.join(clone, "left-out.txt"))

        subprocess.run(git + ["commit", "--quiet", "--allow-empty", "-m", "Release 9.9.9"],
                       check=True)
        subprocess.run(git + ["tag", "v9.9.9"], check=True)
        run = release()
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("release: CHANGELOG.md has no heading '## [9.9.9] - YYYY-MM-DD'",
                      run.stderr)
        self.assertFalse(os.path.exists(os.path.join(clone, "dist")))


if __name__ == "__main__":
    unittest.main()
