"""The manual pages as the build installs them (packaging/CMakeLists.txt): their headings
name the build's version and the date of its sources, and the rest is the pages' own text."""

import datetime
import os
import shutil
import subprocess
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGES = ["tavrinnode.1", "tavrinnode-healthcheck.1", "tavrinnode-prepare-state.8"]


class ManualPagesTest(unittest.TestCase):
    def test_headings(self):
        version = os.environ["TAVRIN_MAN_VERSION"]
        epoch = int(os.environ["TAVRIN_BUILD_EPOCH"])
        # The day in UTC, whatever the zone of the machine that built or tests.
        day = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%d")
        for page in PAGES:
            with self.subTest(page):
                with open(os.path.join(os.environ["TAVRIN_MAN_DIR"], page)) as f:
                    built = f.read().split("\n", 1)
                with open(os.path.join(TOP, "packaging", page)) as f:
                    source = f.read().split("\n", 1)
                title, section = source[0].split()[1:3]
                manual = source[0].split('"')[-2]
                self.assertEqual(
                    built[0],
                    '.TH %s %s %s "tavrinnode %s" "%s"' % (title, section, day, version, manual))
                self.assertEqual(built[1], source[1])

    @unittest.skipUnless(shutil.which("man"), "man-db is not installed")
    def test_no_warnings(self):
        for page in PAGES:
            with self.subTest(page):
                run = subprocess.run(
                    ["man", "--warnings", "-l", os.path.join(os.environ["TAVRIN_MAN_DIR"], page)],
                    capture_output=True, text=True,
                    env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.stderr, "")


if __name__ == "__main__":
    unittest.main()
