"""What the tests of tools/morvane-report share: a test case with a
scratch folder of its own (tests/test_report*.py import it)."""

import os
import shutil
import tempfile
import unittest


class TempDirCase(unittest.TestCase):
    """A scratch folder for each test, removed after it."""

    PREFIX = "morvane-report-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.PREFIX)
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        """Writes TEXT to the scratch file NAME as it stands (UTF-8, names
        with undecodable bytes carried by surrogateescape); returns its
        path."""
        with open(self.path(name), "w", encoding="utf-8", errors="surrogateescape",
                  newline="") as f:
            f.write(text)
        return self.path(name)
