"""scripts/version.sh in throwaway git repositories: what a release, a build after one and a
copy of the sources out of git are called, and that dpkg sorts the package versions as an
upgrade needs them."""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "version.sh")


def run(*args, cwd, env=None, check=True):
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, check=check)


class Repo:
    """A repository holding a copy of version.sh and a CHANGELOG.md, one commit at a time."""

    def __init__(self, top):
        self.top = top
        os.makedirs(os.path.join(top, "scripts"))
        shutil.copy(SCRIPT, os.path.join(top, "scripts", "version.sh"))
        env = dict(os.environ, GIT_AUTHOR_DATE="2026-12-18T00:00:00Z",
                   GIT_COMMITTER_DATE="2026-12-18T00:00:00Z", GIT_AUTHOR_NAME="t",
                   GIT_AUTHOR_EMAIL="t@example", GIT_COMMITTER_NAME="t",
                   GIT_COMMITTER_EMAIL="t@example")
        self.env = env
        self.git("init", "-q")

    def git(self, *args):
        return run("git", *args, cwd=self.top, env=self.env).stdout.strip()

    def commit(self, changelog=None):
        if changelog is not None:
            with open(os.path.join(self.top, "CHANGELOG.md"), "w") as f:
                f.write(changelog)
        else:
            with open(os.path.join(self.top, "file"), "a") as f:
                f.write("x")
        self.git("add", "-A")
        self.git("commit", "-qm", "c")
        return self.git("rev-parse", "HEAD")

    def version(self, *args, env=None):
        return run("bash", "scripts/version.sh", *args, cwd=self.top,
                   env=dict(os.environ, **(env or {}))).stdout.strip()


CHANGELOG = "# Changelog\n\n## [Unreleased]\n\n## [1.0.0] - 2026-12-17\n"
RELEASED = "# Changelog\n\n## [1.1.0] - 2026-12-18\n\n## [1.0.0] - 2026-12-17\n"


class VersionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.repo = Repo(os.path.join(self.dir, "r"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_names_from_tags_and_from_the_changelog(self):
        r = self.repo
        r.commit(CHANGELOG)
        self.assertEqual(r.version(), "1.0.0")  # the commit that added the heading
        r.commit()
        head = r.commit()
        short = head[:12]
        self.assertEqual(r.version(), "1.0.1-dev.2+g" + short)
        self.assertEqual(r.version("--debian", "bookworm"), "1.0.1~dev.2+g%s+deb12" % short)
        self.assertEqual(r.version("--tag"), "1.0.1-dev.2_g" + short)
        self.assertEqual(r.version("--commit"), head)
        r.commit(RELEASED)
        self.assertEqual(r.version(), "1.1.0")
        # A tag wins over the changelog, wherever the heading is.
        r.git("tag", "v1.2.0")
        self.assertEqual(r.version(), "1.2.0")
        head = r.commit()
        self.assertEqual(r.version(), "1.2.1-dev.1+g" + head[:12])
        self.assertEqual(r.version(env={"TAVRIN_VERSION": "2.0.0"}), "2.0.0")

    def test_a_copy_out_of_git_reads_its_stamp_and_not_the_enclosing_checkout(self):
        r = self.repo
        r.commit(CHANGELOG)
        head = r.commit()
        stamp = r.version("--stamp")
        # As the package's build lays the sources: inside another checkout, without .git.
        copy = os.path.join(r.top, "build", "src")
        os.makedirs(os.path.join(copy, "scripts"))
        shutil.copy(SCRIPT, os.path.join(copy, "scripts", "version.sh"))
        failed = run("bash", "scripts/version.sh", cwd=copy, check=False)
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("VERSION", failed.stderr)
        with open(os.path.join(copy, "VERSION"), "w") as f:
            f.write(stamp + "\n")
        got = run("bash", "scripts/version.sh", "--stamp", cwd=copy).stdout.split()
        self.assertEqual(got, ["1.0.1-dev.1+g" + head[:12], head])

    def test_refuses_what_is_no_version(self):
        r = self.repo
        r.commit("# Changelog\n\n## [Unreleased]\n")
        for args, env in ((("",), None), (("--debian", "buster"), None),
                          (("",), {"TAVRIN_VERSION": "1.1"})):
            with self.subTest(args=args, env=env):
                got = run("bash", "scripts/version.sh", *[a for a in args if a], cwd=r.top,
                          env=dict(os.environ, **(env or {})), check=False)
                self.assertNotEqual(got.returncode, 0)
                self.assertEqual(got.stdout, "")

    def test_dpkg_sorts_the_package_versions_for_upgrades(self):
        # Each below the next: 1.0.0 as packaged before, a release's two builds, a build
        # after it, the next release.
        order = ["1.0.0", "1.1.0+deb12", "1.1.0+deb13", "1.1.1~dev.3+gabc+deb12",
                 "1.1.1~dev.3+gabc+deb13", "1.1.1~dev.12+gabc+deb12", "1.1.1+deb12"]
        for low, high in zip(order, order[1:]):
            with self.subTest(low=low, high=high):
                run("dpkg", "--compare-versions", low, "lt", high, cwd=self.dir)


if __name__ == "__main__":
    unittest.main()
