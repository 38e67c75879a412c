"""packaging/write-changelog.sh: the Debian changelog written from CHANGELOG.md, read back
with dpkg-parsechangelog as dpkg-buildpackage reads it."""

import os
import subprocess
import tempfile
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(TOP, "packaging", "write-changelog.sh")
MAINTAINER = "tavrinnode maintainers <maintainers@keldran.network>"
COMMIT_DATE = "Fri, 18 Dec 2026 09:30:00 +0100"

# Two releases and work since, with what a Debian changelog cannot hold as it is: Markdown's
# marks, items over several lines, a word longer than a line.
FIXTURE = """# Changelog

Preamble, in no entry.

## [Unreleased]

### Added

- Since the release: `--thing`.

## [1.1.0] - 2026-12-20

A paragraph of the release,
over two lines.

### Operators must

- Move the **status** reader to `/run/tavrinnode/tavrin-node-status.json`, which is a long
  path, then restart it: sudo systemctl restart some-monitor-with-a-long-name-to-wrap.service
- averyveryveryveryveryveryveryveryveryveryveryveryveryveryveryveryveryverylongwordofnospaces

### Fixed

- A fix.

## [1.0.0] - 2026-12-17

The baseline.
"""


def parse(text):
    """The entries of a Debian changelog as dpkg-parsechangelog reads them, and its
    complaints."""
    with tempfile.NamedTemporaryFile("w", suffix=".changelog") as f:
        f.write(text)
        f.flush()
        run = subprocess.run(
            ["dpkg-parsechangelog", "-l", f.name, "--format", "rfc822", "--all"],
            capture_output=True, text=True, check=True)
    entries = []
    for block in run.stdout.strip().split("\n\n"):
        fields, key = {}, None
        for line in block.split("\n"):
            if line.startswith(" ") and key:
                fields[key] += "\n" + line
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        entries.append(fields)
    return entries, run.stderr


class WriteChangelogTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.changelog = os.path.join(self.folder.name, "CHANGELOG.md")
        with open(self.changelog, "w") as f:
            f.write(FIXTURE)

    def tearDown(self):
        self.folder.cleanup()

    def write(self, version, dist, changelog=None, env=None):
        return subprocess.run(
            ["bash", SCRIPT, version, dist, MAINTAINER, COMMIT_DATE],
            env=dict(os.environ, CHANGELOG=changelog or self.changelog, **(env or {})),
            capture_output=True, text=True)

    def test_entries(self):
        # version, dist, (version, date) of each entry, what the top one holds and lacks,
        # and whether a warning is due.
        cases = [
            ("release, Debian 12", "1.1.0+deb12", "bookworm",
             [("1.1.0+deb12", "Sun, 20 Dec 2026 00:00:00 +0000"),
              ("1.0.0", "Thu, 17 Dec 2026 00:00:00 +0000")],
             ["Operators must:", "A paragraph of the release, over two lines.", "- A fix."],
             ["Since the release", "Preamble"], False),
            ("release, Debian 13", "1.1.0+deb13", "trixie",
             [("1.1.0+deb13", "Sun, 20 Dec 2026 00:00:00 +0000"),
              ("1.0.0", "Thu, 17 Dec 2026 00:00:00 +0000")],
             ["Operators must:"], ["Since the release"], False),
            ("build between releases, Debian 12", "1.1.1~dev.3+gabc1234+deb12", "bookworm",
             [("1.1.1~dev.3+gabc1234+deb12", "Fri, 18 Dec 2026 08:30:00 +0000"),
              ("1.1.0+deb12", "Sun, 20 Dec 2026 00:00:00 +0000"),
              ("1.0.0", "Thu, 17 Dec 2026 00:00:00 +0000")],
             ["Added:", "- Since the release: --thing."], ["Operators must", "`"], False),
            ("build between releases, Debian 13", "1.1.1~dev.3+gabc1234+deb13", "trixie",
             [("1.1.1~dev.3+gabc1234+deb13", "Fri, 18 Dec 2026 08:30:00 +0000"),
              ("1.1.0+deb13", "Sun, 20 Dec 2026 00:00:00 +0000"),
              ("1.0.0", "Thu, 17 Dec 2026 00:00:00 +0000")],
             ["Added:"], ["Operators must"], False),
            ("the baseline itself", "1.0.0", "bookworm",
             [("1.0.0", "Thu, 17 Dec 2026 00:00:00 +0000")], ["The baseline."], ["Added"],
             False),
            ("a release not in the file", "1.2.0+deb12", "bookworm",
             [("1.2.0+deb12", "Fri, 18 Dec 2026 08:30:00 +0000"),
              ("1.1.0+deb12", "Sun, 20 Dec 2026 00:00:00 +0000"),
              ("1.0.0", "Thu, 17 Dec 2026 00:00:00 +0000")],
             ["Added:"], ["Operators must"], True),
        ]
        for name, version, dist, want, holds, lacks, warns in cases:
            with self.subTest(name):
                run = self.write(version, dist)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual("warning" in run.stderr, warns, run.stderr)
                entries, complaints = parse(run.stdout)
                self.assertEqual(complaints, "")
                self.assertEqual([(e["Version"], e["Date"]) for e in entries], want)
                self.assertEqual({e["Distribution"] for e in entries}, {dist})
                self.assertEqual({e["Maintainer"] for e in entries}, {MAINTAINER})
                for text in holds:
                    self.assertIn(text, entries[0]["Changes"])
                for text in lacks:
                    self.assertNotIn(text, entries[0]["Changes"])
                # As lintian judges them: a change's line within 80 columns, unless it
                # is one word that no wrapping could shorten.
                too_long = [line for line in run.stdout.splitlines()
                            if len(line) > 80 and not line.startswith(" -- ")
                            and len(line.lstrip(" *-").split()) > 1]
                self.assertEqual(too_long, [])

    def test_same_output_whatever_the_builder(self):
        # The builder's time zone and locale change nothing.
        runs = [self.write("1.1.1~dev.3+gabc1234+deb12", "bookworm", env=env).stdout
                for env in ({"TZ": "UTC", "LC_ALL": "C.UTF-8"},
                            {"TZ": "Pacific/Chatham", "LC_ALL": "C.UTF-8", "LANG": "de_DE"})]
        self.assertEqual(runs[0], runs[1])
        self.assertTrue(runs[0])

    def test_nothing_recorded_since_the_release(self):
        with open(self.changelog, "w") as f:
            f.write(FIXTURE.replace("### Added\n\n- Since the release: `--thing`.\n", ""))
        run = self.write("1.1.1~dev.1+gabc1234+deb12", "bookworm")
        self.assertEqual(run.returncode, 0, run.stderr)
        entries, complaints = parse(run.stdout)
        self.assertEqual(complaints, "")
        self.assertIn("No change recorded yet.", entries[0]["Changes"])

    def test_refuses_bad_arguments(self):
        cases = [
            ("a version that is no version", ["v1.1.0", "bookworm", MAINTAINER, COMMIT_DATE]),
            ("a distribution with a space", ["1.1.0+deb12", "book worm", MAINTAINER,
                                             COMMIT_DATE]),
            ("a maintainer without an address", ["1.1.0+deb12", "bookworm", "maintainers",
                                                 COMMIT_DATE]),
            ("a date that is no date", ["1.1.0+deb12", "bookworm", MAINTAINER, "yesterday-ish"]),
            ("too few arguments", ["1.1.0+deb12", "bookworm", MAINTAINER]),
        ]
        for name, args in cases:
            with self.subTest(name):
                run = subprocess.run(["bash", SCRIPT] + args, capture_output=True, text=True,
                                     env=dict(os.environ, CHANGELOG=self.changelog))
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stdout, "")
                self.assertIn("write-changelog: ", run.stderr)

    def test_the_project_changelog(self):
        # The sources' own CHANGELOG.md, for both releases: what a package build writes.
        for dist, suffix in (("bookworm", "+deb12"), ("trixie", "+deb13")):
            with self.subTest(dist):
                run = self.write("9.9.9~dev.1+gabc1234" + suffix, dist,
                                 changelog=os.path.join(TOP, "CHANGELOG.md"))
                self.assertEqual(run.returncode, 0, run.stderr)
                entries, complaints = parse(run.stdout)
                self.assertEqual(complaints, "")
                self.assertGreaterEqual(len(entries), 2)
                versions = [e["Version"] for e in entries]
                for newer, older in zip(versions, versions[1:]):
                    subprocess.run(["dpkg", "--compare-versions", newer, "gt", older],
                                   check=True)
                times = [int(e["Timestamp"]) for e in entries]
                self.assertEqual(times, sorted(times, reverse=True))


if __name__ == "__main__":
    unittest.main()
