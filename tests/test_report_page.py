"""tools/morvane-report --html, opened in a real browser (Debian's chromium
through chromium-driver and python3-selenium, skipped, saying so, without
them), and --fail-on-flagged.

Run by ctest with Debian's /usr/bin/python3, one test class per ctest test
(python3 test_report_page.py CLASS); CMake passes the paths in the
environment.
"""

import os
import shutil
import subprocess
import sys
import unittest

import report_testlib

SOURCE_DIR = os.environ["MORVANE_SOURCE_DIR"]
HOST = os.environ["MORVANE_HOST"]
PLUGIN_DIR = os.environ["MORVANE_PLUGIN_DIR"]
REPORT = os.path.join(SOURCE_DIR, "tools", "morvane-report")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "cohort.vcf.gz")
# ctest's code for a skipped test.
SKIPPED = 77


def run_report(args):
    p = subprocess.run([REPORT] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def example_table(stats=True):
    env = dict(os.environ, BCFTOOLS_PLUGINS=PLUGIN_DIR)
    p = subprocess.run([HOST, "+Morvane"] + (["--stats"] if stats else []) + [EXAMPLE], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, check=True)
    return p.stdout.decode()


def flagged_names(listing):
    return [line.split("\t")[0] for line in listing.splitlines()[1:]]


class TempDirCase(report_testlib.TempDirCase):
    PREFIX = "morvane-page-"


class ReportPage(report_testlib.BrowserCase, TempDirCase):
    """The page from disk with no network: no console error, the table's
    flagged rows are the flagged list, sorting and the filter work, names
    stay text, the plots hold every sample."""

    def open_page(self, table_text, extra=()):
        table = self.write("est.tsv", table_text)
        status, listing, err = run_report([table, "--html", self.path("page.html")] + list(extra))
        self.assertEqual(status, 0, err)
        self.driver.get("file://" + self.path("page.html"))
        return listing

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def test_example_cohort(self):
        listing = self.open_page(example_table())
        self.assertEqual(self.console_errors(), [])
        # Every row of the table, in the table's current order.
        names = self.js("return morvaneReport.table.rows({order: 'current'}).data().toArray()"
                        ".map(function (r) { return r[0]; });")
        self.assertEqual(len(names), 80)
        # The rows marked flagged, every page shown at once.
        shown_flagged = self.js(
            "morvaneReport.table.page.len(-1).draw();"
            " return Array.from(document.querySelectorAll('#samples tbody tr.flagged'))"
            ".map(function (tr) { return tr.cells[0].textContent; });")
        self.assertEqual(sorted(shown_flagged), sorted(flagged_names(listing)))
        # The highest estimate first after sorting by the estimate.
        self.js("morvaneReport.table.order([1, 'asc']).draw(); morvaneReport.table.order([1, 'desc']).draw();")
        first = self.js("return document.querySelector('#samples tbody tr td').textContent;")
        self.assertEqual(first, "S00004")
        # The filter finds one sample.
        self.js("morvaneReport.table.search('S00042').draw();")
        rows = self.js("return Array.from(document.querySelectorAll('#samples tbody tr'))"
                       ".map(function (tr) { return tr.cells[0].textContent; });")
        self.assertEqual(rows, ["S00042"])
        # Both plots hold every sample: 80 points, 4 of them flagged red.
        counts = self.js("return morvaneReport.charts.map(function (c) {"
                         " return c.data.datasets.map(function (d) { return d.data.length; }); });")
        self.assertEqual(counts, [[76, 4], [76, 4]])

    def test_hostile_names_are_text(self):
        names = ["<img src=x onerror=\"document.title='owned'\">", "</script><b>bold</b>", "a&amp;b",
                 "S4"]
        rows = "".join("%s\t%s\t9000\n" % (n, v) for n, v in zip(names, ("0.30", "0.001", "0.002", "0.0")))
        listing = self.open_page("sample_id\tmorvane\tNhom\n" + rows)
        self.assertEqual(self.console_errors(), [])
        self.assertNotEqual(self.driver.title, "owned")
        self.js("morvaneReport.table.page.len(-1).draw();")
        cells = self.js("return Array.from(document.querySelectorAll('#samples tbody tr'))"
                        ".map(function (tr) { return tr.cells[0].textContent; });")
        self.assertEqual(sorted(cells), sorted(names))
        self.assertEqual(self.js("return document.querySelectorAll('#samples b, #samples img').length;"), 0)
        self.assertEqual(flagged_names(listing), [names[0]])


class MissingLibrary(TempDirCase):
    """Without a library the page inlines, --html fails with one line naming
    its package, before any output is written."""

    def test_refused_first(self):
        table = self.write("est.tsv", "sample_id\tmorvane\tNhom\nS1\t0.0500\t9000\nS2\t0.0010\t9000\n")
        picture = self.write("old.png", "an earlier picture")
        # A copy of the script beside a copy of the page's module that looks
        # for the libraries in an empty folder.
        tools = os.path.join(self.dir, "tools")
        os.mkdir(tools)
        for name in ("morvane-report", "morvane_report_plates.py"):
            shutil.copy(os.path.join(SOURCE_DIR, "tools", name), tools)
        with open(os.path.join(SOURCE_DIR, "tools", "morvane_report_html.py")) as f:
            module = f.read().replace('JS_ROOT = "/usr/share/javascript"',
                                      'JS_ROOT = %r' % self.path("nothing"))
        with open(os.path.join(tools, "morvane_report_html.py"), "w") as f:
            f.write(module)
        p = subprocess.run([os.path.join(tools, "morvane-report"), table, "-o", picture,
                            "--html", self.path("page.html")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(),
                         "morvane-report: --html needs Debian's libjs-jquery-datatables (%s: No "
                         "such file or directory)\n"
                         % os.path.join(self.path("nothing"), "jquery-datatables/css/jquery.dataTables.min.css"))
        self.assertEqual(p.stdout, b"")
        with open(picture) as f:
            self.assertEqual(f.read(), "an earlier picture")
        self.assertFalse(os.path.exists(self.path("page.html")))


class FailOnFlagged(TempDirCase):
    """--fail-on-flagged: status 3 once every output is written when the
    flagged list holds a sample; 0 when it holds none."""

    def test_status(self):
        flagged = self.write("flagged.tsv", "sample_id\tmorvane\tNhom\nS1\t0.0500\t9000\nS2\t0.0010\t9000\n")
        clean = self.write("clean.tsv", "sample_id\tmorvane\tNhom\nS1\t0.0010\t9000\nS2\t0.0030\t9000\n")
        status, out, err = run_report([flagged, "--fail-on-flagged", "--html", self.path("f.html")])
        self.assertEqual((status, err), (3, ""))
        self.assertEqual(out, "sample_id\tmorvane\tNhom\treason\nS1\t0.0500\t9000\testimate >= 0.02\n")
        self.assertTrue(os.path.getsize(self.path("f.html")) > 0)
        status, out, err = run_report([clean, "--fail-on-flagged"])
        self.assertEqual((status, out, err), (0, "sample_id\tmorvane\tNhom\treason\n", ""))


if __name__ == "__main__":
    # A class that could not run at all is a skipped test for ctest.
    outcome = unittest.main(exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if outcome.skipped and outcome.testsRun == len(outcome.skipped) else 0)
