"""What the tests of tools/morvane-report share: a test case with a
scratch folder of its own (tests/test_report*.py import it)."""

import os
import shutil
import sys
import tempfile
import unittest

CHROMEDRIVER = "/usr/bin/chromedriver"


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


def browser():
    """A headless Chromium under Selenium, or None when the packages are
    missing."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    if not os.path.exists(CHROMEDRIVER) or shutil.which("chromium") is None:
        return None
    opts = webdriver.ChromeOptions()
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1300,1000"):
        opts.add_argument(flag)
    # Chromium will not start as root with its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.binary_location = shutil.which("chromium")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)


class BrowserCase(unittest.TestCase):
    """Tests in one headless Chromium for the class; the class is skipped,
    saying so, without Debian's chromium, chromium-driver and
    python3-selenium. self.js runs a script in the page."""

    @classmethod
    def setUpClass(cls):
        cls.driver = browser()
        if cls.driver is None:
            print("skipped: needs Debian's chromium, chromium-driver and python3-selenium",
                  file=sys.stderr)
            raise unittest.SkipTest("no browser")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def js(self, script):
        return self.driver.execute_script(script)
