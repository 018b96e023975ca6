"""tools/morvane-report: the flagged list, the picture and the MultiQC files
on the bundled example (its table made by running the plugin through the
host), hand-worked small tables, and every kind of bad input.

Run by ctest with Debian's /usr/bin/python3, one test class per ctest test
(python3 test_report.py CLASS); CMake passes the paths in the environment.
"""

import csv
import decimal
import html
import math
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import tempfile
import unittest

import report_testlib

import matplotlib
matplotlib.use("Agg")
import matplotlib.image
import numpy

SOURCE_DIR = os.environ["MORVANE_SOURCE_DIR"]
HOST = os.environ["MORVANE_HOST"]
SIMULATE = os.environ["MORVANE_SIMULATE"]
PLUGIN_DIR = os.environ["MORVANE_PLUGIN_DIR"]
REPORT = os.path.join(SOURCE_DIR, "tools", "morvane-report")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "cohort.vcf.gz")
TRUTH = os.path.join(SOURCE_DIR, "examples", "cohort.truth.tsv")
STATS_TABLE = os.path.join(SOURCE_DIR, "tests", "report", "stats-table.tsv")

HEADER = "sample_id\tmorvane\tNhom\treason\n"
# The picture is 12 x 5 inches at 100 dots per inch.
PNG_SHAPE = (500, 1200)


def run_report(args, stdin=b"", stdout=subprocess.PIPE, raw=False, env=None):
    """Runs the script itself (its own shebang); returns status, stdout and
    stderr as text (stdout as bytes with RAW). ENV: variables added to the
    environment."""
    p = subprocess.run([REPORT] + args, input=stdin, stdout=stdout,
                       stderr=subprocess.PIPE, timeout=120,
                       env=dict(os.environ, **env) if env else None)
    out = p.stdout if raw else p.stdout.decode() if p.stdout is not None else ""
    return p.returncode, out, p.stderr.decode()


def read_file(path):
    with open(path) as f:
        return f.read()


def example_table():
    """The example's estimates table, from the plugin through the host."""
    env = dict(os.environ, BCFTOOLS_PLUGINS=PLUGIN_DIR)
    p = subprocess.run([HOST, "+Morvane", EXAMPLE], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120, check=True)
    assert p.stderr == b"", p.stderr
    return p.stdout.decode()


def rows_of(table_text):
    """(name, estimate text, Nhom text) for each sample line."""
    lines = table_text.splitlines()[1:]
    return [tuple(line.split("\t")[:3]) for line in lines]


def robust_reason(value, values, sd=5.0):
    """The SD part of a reason, worked out with the statistics module (the
    script uses numpy): median and 1.4826 x median absolute deviation."""
    median = statistics.median(values)
    rsd = 1.4826 * statistics.median([abs(v - median) for v in values])
    z = (value - median) / rsd
    return z, "%.1f robust SDs above the cohort" % z


def small_run_warning(path, n):
    return ("morvane-report: warning: %s has pval for only %d samples: in so small a cohort the "
            "cluster centres fall back to nominal and the p-values are not to be trusted; give "
            "the plugin population frequencies (--af or --tag) or more samples per run\n"
            % (path, n))


class TempDirCase(report_testlib.TempDirCase):
    def assert_png(self, path):
        """A PNG of the picture's size that matplotlib wrote, with something
        drawn on it: returns its pixels (RGBA floats)."""
        with open(path, "rb") as f:
            head = f.read(4096)
        self.assertTrue(head.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertIn(b"Software\x00Matplotlib", head)
        pixels = matplotlib.image.imread(path)
        self.assertEqual(pixels.shape[:2], PNG_SHAPE)
        rgb = pixels[:, :, :3]
        ink = (rgb < 0.9).any(axis=2)
        # Axes, text and points cover a few percent of a white canvas.
        self.assertGreater(ink.mean(), 0.02)
        self.assertLess(ink.mean(), 0.5)
        return pixels


def red_pixels(pixels):
    """Pixels close to the flagged samples' red (#c0392b)."""
    rgb = pixels[:, :, :3]
    return (numpy.abs(rgb - numpy.array([0xc0, 0x39, 0x2b]) / 255.0) < 0.08).all(axis=2).sum()


class ExampleCohort(TempDirCase):
    """The bundled example: 80 samples, S00001..S00004 contaminated at 2%,
    5%, 10% and 20%."""

    @classmethod
    def setUpClass(cls):
        cls.table_text = example_table()

    def setUp(self):
        super().setUp()
        self.table = self.write("cohort.tsv", self.table_text)

    def expected_flagged(self):
        """The contaminated samples of the truth table, each with the reasons
        derived here from the plugin's table."""
        with open(TRUTH) as f:
            truth = {r["sample"]: float(r["fraction"]) for r in csv.DictReader(f, delimiter="\t")}
        rows = rows_of(self.table_text)
        self.assertEqual(len(rows), 80)
        values = [float(r[1]) for r in rows]
        lines = []
        for name, text, nhom in rows:
            reasons = []
            if float(text) >= 0.02:
                reasons.append("estimate >= 0.02")
            z, why = robust_reason(float(text), values)
            if z > 5:
                reasons.append(why)
            if truth[name] > 0:
                self.assertTrue(reasons, name)
                lines.append("%s\t%s\t%s\t%s\n" % (name, text, nhom, "; ".join(reasons)))
            else:
                self.assertEqual(reasons, [], name)
        self.assertEqual([l.split("\t")[0] for l in lines],
                         ["S00001", "S00002", "S00003", "S00004"])
        return HEADER + "".join(lines)

    def test_flags_exactly_the_contaminated_samples(self):
        expected = self.expected_flagged()
        # S00001 (2%) reads below the threshold: only the cohort rule finds it.
        self.assertIn("S00001\t0.0147\t9352\t9.9 robust SDs above the cohort\n", expected)
        status, out, err = run_report([self.table])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, expected)
        # The same from standard input, and with every output asked for.
        status, out_stdin, _ = run_report(["-"], stdin=self.table_text.encode())
        self.assertEqual((status, out_stdin), (0, expected))
        status, out_all, err = run_report([self.table, "-o", self.path("c.png"),
                                           "--multiqc", self.path("mqc")])
        self.assertEqual((status, out_all, err), (0, expected, ""))

    def test_stats_table_from_the_plugin(self):
        # With the seven columns of --stats the same four samples, each also
        # passing Bonferroni over the 80 samples: pval < 0.05 / 80.
        env = dict(os.environ, BCFTOOLS_PLUGINS=PLUGIN_DIR)
        stats = subprocess.run([HOST, "+Morvane", "--stats", EXAMPLE], env=env, check=True,
                               stdout=subprocess.PIPE, timeout=120).stdout.decode()
        self.assertTrue(stats.startswith("sample_id\tmorvane\tNhom\tstderr\ttval\tpval\tcallrate\n"))
        self.assertEqual(rows_of(stats), rows_of(self.table_text))
        pvals = {line.split("\t")[0]: line.split("\t")[5] for line in stats.splitlines()[1:]}
        expected = HEADER
        for line in self.expected_flagged().splitlines(keepends=True)[1:]:
            name, text, nhom, reason = line.split("\t")
            self.assertLess(float(pvals[name]), 0.05 / 80)
            expected += "%s\t%s\t%s\tpval %s < 0.05/80 (Bonferroni); %s" % (
                name, text, nhom, pvals[name], reason)
        table = self.write("stats.tsv", stats)
        status, out, err = run_report([table, "-o", self.path("stats.png")])
        self.assertEqual((status, out, err), (0, expected, ""))
        self.assert_png(self.path("stats.png"))

    def test_two_tables_read_as_one_cohort(self):
        lines = self.table_text.splitlines(keepends=True)
        first = self.write("first.tsv", "".join(lines[:41]))
        second = self.write("second.tsv", lines[0] + "".join(lines[41:]))
        status, out, err = run_report([first, second])
        self.assertEqual((status, out, err), (0, self.expected_flagged(), ""))

    def test_png_picture(self):
        status, _, err = run_report([self.table, "-o", self.path("cohort.png")])
        self.assertEqual((status, err), (0, ""))
        pixels = self.assert_png(self.path("cohort.png"))
        # Four flagged points of 24 square points each, and the dashed line.
        self.assertGreater(red_pixels(pixels), 200)

    def test_pdf_and_svg_by_name_and_repeatable(self):
        for name, magic in (("cohort.pdf", b"%PDF-"), ("cohort.svg", b"<?xml")):
            with self.subTest(name=name):
                copies = []
                for k in range(2):
                    path = self.path("%d-%s" % (k, name))
                    status, _, err = run_report([self.table, "-o", path])
                    self.assertEqual((status, err), (0, ""))
                    with open(path, "rb") as f:
                        copies.append(f.read())
                self.assertTrue(copies[0].startswith(magic))
                # No date inside: the same table gives the same file.
                self.assertEqual(copies[0], copies[1])
        with open(self.path("0-cohort.svg"), "rb") as f:
            self.assertIn(b'width="864pt" height="360pt"', f.read())

    def test_multiqc_report_holds_every_estimate(self):
        mqc = self.path("mqc")
        status, _, err = run_report([self.table, "--multiqc", mqc])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(os.listdir(mqc)), ["morvane_flags_mqc.tsv", "morvane_mqc.html",
                                                   "morvane_mqc.tsv"])
        out = self.path("report")
        data = run_multiqc(self, mqc, out)
        # In percent, as MultiQC's own contamination columns.
        expected = {name: in_percent(text) for name, text, _ in rows_of(self.table_text)}
        self.assertEqual(len(expected), 80)
        self.assertEqual(data, expected)
        with open(os.path.join(out, "multiqc_report.html")) as f:
            page = f.read()
        # The section with the picture and how to read it.
        self.assertIn('id="morvane_report"', page)
        self.assertIn("Morvane contamination", page)
        self.assertIn("The shaded band is the cohort's median", page)
        self.assertIn('src="data:image/png;base64,', page)
        # Shown as percent, coloured from 0 to the level's 2%; the flagged
        # samples, and only they, carry MultiQC's fail badge, S00001 too,
        # which reads below the level.
        self.assertIn('id="header_mqc-generalstats-morvane-morvane" class="mqc-generalstats-'
                      'morvane-morvane " data-dmax="2.0" data-dmin="0.0"', page)
        rows = genstats_rows(self, out)
        self.assertEqual(len(rows), 80)
        for name, text, _ in rows_of(self.table_text):
            self.assertIn('<span class="val">%.2f%%</span>' % in_percent(text), rows[name])
        flagged = [line.split("\t")[0] for line in self.expected_flagged().splitlines()[1:]]
        self.assertEqual(sorted(n for n, row in rows.items() if FAIL_BADGE in row), flagged)
        self.assertEqual(page.count(FAIL_BADGE), 4)


def run_multiqc(case, folder, out, column="morvane", config=()):
    """Runs Debian's multiqc over FOLDER (CONFIG: more --cl-config
    settings); returns a Morvane column of its General Statistics data,
    sample -> value: the contamination in percent as a Decimal, or the
    text of another COLUMN. Samples without a value are left out. Nothing
    with COLUMN None."""
    settings = []
    for setting in ("no_version_check: true",) + tuple(config):
        settings += ["--cl-config", setting]
    p = subprocess.run(["multiqc", "--no-ansi"] + settings + ["-o", out, folder],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    case.assertEqual(p.returncode, 0, p.stdout.decode())
    with open(os.path.join(out, "multiqc_data", "multiqc.log")) as f:
        log = f.read()
    case.assertNotIn("[WARNING", log)
    case.assertNotIn("[ERROR", log)
    if column is None:
        return None
    with open(os.path.join(out, "multiqc_data", "multiqc_general_stats.txt")) as f:
        rows = list(csv.reader(f, delimiter="\t"))
    columns = [i for i, name in enumerate(rows[0]) if name.endswith("-morvane-" + column)]
    case.assertEqual(len(columns), 1, rows[0])
    convert = decimal.Decimal if column == "morvane" else str
    return {r[0]: convert(r[columns[0]]) for r in rows[1:] if r[columns[0]] != ""}


def in_percent(text):
    """An estimate as the table printed it, in percent: 0.0147 -> 1.47."""
    return decimal.Decimal(text) * 100


FAIL_BADGE = '<span class="badge" style="background-color:#d9534f">'


def genstats_rows(case, out):
    """sample -> the cells of its row in the General Statistics table of
    the page MultiQC wrote into OUT."""
    with open(os.path.join(out, "multiqc_report.html"), encoding="utf-8") as f:
        page = f.read()
    table = page[page.index('<table id="general_stats_table"'):]
    table = table[:table.index("</table>")]
    rows = dict(re.findall(r'<tr><th class="rowheader" data-original-sn="([^"]*)">[^<]*</th>'
                           r'(.*?)</tr>', table))
    case.assertTrue(rows)
    return rows


class StatsColumns(TempDirCase):
    """The seven-column table of --stats (tests/report/stats-table.tsv, made
    by hand: tval is morvane / stderr rounded as the plugin prints it; the
    p-values and call rates are plausible numbers). Its eight samples with
    an estimate make Bonferroni's bound 0.05 / 8 = 0.00625, which A04, A08
    and A09 pass; nine samples are too few for trusted p-values."""

    SMALL = small_run_warning(STATS_TABLE, 9)

    # The finite estimates, sorted: -0.0015 -0.0008 0.0003 0.0007 0.0012
    # 0.0101 0.0350 0.0500; median (0.0007 + 0.0012) / 2 = 0.00095. Absolute
    # deviations sorted: 0.00025 0.00025 0.00065 0.00175 0.00245 0.00915
    # 0.03405 0.04905; MAD (0.00175 + 0.00245) / 2 = 0.0021, robust SD
    # 1.4826 x 0.0021 = 0.00311346. A04: 0.03405 / 0.00311346 = 10.94; A09:
    # 0.04905 / 0.00311346 = 15.75; A08: 0.00915 / 0.00311346 = 2.94.
    FLAGGED = (HEADER +
               "A04\t0.0350\t9115\tpval 1.1e-194 < 0.05/8 (Bonferroni); "
               "estimate >= 0.02; 10.9 robust SDs above the cohort\n"
               "A07\tnan\t2\tno estimate\n"
               "A09\t0.0500\t3\tpval 0 < 0.05/8 (Bonferroni); "
               "estimate >= 0.02; 15.8 robust SDs above the cohort\n")

    def test_flagged_list(self):
        status, out, err = run_report([STATS_TABLE])
        self.assertEqual((status, out, err), (0, self.FLAGGED, self.SMALL))

    def test_options_move_the_limits(self):
        cases = [
            # A08 stands 2.94 robust SDs above the median.
            (["--sd", "2.5"], "A08\t0.0101\t9390\tpval 4.6e-20 < 0.05/8 (Bonferroni); "
                              "2.9 robust SDs above the cohort\n"),
            (["--min-estimate", "0.01"], "A08\t0.0101\t9390\tpval 4.6e-20 < 0.05/8 "
                                         "(Bonferroni); estimate >= 0.01\n"),
        ]
        for options, a08 in cases:
            with self.subTest(options=options):
                status, out, err = run_report([STATS_TABLE] + options)
                self.assertEqual((status, err), (0, self.SMALL))
                lines = out.splitlines(keepends=True)
                self.assertIn(a08, lines)
                self.assertEqual(len(lines), 5)
        # Raising the level above both leaves the cohort rule alone.
        status, out, _ = run_report([STATS_TABLE, "--min-estimate", "0.2"])
        self.assertEqual(out, HEADER +
                         "A04\t0.0350\t9115\tpval 1.1e-194 < 0.05/8 (Bonferroni); "
                         "10.9 robust SDs above the cohort\n"
                         "A07\tnan\t2\tno estimate\n"
                         "A09\t0.0500\t3\tpval 0 < 0.05/8 (Bonferroni); "
                         "15.8 robust SDs above the cohort\n")

    def test_picture_with_error_bars(self):
        plain = self.write("plain.tsv", "".join(
            "\t".join(line.split("\t")[:3]) + "\n"
            for line in read_file(STATS_TABLE).splitlines()))
        inks = []
        for table in (plain, STATS_TABLE):
            png = self.path(os.path.basename(table) + ".png")
            status, _, err = run_report([table, "-o", png])
            self.assertEqual((status, err), (0, self.SMALL if table == STATS_TABLE else ""))
            pixels = self.assert_png(png)
            inks.append((pixels[:, :, :3] < 0.9).any(axis=2).sum())
        # The +-2 SE bars add ink to the same points.
        self.assertGreater(inks[1], inks[0])

    def test_mixed_with_a_plain_table(self):
        plain = self.write("plain.tsv", "sample_id\tmorvane\tNhom\nB01\t0.0009\t9000\n")
        status, out, err = run_report([plain, STATS_TABLE, "-o", self.path("mixed.png")])
        self.assertEqual((status, err), (0, self.SMALL))
        self.assert_png(self.path("mixed.png"))
        # B01 joins the cohort: nine finite estimates, median 0.0009; and
        # Bonferroni's bound, 0.05 / 9 for the samples that have a pval.
        values = [0.0009, 0.0012, -0.0008, 0.0003, 0.0350, -0.0015, 0.0007, 0.0101, 0.0500]
        a04 = robust_reason(0.0350, values)[1]
        a09 = robust_reason(0.0500, values)[1]
        self.assertEqual(out, HEADER +
                         "A04\t0.0350\t9115\tpval 1.1e-194 < 0.05/9 (Bonferroni); "
                         "estimate >= 0.02; %s\n"
                         "A07\tnan\t2\tno estimate\n"
                         "A09\t0.0500\t3\tpval 0 < 0.05/9 (Bonferroni); "
                         "estimate >= 0.02; %s\n" % (a04, a09))
        # A plain table's samples keep the estimate's rules: B01 at 0.0009
        # is flagged by the level alone, with no p-value to pass.
        status, out, _ = run_report([plain, STATS_TABLE, "--min-estimate", "0.0009"])
        self.assertIn("B01\t0.0009\t9000\testimate >= 0.0009\n", out.splitlines(keepends=True))

    def test_multiqc_leaves_out_samples_without_estimate(self):
        mqc = self.path("mqc")
        status, _, err = run_report([STATS_TABLE, "--multiqc", mqc])
        self.assertEqual((status, err), (0, self.SMALL))
        out = self.path("report")
        data = run_multiqc(self, mqc, out)
        expected = {name: in_percent(text) for name, text, _ in rows_of(read_file(STATS_TABLE))}
        del expected["A07"]
        self.assertEqual(data, expected)
        # A07, flagged for having no estimate, is badged all the same; the
        # p-values and call rates are there, hidden until asked for.
        rows = genstats_rows(self, out)
        self.assertEqual(sorted(n for n, row in rows.items() if FAIL_BADGE in row),
                         ["A04", "A07", "A09"])
        with open(STATS_TABLE) as f:
            table = list(csv.DictReader(f, delimiter="\t"))
        for column in ("pval", "callrate"):
            with self.subTest(column=column):
                values = run_multiqc(self, mqc, self.path(column), column=column)
                self.assertEqual({n: float(v) for n, v in values.items()},
                                 {r["sample_id"]: float(r[column]) for r in table
                                  if r[column] != "nan"})
                self.assertIn('class="mqc-generalstats-morvane-%s hidden"' % column,
                              read_file(os.path.join(out, "multiqc_report.html")))


class MultiQCTable(TempDirCase):
    """From 500 samples on, MultiQC 1.14 draws General Statistics as a plot
    whose scripts it fetches from the web; its max_table_rows keeps the
    table."""

    def test_many_samples(self):
        rows = ["S%03d\t%.4f\t100\n" % (k, (k % 13 - 6) / 10000) for k in range(600)]
        rows[0] = "S000\t0.0500\t100\n"
        table = self.write("t.tsv", "sample_id\tmorvane\tNhom\n" + "".join(rows))
        mqc = self.path("mqc")
        status, _, err = run_report([table, "--multiqc", mqc])
        self.assertEqual((status, err), (0, ""))
        # Without the setting: no table rows, the plot's note instead.
        run_multiqc(self, mqc, self.path("plot"), column=None)
        page = read_file(os.path.join(self.path("plot"), "multiqc_report.html"))
        self.assertNotIn('<th class="rowheader" data-original-sn="S000">', page)
        self.assertIn("Showing 600 samples", page)
        data = run_multiqc(self, mqc, self.path("table"), config=["max_table_rows: 100000"])
        self.assertEqual(len(data), 600)
        rows = genstats_rows(self, self.path("table"))
        self.assertEqual(len(rows), 600)
        self.assertEqual([n for n, row in rows.items() if FAIL_BADGE in row], ["S000"])


class FlaggingRules(TempDirCase):
    """Edges of the two rules on small tables."""

    def table(self, values):
        return self.write("t.tsv", "sample_id\tmorvane\tNhom\n" + "".join(
            "S%d\t%s\t100\n" % (i + 1, v) for i, v in enumerate(values)))

    def test_cases(self):
        no_spread = ("morvane-report: warning: the estimates have no spread (median absolute "
                     "deviation 0); only --min-estimate flags samples\n")
        cases = [
            # At the threshold counts: 0.0200 >= 0.02. Median 0.0010, MAD
            # 0.0010 (deviations 0.0010 0.0010 0 0.0010 0.0190), robust SD
            # 0.0014826: S5 is (0.0200 - 0.0010) / 0.0014826 = 12.8 SDs up.
            (["0.0000", "0.0020", "0.0010", "0.0000", "0.0200"], [],
             "S5\t0.0200\t100\testimate >= 0.02; 12.8 robust SDs above the cohort\n", ""),
            # Just below the threshold and within 5 SDs: nothing. Median
            # 0.0100, deviations 0.0050 0.0050 0 0.0050 0.0099, MAD 0.0050,
            # robust SD 0.007413: S5 is 0.0099 / 0.007413 = 1.3 SDs up.
            (["0.0050", "0.0150", "0.0100", "0.0050", "0.0199"], [], "", ""),
            # Far below the cohort is not flagged: only excess counts.
            (["0.0010", "0.0012", "0.0011", "0.0009", "-0.5000"], [], "", ""),
            # No spread: most estimates equal; the cohort rule is off.
            (["0.0010", "0.0010", "0.0010", "0.0150", "0.0300"], [],
             "S5\t0.0300\t100\testimate >= 0.02\n", no_spread),
            # One sample alone.
            (["0.0150"], [], "", no_spread),
            # inf is no estimate either.
            (["inf", "0.0010", "0.0020", "0.0030"], [], "S1\tinf\t100\tno estimate\n", ""),
        ]
        for values, options, flagged, warning in cases:
            with self.subTest(values=values):
                status, out, err = run_report([self.table(values)] + options)
                self.assertEqual((status, out, err), (0, HEADER + flagged, warning))


STATS_HEADER = "sample_id\tmorvane\tNhom\tstderr\ttval\tpval\tcallrate\n"


def stats_line(name, estimate, pval, nhom=9000):
    """A --stats line; stderr and tval are plausible, the script draws the
    one and ignores the other."""
    return "%s\t%s\t%d\t0.002\t1.000\t%s\t0.9990\n" % (name, estimate, nhom, pval)


def simulate(directory, args, name, plugin_args=()):
    """A cohort of simulate-array's in DIRECTORY, its truth table and the
    plugin's --stats table of it (PLUGIN_ARGS added): returns (table path,
    the truth table's rows by sample)."""
    bcf, truth, table = (os.path.join(directory, name + ext)
                         for ext in (".bcf", ".truth.tsv", ".tsv"))
    subprocess.run([SIMULATE, "--threads", "8", "--truth", truth, "-o", bcf] + args,
                   check=True, timeout=300)
    env = dict(os.environ, BCFTOOLS_PLUGINS=PLUGIN_DIR)
    subprocess.run([HOST, "+Morvane", "--stats", "--threads", "8", "-e", table] +
                   list(plugin_args) + [bcf], env=env, check=True, timeout=300)
    with open(truth) as f:
        rows = {r["sample"]: r for r in csv.DictReader(f, delimiter="\t")}
    return table, rows


def stats_rows(path):
    """sample -> (estimate text, Nhom text, pval text) of a --stats table."""
    with open(path) as f:
        lines = f.read().splitlines()[1:]
    return {f[0]: (f[1], f[2], f[5]) for f in (line.split("\t") for line in lines)}


def expected_list(rows, bound, rule, level=0.02, sd=5.0, with_pval=True):
    """The flagged list worked out here: every sample with an estimate at
    or above LEVEL, or more than SD robust SDs above the median; with
    WITH_PVAL only those whose pval is below BOUND, stated as RULE."""
    values = [float(v) for v, _, _ in rows.values() if math.isfinite(float(v))]
    median = statistics.median(values)
    rsd = 1.4826 * statistics.median([abs(v - median) for v in values])
    lines = []
    for name, (text, nhom, pval) in rows.items():
        value = float(text)
        if not math.isfinite(value):
            lines.append("%s\t%s\t%s\tno estimate\n" % (name, text, nhom))
            continue
        why = ["estimate >= %g" % level] if value >= level else []
        z = (value - median) / rsd
        if z > sd:
            why.append("%.1f robust SDs above the cohort" % z)
        if with_pval and why:
            if not float(pval) < bound:
                continue
            why.insert(0, "pval %s < %s" % (pval, rule))
        if why:
            lines.append("%s\t%s\t%s\t%s\n" % (name, text, nhom, "; ".join(why)))
    return HEADER + "".join(lines)


class MultipleTesting(TempDirCase):
    """With pval, a sample is flagged only when its p-value passes the
    cohort's multiple-testing rule as well as an estimate's rule."""

    # 40 samples with an estimate and one without. The p-values below 0.01,
    # sorted: C1 1e-10, C2 0.001, C3 0.002, C4 0.003. Bonferroni at 0.05:
    # below 0.05 / 40 = 0.00125, C1 and C2. Benjamini-Hochberg at 0.05: the
    # k-th smallest below 0.05 k / 40 (0.00125, 0.0025, 0.00375, 0.005, and
    # 0.00625 for the fifth, the first clean one at 0.1): k = 4, bound
    # 0.005, C1 to C4. C4 (0.0010) and the clean samples pass no estimate
    # rule; C5 (0.0220, p 0.2) and C6 (0.0600, pval nan: fewer than three
    # points) pass one but not the p-value.
    CONTAMINATED = [("C1", "0.0500", "1e-10"), ("C2", "0.0250", "0.001"),
                    ("C3", "0.0300", "0.002"), ("C4", "0.0010", "0.003"),
                    ("C5", "0.0220", "0.2"), ("C6", "0.0600", "nan")]

    def cohort(self):
        text = STATS_HEADER + "".join(stats_line(*row) for row in self.CONTAMINATED)
        # 34 clean samples, -0.0050 to 0.0049 by 0.0003, p-values 0.10 to 0.96.
        for k in range(34):
            text += stats_line("N%02d" % k, "%.4f" % (-0.005 + 0.0003 * k), "%.2f" % (0.1 + k / 40))
        text += "X1\tnan\t0\tnan\tnan\tnan\t0.0000\n"
        return self.write("cohort.tsv", text)

    def test_rules(self):
        table = self.cohort()
        values = [float(v) for _, v, _ in self.CONTAMINATED] + [-0.005 + 0.0003 * k
                                                                 for k in range(34)]
        sds = {name: robust_reason(float(v), values) for name, v, _ in self.CONTAMINATED}
        self.assertEqual([name for name, (z, _) in sds.items() if z > 5],
                         ["C1", "C2", "C3", "C5", "C6"])

        def line(name, rule):
            value = dict((n, v) for n, v, _ in self.CONTAMINATED)[name]
            pval = dict((n, p) for n, _, p in self.CONTAMINATED)[name]
            return "%s\t%s\t9000\tpval %s < %s; estimate >= 0.02; %s\n" % (
                name, value, pval, rule, sds[name][1])

        no_estimate = "X1\tnan\t0\tno estimate\n"
        cases = [
            ([], ["C1", "C2"], "0.05/40 (Bonferroni)"),
            (["--alpha", "0.1"], ["C1", "C2", "C3"], "0.1/40 (Bonferroni)"),
            (["--fdr", "0.05"], ["C1", "C2", "C3"], "0.05*4/40 (Benjamini-Hochberg)"),
            # At 0.01 the bounds are 0.00025 k: only C1 (k = 1) is below its own.
            (["--fdr", "0.01"], ["C1"], "0.01*1/40 (Benjamini-Hochberg)"),
        ]
        for options, names, rule in cases:
            with self.subTest(options=options):
                status, out, err = run_report([table] + options)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, HEADER + "".join(line(n, rule) for n in names) + no_estimate)
        # The same estimates without the --stats columns: today's rules.
        plain = self.write("plain.tsv", "".join(
            "\t".join(l.split("\t")[:3]) + "\n" for l in read_file(table).splitlines()))
        status, out, err = run_report([plain])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([l.split("\t")[0] for l in out.splitlines()],
                         ["sample_id", "C1", "C2", "C3", "C5", "C6", "X1"])

    def test_small_runs_and_options(self):
        # The warning counts each table (one run of the plugin) on its own.
        rows = [stats_line("S%02d" % k, "%.4f" % (k / 10000), "0.5") for k in range(59)]
        small = self.write("small.tsv", STATS_HEADER + "".join(rows[:29]))
        enough = self.write("enough.tsv", STATS_HEADER + "".join(rows[29:]))
        plain = self.write("plain.tsv", "sample_id\tmorvane\tNhom\nP1\t0.0010\t100\n"
                                        "P2\t0.0020\t100\nP3\t-0.0010\t100\n")
        unused = "morvane-report: warning: no table has pval: %s is not used\n"
        cases = [
            ([small], small_run_warning(small, 29)),
            ([enough], ""),
            ([small, enough, plain], small_run_warning(small, 29)),
            (["-"], small_run_warning("standard input", 29)),
            ([plain, "--alpha", "0.01"], unused % "--alpha"),
            ([plain, "--fdr", "0.1"], unused % "--fdr"),
        ]
        for args, warning in cases:
            with self.subTest(args=args):
                status, out, err = run_report(args, stdin=read_file(small).encode())
                self.assertEqual((status, out, err), (0, HEADER, warning))
        try_help = "\nTry 'morvane-report --help'.\n"
        for args, message in [
                (["--fdr", "0.1", "--alpha", "0.01"], "argument --alpha: not allowed with argument --fdr"),
                (["--alpha", "0"], "argument --alpha: not above 0 and at most 1: '0'"),
                (["--fdr", "1.5"], "argument --fdr: not above 0 and at most 1: '1.5'"),
                (["--fdr", "nan"], "argument --fdr: not a number: 'nan'")]:
            with self.subTest(args=args):
                status, out, err = run_report([plain] + args)
                self.assertEqual((status, out, err), (1, "", "morvane-report: " + message + try_help))
        bad = self.write("bad.tsv", STATS_HEADER + stats_line("S1", "0.0010", "-0.5"))
        status, out, err = run_report([bad])
        self.assertEqual((status, out, err), (1, "", "morvane-report: %s line 2: pval is not a "
                                                     "probability: '-0.5'\n" % bad))

    def test_simulated_cohort(self):
        # 20,000 samples by 2,000 markers, ten contaminated at 2% to 20%;
        # clean estimates spread about 0.006 there, so a few hundred clean
        # samples read above 0.02 and five robust SDs reach 0.03.
        fractions = [0.02, 0.03, 0.04, 0.05, 0.06, 0.08, 0.1, 0.12, 0.15, 0.2]
        table, truth = simulate(self.dir, ["-n", "20000", "-m", "2000", "-c", ",".join(
            "%d=%g" % kv for kv in enumerate(fractions))], "c20000")
        truth = {name: float(row["fraction"]) for name, row in truth.items()}
        rows = stats_rows(table)
        m = sum(1 for v, _, _ in rows.values() if math.isfinite(float(v)))
        self.assertEqual(m, 20000)
        flagged = {}
        # Bonferroni: below 0.05 / 20000 = 2.5e-06.
        bonferroni = expected_list(rows, 0.05 / m, "0.05/%d (Bonferroni)" % m)
        # Benjamini-Hochberg at 0.05, worked out here.
        pvals = sorted(float(p) for _, _, p in rows.values())
        k = max(r for r, p in enumerate(pvals, 1) if p < 0.05 * r / m)
        bh = expected_list(rows, 0.05 * k / m, "0.05*%d/%d (Benjamini-Hochberg)" % (k, m))
        plain = self.write("plain.tsv", "".join(
            "\t".join(l.split("\t")[:3]) + "\n" for l in read_file(table).splitlines()))
        old = expected_list(rows, None, None, with_pval=False)
        for label, args, expected in (("bonferroni", [table], bonferroni),
                                      ("bh", [table, "--fdr", "0.05"], bh),
                                      ("plain", [plain], old)):
            status, out, err = run_report(args)
            self.assertEqual((status, out, err), (0, expected, ""), label)
            flagged[label] = {line.split("\t")[0] for line in out.splitlines()[1:]}
        clean = {name for name, f in truth.items() if f == 0}
        at_least = lambda f: {name for name, t in truth.items() if t >= f}
        # No clean sample with either rule, where the estimate's rules alone
        # flag several; Benjamini-Hochberg finds every sample at 3% and more.
        # Bonferroni misses S00003 (4%): it reads 0.0265, pval 1.49e-05.
        self.assertEqual(flagged["bonferroni"] & clean, set())
        self.assertEqual(flagged["bh"], at_least(0.03))
        self.assertEqual(flagged["bonferroni"], at_least(0.03) - {"S00003"})
        self.assertGreater(len(flagged["plain"] & clean), 0)
        self.assertEqual(flagged["plain"] - clean, at_least(0.02))


def svg_texts(case, args):
    """The texts of the picture that the report draws from ARGS as an SVG
    whose text stays text (a matplotlibrc that says so)."""
    return svg_run(case, args)[1]


def svg_run(case, args):
    """The flagged list that the report prints from ARGS, and the texts of
    its picture as svg_texts gives them."""
    rc_dir = case.path("rc")
    os.makedirs(rc_dir, exist_ok=True)
    with open(os.path.join(rc_dir, "matplotlibrc"), "w") as f:
        f.write("svg.fonttype: none\n")
    svg = case.path("picture.svg")
    status, out, err = run_report(args + ["-o", svg], env={"MATPLOTLIBRC": rc_dir})
    case.assertEqual(status, 0, err)
    with open(svg, encoding="utf-8") as f:
        return out, [html.unescape(t) for t in re.findall(r"<text[^>]*>([^<]*)</text>", f.read())]


UNNAMED_NOTE = re.compile(r"(\d+) flagged samples? unnamed(?:: (.*?)(?: and (\d+) more)?)?"
                          r"( \(the list names them all\))?")


def unnamed_in_picture(case, texts):
    """The picture's note on the flagged samples it left without a label:
    the count it states, the names it shows and how many more it says
    there are (0 without "and N more")."""
    notes = [m for m in map(UNNAMED_NOTE.fullmatch, texts) if m]
    case.assertEqual(len(notes), 1, [t for t in texts if "unnamed" in t])
    count, names, more, _ = notes[0].groups()
    return int(count), names.split(", ") if names else [], int(more or 0)


class Picture(TempDirCase):
    """What the picture says: the rule, the band, which flagged samples are
    named and which are not, and where the error bars are drawn."""

    def test_rule_and_band(self):
        rows = [stats_line("S%03d" % k, "%.4f" % ((k % 21 - 10) / 10000), "0.5") for k in range(40)]
        rows[0] = stats_line("S000", "0.0500", "1e-12")
        table = self.write("t.tsv", STATS_HEADER + "".join(rows))
        plain = self.write("plain.tsv", "".join(
            "\t".join(l.split("\t")[:3]) + "\n" for l in read_file(table).splitlines()))
        rows[0] = stats_line("S000", "0.0500", "0.5")
        no_pass = self.write("no-pass.tsv", STATS_HEADER + "".join(rows))
        other = self.write("other.tsv", "sample_id\tmorvane\tNhom\nP1\t0.0010\t100\n")
        effect = "estimate >= 0.02 or more than 5 robust SDs above the median"
        cases = [
            ([table], 1, "flagged: pval < 0.05/40 (Bonferroni), and " + effect),
            ([table, "--fdr", "0.1"], 1,
             "flagged: pval < 0.1*1/40 (Benjamini-Hochberg), and " + effect),
            ([no_pass, "--fdr", "0.1"], 0,
             "flagged: pval < 0 (Benjamini-Hochberg at 0.1: no pval passes), and " + effect),
            ([plain, "--min-estimate", "0.03"], 1,
             "flagged: estimate >= 0.03 or more than 5 robust SDs above the median"),
            ([table, other], 1, "flagged: pval < 0.05/41 (Bonferroni), and " + effect +
             "; samples without pval by their estimate alone"),
        ]
        for args, n_flagged, rule in cases:
            with self.subTest(args=args):
                texts = svg_texts(self, args)
                self.assertIn("Morvane contamination estimates: %d samples, %d flagged"
                              % (40 + (other in args), n_flagged), texts)
                self.assertIn(rule, texts)
                # The band is the cohort's spread, not "the clean cohort".
                self.assertIn("median \u00b1 5 robust SD", texts)
                self.assertFalse([t for t in texts if "clean" in t], texts)
                self.assertEqual("S000" in texts, n_flagged == 1)

    def test_crowded_labels(self):
        # 40 flagged samples at one Nhom, 0.0500 to 0.0890: their labels
        # cannot all fit. The highest are named first; the others are listed
        # in the picture, highest first; none is lost.
        rows = ["F%02d\t%.4f\t100\n" % (k, 0.05 + k / 1000) for k in range(40)]
        rows += ["C%02d\t%.4f\t%d\n" % (k, (k % 9 - 4) / 10000, 90 + k) for k in range(60)]
        table = self.write("t.tsv", "sample_id\tmorvane\tNhom\n" + "".join(rows))
        texts = svg_texts(self, [table])
        flagged = ["F%02d" % k for k in range(39, -1, -1)]
        named = [t for t in texts if t in flagged]
        count, unnamed, more = unnamed_in_picture(self, texts)
        self.assertEqual((count, more), (40 - len(named), 0))
        self.assertEqual(sorted(named + unnamed), sorted(flagged))
        self.assertEqual(unnamed, [f for f in flagged if f in unnamed])
        self.assertIn("F39", named)
        self.assertLessEqual(len(named), 25)
        # A few flagged samples apart from each other are all named.
        status, out, _ = run_report([self.write("few.tsv", "sample_id\tmorvane\tNhom\n" +
                                                "".join(rows[:40:10] + rows[40:]))])
        self.assertEqual(len(out.splitlines()), 5)
        texts = svg_texts(self, [self.path("few.tsv")])
        self.assertEqual(sorted(t for t in texts if t.startswith("F")), ["F00", "F10", "F20", "F30"])
        self.assertFalse([t for t in texts if t.startswith("unnamed")])
        # The legend says the level in words, as a reader of the picture
        # knows it, not by the option that set it.
        self.assertIn("estimate at least 0.02", texts)
        self.assertFalse([t for t in texts if "--" in t])

    def test_many_flagged(self):
        # Thousands of flagged samples took minutes, every sample of a
        # large cohort flagged never ended. Every one stays in the list and
        # the MultiQC files; the picture names the highest that fit and
        # says how many it left unnamed, showing the first of them.
        import random
        for rows, n_flagged in ((2000, 400), (20000, 20000)):
            with self.subTest(rows=rows, flagged=n_flagged):
                rng = random.Random(rows)
                samples = []
                for k in range(rows):
                    value = (0.02 + 0.3 * rng.random() if k % (rows // n_flagged) == 0
                             else (k % 21 - 10) / 10000)
                    samples.append(("S%05d" % k, "%.4f" % value, rng.randint(500, 1000)))
                table = self.write("t%d.tsv" % rows, "sample_id\tmorvane\tNhom\n" + "".join(
                    "%s\t%s\t%d\n" % sample for sample in samples))
                flagged = [name for name, text, _ in samples if float(text) >= 0.02]
                self.assertEqual(len(flagged), n_flagged)
                flagged_set = set(flagged)
                mqc = self.path("mqc%d" % rows)
                out, texts = svg_run(self, [table, "--multiqc", mqc])
                self.assertEqual([line.split("\t")[0] for line in out.splitlines()[1:]], flagged)
                named = [t for t in texts if t in flagged_set]
                self.assertTrue(0 < len(named) <= 25, named)
                count, shown, more = unnamed_in_picture(self, texts)
                self.assertEqual(count, n_flagged - len(named))
                self.assertEqual(len(shown) + more, count)
                unnamed = flagged_set - set(named)
                highest_first = [name for name, text, _ in
                                 sorted(samples, key=lambda sample: -float(sample[1]))
                                 if name in unnamed]
                self.assertEqual(shown, highest_first[:len(shown)])
                self.assertGreater(len(shown), 0)
                flags = read_file(os.path.join(mqc, "morvane_flags_mqc.tsv")).splitlines()
                self.assertEqual([line.split("\t")[0] for line in flags
                                  if line.endswith("\tyes")], flagged)
                section = read_file(os.path.join(mqc, "morvane_mqc.html"))
                self.assertEqual(re.findall(r"<tr><td>([^<]*)</td>", section), flagged)

    def test_a_label_that_fits_is_named_after_many_that_do_not(self):
        # 300 flagged samples at one point, the highest: a few are named
        # around it, the others find every place taken. The lowest flagged
        # sample, alone at the other end, is still tried and named. Names
        # too long for the note leave it the count alone.
        for width in (4, 160):
            with self.subTest(name_width=width):
                crowd = ["C%0*d" % (width - 1, k) for k in range(300)]
                table = self.write("t%d.tsv" % width, "sample_id\tmorvane\tNhom\n" + "".join(
                    "%s\t0.3000\t1000\n" % name for name in crowd) + "LOW\t0.0500\t2000\n")
                out, texts = svg_run(self, [table])
                self.assertEqual(len(out.splitlines()), 302)
                self.assertIn("LOW", texts)
                named = [t for t in texts if t in crowd]
                # A label of 160 characters is wider than the plot.
                self.assertTrue(0 < len(named) < 25 if width == 4 else not named, named)
                count, shown, more = unnamed_in_picture(self, texts)
                self.assertEqual(count, 300 - len(named))
                if width == 4:
                    self.assertEqual(shown, [c for c in crowd if c not in named][:len(shown)])
                    self.assertEqual(len(shown) + more, count)
                else:
                    self.assertEqual((shown, more), ([], 0))
                    self.assertIn("%d flagged samples unnamed (the list names them all)" % count,
                                  texts)

    def test_error_bars_of_a_large_cohort(self):
        # Above 200 samples only the flagged samples' bars are drawn: the
        # clean samples' stderr does not change the picture. Up to 200 it
        # does.
        def table(n, clean_se):
            lines = [STATS_HEADER, "F1\t0.0500\t1000\t0.004\t12.500\t1e-30\t1.0000\n"]
            for k in range(n - 1):
                lines.append("C%03d\t%.4f\t%d\t%s\t0.100\t0.46\t1.0000\n"
                             % (k, (k % 11 - 5) / 1000, 900 + k % 200, clean_se))
            return self.write("t%d-%s.tsv" % (n, clean_se), "".join(lines))

        for n, same in ((201, True), (200, False)):
            with self.subTest(samples=n):
                pictures = []
                for clean_se in ("0.0005", "0.005"):
                    png = self.path("t%d-%s.png" % (n, clean_se))
                    status, _, err = run_report([table(n, clean_se), "-o", png])
                    self.assertEqual((status, err), (0, ""))
                    pictures.append(self.assert_png(png))
                self.assertEqual(bool((pictures[0] == pictures[1]).all()), same)

    def test_a_bar_not_drawn_keeps_its_point(self):
        # A negative stderr loses the sample its error bar, nothing more: a
        # flagged sample is still drawn and named, in a cohort whose every
        # sample has bars (up to 200) and in one where the flagged ones do.
        for n in (40, 250):
            with self.subTest(samples=n):
                rows = [STATS_HEADER, "F1\t0.0500\t1000\t-0.004\t-12.500\t1e-30\t1.0000\n"]
                rows += ["C%03d\t%.4f\t%d\t0.001\t0.100\t0.46\t1.0000\n"
                         % (k, (k % 11 - 5) / 1000, 900 + k % 200) for k in range(n - 1)]
                table = self.write("t%d.tsv" % n, "".join(rows))
                texts = svg_texts(self, [table])
                self.assertIn("F1", texts)
                self.assertFalse([t for t in texts if t.startswith("unnamed")], texts)


class Sources(TempDirCase):
    """--sources: the plugin's sources table beside the estimates; each
    flagged sample's source in the list and in MultiQC."""

    @classmethod
    def setUpClass(cls):
        # 200 samples by 5,000 markers: S00001 took 10% of S00006's DNA,
        # S00002 5% of a sample drawn at random, S00003 3% of someone
        # outside the cohort, S00004 20% of S00008.
        cls.cohort_dir = tempfile.mkdtemp(prefix="morvane-report-sources-")
        cls.sources = os.path.join(cls.cohort_dir, "sources.tsv")
        cls.table, cls.truth = simulate(cls.cohort_dir, ["-n", "200", "-m", "5000", "-c",
                                              "0=0.1@5,1=0.05@random,2=0.03,3=0.2@7"],
                                        "cohort", ["--sources", cls.sources])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.cohort_dir)

    def source_rows(self):
        with open(self.sources) as f:
            return {r["sample_id"]: r for r in csv.DictReader(f, delimiter="\t")}

    def with_sources(self, listing):
        """LISTING (the report's list without --sources) with the source
        columns from the plugin's table: '-' where it has no line."""
        sources = self.source_rows()
        lines = listing.splitlines()
        out = [lines[0] + "\tsource_id\tsource_fraction\timprovement"]
        for line in lines[1:]:
            row = sources.get(line.split("\t")[0])
            out.append(line + "\t" + ("\t".join((row["source_id"], row["source_fraction"],
                                                row["improvement"])) if row else "-\t-\t-"))
        return "\n".join(out) + "\n"

    def test_flagged_list(self):
        sources = self.source_rows()
        self.assertEqual(sorted(sources), ["S00001", "S00002", "S00003", "S00004"])
        # The plugin found the true sources, and none for the outsider's.
        for name in sources:
            self.assertEqual(sources[name]["source_id"], self.truth[name]["source"], name)
        plain = self.write("plain.tsv", "".join(
            "\t".join(l.split("\t")[:3]) + "\n" for l in read_file(self.table).splitlines()))
        # The contaminated four; and with a low level, clean samples too,
        # which the plugin did not score.
        for args in ([self.table], [plain, "--min-estimate", "0.005"]):
            with self.subTest(args=args):
                status, listing, err = run_report(args)
                self.assertEqual((status, err), (0, ""))
                status, out, err = run_report(args + ["--sources", self.sources])
                self.assertEqual((status, out, err), (0, self.with_sources(listing), ""))
        self.assertIn("\t-\t-\t-\n", out)
        self.assertIn("\t.\t.\t", out)
        # From standard input as well.
        with open(self.sources, "rb") as f:
            status, out, _ = run_report([self.table, "--sources", "-"], stdin=f.read())
        self.assertEqual(out.splitlines()[1].split("\t")[4], "S00006")

    def test_picture_labels(self):
        # Each flagged sample's label names its source, fraction and
        # improvement, or that none was found.
        labels = []
        for name, row in sorted(self.source_rows().items()):
            if row["source_id"] == ".":
                labels.append(name + " \u2190 none found")
            else:
                labels.append("%s \u2190 %s (%s, improvement %s)" % (
                    name, row["source_id"], row["source_fraction"], row["improvement"]))
        texts = svg_texts(self, [self.table, "--sources", self.sources])
        self.assertEqual(sorted(t for t in texts if t.startswith("S0000")), labels)
        self.assertIn("S00001 \u2190 S00006 (", labels[0])

    def test_multiqc_section(self):
        mqc = self.path("mqc")
        status, _, err = run_report([self.table, "--sources", self.sources, "--multiqc", mqc])
        self.assertEqual((status, err), (0, ""))
        report = self.path("report")
        run_multiqc(self, mqc, report)
        with open(os.path.join(report, "multiqc_report.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("<th>source</th><th>source fraction</th><th>improvement</th>", page)
        for name, row in self.source_rows().items():
            source = "none found" if row["source_id"] == "." else row["source_id"]
            fraction = "" if row["source_fraction"] == "." else row["source_fraction"]
            self.assertIn("<td>%s</td><td>%s</td><td>%s</td></tr>"
                          % (source, fraction, row["improvement"]), page)
        self.assertIn("whose genotypes explain the contamination", page)

    def test_bad_sources_tables(self):
        text = read_file(self.sources)
        head, first = text.splitlines(keepends=True)[:2]
        fields = first.rstrip("\n").split("\t")
        other = "\t".join([fields[0], "0.0001"] + fields[2:]) + "\n"
        not_sources = ("not a Morvane sources table (the first line is not 'sample_id<TAB>"
                       "morvane<TAB>source_id<TAB>source_fraction<TAB>improvement<TAB>second_id"
                       "<TAB>second_improvement', as the plugin's --sources writes)")
        cases = [
            ("estimates", read_file(self.table), "%s: " + not_sources),
            ("empty", "", "%s: empty file, not a sources table"),
            ("stranger", text + "X9\t0.0500\t.\t.\t-3.0\t.\t.\n",
             "%s line 6: sample X9 is in no estimates table"),
            ("other run", head + other, "%%s line 2: sample S00001 reads 0.0001 here and %s in "
             "%s: the tables come from different runs" % (fields[1], self.table)),
            ("twice", text + first, "sample S00001 appears twice in %s"),
            ("short", head + first[:first.rindex("\t")] + "\n",
             "%s line 2: 6 tab-separated columns, the header has 7"),
            ("text", head + "\t".join(fields[:3] + ["x"] + fields[4:]) + "\n",
             "%s line 2: source_fraction is not a number: 'x'"),
        ]
        for label, content, message in cases:
            with self.subTest(label):
                path = self.write("bad.tsv", content)
                status, out, err = run_report([self.table, "--sources", path])
                self.assertEqual((status, out, err),
                                 (1, "", "morvane-report: %s\n" % (message % path)))
        # A sources table where an estimates table belongs is refused as before.
        status, out, err = run_report([self.sources])
        self.assertEqual((status, out, err), (1, "", "morvane-report: %s: not a Morvane "
                         "estimates table (the first line is not 'sample_id<TAB>morvane<TAB>Nhom', "
                         "with or without the --stats columns)\n" % self.sources))


class SampleNames(TempDirCase):
    """Names are bytes in a VCF: the list keeps them, the picture and the
    MultiQC files (read as UTF-8) show what is not UTF-8 as U+FFFD."""

    def test_names_that_are_not_utf8(self):
        table = (b"sample_id\tmorvane\tNhom\n" b"S\xff1\t0.0500\t100\n"
                 b"S2\t0.0010\t100\nS3\t0.0020\t100\nS4\t0.0015\t100\nS5\t0.0012\t100\n"
                 b"\xe5\xbc\xa0\t0.0900\t100\n")
        path = self.path("names.tsv")
        with open(path, "wb") as f:
            f.write(table)
        values = [0.05, 0.001, 0.002, 0.0015, 0.0012, 0.09]
        high = [robust_reason(v, values)[1].encode() for v in (0.05, 0.09)]
        mqc = self.path("mqc")
        args = [path, "--multiqc", mqc]
        for fmt in ("png", "pdf", "svg"):
            args += ["-o", self.path("names." + fmt)]
            status, out, err = run_report(args, raw=True)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out, HEADER.encode() +
                             b"S\xff1\t0.0500\t100\testimate >= 0.02; " + high[0] + b"\n"
                             b"\xe5\xbc\xa0\t0.0900\t100\testimate >= 0.02; " + high[1] + b"\n")
            args = args[:-2]
        self.assert_png(self.path("names.png"))
        with open(os.path.join(mqc, "morvane_mqc.tsv"), encoding="utf-8") as f:
            rows = [line.split("\t")[0] for line in f if not line.startswith("#")]
        self.assertEqual(rows, ["sample_id", "S\ufffd1", "S2", "S3", "S4", "S5", "\u5f20"])
        with open(os.path.join(mqc, "morvane_mqc.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("<td>S\ufffd1</td>", page)
        self.assertIn("<td>\u5f20</td>", page)


    def test_names_that_are_markup(self):
        # MultiQC 1.14 puts General Statistics' sample names into its page as
        # they are: a sample named <script>alert(1)</script> was a script
        # there. The page that MultiQC writes shows every name as written.
        names = ["<script>alert(1)</script>", "<b>bold</b>", "a&b", '"q"', "S5", "S6"]
        values = ["0.0500", "0.0900", "0.0010", "0.0020", "0.0015", "0.0012"]
        path = self.write("markup.tsv", "sample_id\tmorvane\tNhom\n" + "".join(
            "%s\t%s\t100\n" % nv for nv in zip(names, values)))
        mqc = self.path("mqc")
        status, out, err = run_report([path, "--multiqc", mqc])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([line.split("\t")[0] for line in out.splitlines()],
                         ["sample_id", "<script>alert(1)</script>", "<b>bold</b>"])
        report = self.path("report")
        run_multiqc(self, mqc, report)
        with open(os.path.join(report, "multiqc_report.html"), encoding="utf-8") as f:
            page = f.read()
        escaped = {"<script>alert(1)</script>": "&lt;script&gt;alert(1)&lt;/script&gt;",
                   "<b>bold</b>": "&lt;b&gt;bold&lt;/b&gt;", "a&b": "a&amp;b",
                   '"q"': "&quot;q&quot;"}
        # MultiQC's own scripts hold no such text: every raw one is ours.
        for raw, text in escaped.items():
            with self.subTest(name=raw):
                self.assertNotIn(raw, page)
                # General Statistics' row head, and the section's list for
                # the two flagged samples.
                self.assertIn('<th class="rowheader" data-original-sn="%s">%s</th>'
                              % (text, text), page)
                if raw.startswith("<"):
                    self.assertIn("<td>%s</td>" % text, page)

    def test_names_with_dollar_signs(self):
        # matplotlib reads text between two "$" as mathtext: the label of a
        # sample named a$b$ showed "a" and an italic "b". An SVG with its
        # text kept as text (a matplotlibrc that says so) shows each label
        # as it is drawn.
        names = ["a$b$", "$x", "S3", "S4", "S5", "S6"]
        values = ["0.0500", "0.0900", "0.0010", "0.0020", "0.0015", "0.0012"]
        path = self.write("dollars.tsv", "sample_id\tmorvane\tNhom\n" + "".join(
            "%s\t%s\t100\n" % nv for nv in zip(names, values)))
        rc_dir = self.path("rc")
        os.mkdir(rc_dir)
        with open(os.path.join(rc_dir, "matplotlibrc"), "w") as f:
            f.write("svg.fonttype: none\n")
        svg = self.path("dollars.svg")
        status, out, err = run_report([path, "-o", svg], env={"MATPLOTLIBRC": rc_dir})
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([line.split("\t")[0] for line in out.splitlines()],
                         ["sample_id", "a$b$", "$x"])
        with open(svg, encoding="utf-8") as f:
            texts = re.findall(r"<text[^>]*>([^<]*)</text>", f.read())
        self.assertIn("a$b$", texts)
        self.assertIn("$x", texts)


    def test_name_starting_with_hash_in_multiqc(self):
        # MultiQC takes every line of a _mqc.tsv that starts with "#" as
        # settings: a sample named #S1 made it drop the whole column
        # ("Could not parse comment file header"). It is left out of
        # General Statistics with a warning; the list and the section keep it.
        path = self.write("hash.tsv", "sample_id\tmorvane\tNhom\n#S1\t0.0500\t100\n"
                          "S2\t0.0010\t100\nS3\t0.0020\t100\nS4\t0.0015\t100\n")
        mqc = self.path("mqc")
        status, out, err = run_report([path, "--multiqc", mqc])
        self.assertEqual(status, 0)
        self.assertEqual(err, "morvane-report: warning: sample #S1 is left out of General "
                              "Statistics: MultiQC reads a line starting with '#' as settings\n")
        values = [0.05, 0.001, 0.002, 0.0015]
        self.assertEqual(out, HEADER + "#S1\t0.0500\t100\testimate >= 0.02; %s\n"
                         % robust_reason(0.05, values)[1])
        self.assertEqual(run_multiqc(self, mqc, self.path("report")),
                         {"S2": decimal.Decimal("0.10"), "S3": decimal.Decimal("0.20"),
                          "S4": decimal.Decimal("0.15")})
        with open(os.path.join(mqc, "morvane_mqc.html"), encoding="utf-8") as f:
            self.assertIn("<td>#S1</td>", f.read())


class BadInput(TempDirCase):
    """Each failure: one line on standard error, status 1, no traceback."""

    def test_bad_tables(self):
        good = "sample_id\tmorvane\tNhom\nS1\t0.0010\t100\n"
        not_table = ("not a Morvane estimates table (the first line is not "
                     "'sample_id<TAB>morvane<TAB>Nhom', with or without the --stats columns)")
        cases = [
            ("empty", "", "%s: empty file, not an estimates table"),
            ("header only", "sample_id\tmorvane\tNhom\n", "%s: the table has no samples"),
            ("other header", "sample\tfraction\nS1\t0.02\n", "%s: " + not_table),
            ("spaces", "sample_id morvane Nhom\nS1 0.0010 100\n", "%s: " + not_table),
            ("short line", good + "S2\t0.0010\n",
             "%s line 3: 2 tab-separated columns, the header has 3"),
            ("blank line", good + "\nS2\t0.0010\t100\n",
             "%s line 3: 1 tab-separated column, the header has 3"),
            ("text estimate", good + "S2\tabc\t100\n", "%s line 3: morvane is not a number: 'abc'"),
            ("underscore", good + "S2\t1_0\t100\n", "%s line 3: morvane is not a number: '1_0'"),
            ("negative count", good + "S2\t0.0010\t-3\n", "%s line 3: Nhom is not a count: '-3'"),
            ("empty name", good + "\t0.0010\t100\n", "%s line 3: empty sample name"),
            ("stats text", "\t".join(("sample_id", "morvane", "Nhom", "stderr", "tval", "pval",
                                      "callrate")) + "\nS1\t0.0010\t100\t0.001\t1.000\tx\t0.9\n",
             "%s line 2: pval is not a number: 'x'"),
            ("twice", good + "S1\t0.0020\t100\n", "sample S1 appears twice in %s"),
        ]
        for label, text, message in cases:
            with self.subTest(label):
                path = self.write("bad.tsv", text)
                status, out, err = run_report([path])
                self.assertEqual((status, out, err),
                                 (1, "", "morvane-report: %s\n" % (message % path)))

    def test_bad_files(self):
        a = self.write("a.tsv", "sample_id\tmorvane\tNhom\nS1\t0.0010\t100\nS2\t0.0020\t100\n")
        b = self.write("b.tsv", "sample_id\tmorvane\tNhom\nS3\t0.0010\t100\nS2\t0.0030\t100\n")
        missing = self.path("missing.tsv")
        cases = [
            ([a, b], "sample S2 appears in both %s and %s" % (a, b)),
            ([EXAMPLE], "%s: not a Morvane estimates table (the first line is not "
                        "'sample_id<TAB>morvane<TAB>Nhom', with or without the --stats columns)"
             % EXAMPLE),
            ([missing], "cannot read %s: No such file or directory" % missing),
            ([self.dir], "cannot read %s: Is a directory" % self.dir),
            # Not written: a folder that is a file, a picture into a file,
            # a full device (a name ending in .png that leads to /dev/full).
            ([a, "--multiqc", a], "cannot write into %s: not a folder" % a),
            ([a, "-o", a + "/x.png"], "cannot write %s/x.png: Not a directory" % a),
            ([a, "-o", self.path("no/such/x.png")],
             "cannot write %s: No such file or directory" % self.path("no/such/x.png")),
        ]
        os.symlink("/dev/full", self.path("full.png"))
        cases.append(([a, "-o", self.path("full.png")],
                      "cannot write %s: No space left on device" % self.path("full.png")))
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_report(args)
                self.assertEqual((status, out, err), (1, "", "morvane-report: %s\n" % message))

    def test_values_that_cannot_be_drawn(self):
        # Listed as ever, left out of the picture with a warning that names
        # them; matplotlib's ticks failed on +-1e308, a float of a 400-digit
        # Nhom overflowed and a negative stderr made a negative error bar.
        clean = "S2\t0.0010\t100\nS3\t0.0020\t100\nS4\t0.0015\t100\n"
        stats_clean = ("S2\t0.0010\t100\t0.001\t1.000\t0.16\t1.0000\n"
                       "S3\t0.0020\t100\t0.001\t2.000\t0.02\t1.0000\n"
                       "S4\t0.0015\t100\t0.001\t1.500\t0.07\t1.0000\n")
        stats_header = "sample_id\tmorvane\tNhom\tstderr\ttval\tpval\tcallrate\n"
        digits = "9" * 400
        not_drawn = "morvane-report: warning: not drawn, their values do not fit a picture: "
        cases = [
            # Median 0.0015, deviations 0 0.0005 0.0005 1e308 1e308, MAD
            # 0.0005: S1 stands 1e308 / 0.0007413 robust SDs up, beyond any float.
            ("huge estimates", "sample_id\tmorvane\tNhom\nS1\t1e308\t100\nS0\t-1e308\t100\n"
             + clean, "S1\t1e308\t100\testimate >= 0.02; inf robust SDs above the cohort\n",
             not_drawn + "S1 (estimate 1e308), S0 (estimate -1e308)\n"),
            ("not a fraction", "sample_id\tmorvane\tNhom\nS1\t1.5000\t100\n" + clean,
             "S1\t1.5000\t100\testimate >= 0.02; %s\n"
             % robust_reason(1.5, [1.5, 0.001, 0.002, 0.0015])[1],
             not_drawn + "S1 (estimate 1.5000)\n"),
            ("400-digit Nhom", "sample_id\tmorvane\tNhom\nS1\t0.0500\t%s\n%s" % (digits, clean),
             "S1\t0.0500\t%s\testimate >= 0.02; %s\n"
             % (digits, robust_reason(0.05, [0.05, 0.001, 0.002, 0.0015])[1]),
             not_drawn + "S1 (Nhom of 400 digits)\n"),
            ("negative stderr", stats_header + "S1\t0.0500\t100\t-0.001\t-50.000\t1\t1.0000\n"
             + stats_clean, None, "%s" + "morvane-report: warning: drawn without error bars: "
             "S1 (stderr -0.001 is negative)\n"),
            # Bars of any length run to the plot's edges: no warning.
            ("huge stderr", stats_header + "S1\t0.0500\t100\t1e300\t0.000\t0.5\t1.0000\n"
             "S5\t0.0010\t100\tinf\t0.000\t0.5\t1.0000\n" + stats_clean, None, "%s"),
        ]
        for label, text, flagged, warning in cases:
            with self.subTest(label):
                table = self.write("t.tsv", text)
                # A few samples with pval: too few to trust, also said.
                small = small_run_warning(table, text.count("\n") - 1)
                warning = warning.replace("%s", small)
                for name in ("t.png", "t.pdf", "t.svg"):
                    status, out, err = run_report([table, "-o", self.path(name)])
                    self.assertEqual((status, err), (0, warning))
                    if flagged is not None:
                        self.assertEqual(out, HEADER + flagged)
                pixels = self.assert_png(self.path("t.png"))
                self.assertGreater(red_pixels(pixels), 0)
                # The list alone draws nothing and warns of nothing more.
                status, _, err = run_report([table])
                self.assertEqual((status, err), (0, small if text.startswith(stats_header)
                                                 else ""))

    def test_failed_writes_leave_nothing_behind(self):
        # A picture or MultiQC file is whole or not there: it is written
        # under another name and renamed into place when complete. A PDF on a
        # full disk had left its first 8 KB.
        a = self.write("a.tsv", "sample_id\tmorvane\tNhom\nS1\t0.0500\t100\nS2\t0.0010\t100\n"
                                "S3\t0.0020\t100\nS4\t0.0015\t100\n")
        old = self.write("old.pdf", "an older picture\n")
        mqc = self.path("mqc")
        os.mkdir(mqc)
        os.symlink("/dev/full", os.path.join(mqc, "morvane_mqc.html"))

        def small_files():
            # Files above 4 KB cannot be written (EFBIG), as on a full disk.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        cases = [
            ([a, "-o", old], small_files, "cannot write %s: File too large" % old),
            ([a, "-o", self.path("new.pdf")], small_files,
             "cannot write %s: File too large" % self.path("new.pdf")),
            # The MultiQC files go together: the table is not left without
            # its section.
            ([a, "--multiqc", mqc], None, "cannot write %s: No space left on device"
             % os.path.join(mqc, "morvane_mqc.html")),
        ]
        for args, limit, message in cases:
            with self.subTest(args=args):
                p = subprocess.run([REPORT] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=120, preexec_fn=limit)
                self.assertEqual((p.returncode, p.stdout, p.stderr.decode()),
                                 (1, b"", "morvane-report: %s\n" % message))
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.tsv", "mqc", "old.pdf"])
                self.assertEqual(os.listdir(mqc), ["morvane_mqc.html"])
                self.assertEqual(read_file(old), "an older picture\n")
        # Written in full, through a link to the file it names.
        os.symlink("old.pdf", self.path("link.pdf"))
        status, _, err = run_report([a, "-o", self.path("link.pdf")])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(os.path.islink(self.path("link.pdf")))
        with open(old, "rb") as f:
            self.assertTrue(f.read().startswith(b"%PDF-"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.tsv", "link.pdf", "mqc", "old.pdf"])

    def test_outputs_naming_an_input_table(self):
        text = "sample_id\tmorvane\tNhom\nS1\t0.0500\t100\nS2\t0.0010\t100\n"
        table = self.write("t.png", text)
        b = self.write("b.tsv", "sample_id\tmorvane\tNhom\nS3\t0.0010\t100\n")
        os.symlink("t.png", self.path("link.png"))
        mqc = self.path("mqc")
        os.mkdir(mqc)
        in_mqc = self.write("mqc/morvane_mqc.tsv", text)
        sources = self.write("sources.png", "sample_id\tmorvane\tsource_id\tsource_fraction\t"
                                            "improvement\tsecond_id\tsecond_improvement\n")
        cases = [
            ([b, table, "-o", table], "-o %s would overwrite the input table %s" % (table, table)),
            ([table, "-o", self.path("link.png")],
             "-o %s would overwrite the input table %s" % (self.path("link.png"), table)),
            (["-", b, "-o", table], "-o %s would overwrite the input table standard input"
             % table),
            ([in_mqc, "--multiqc", mqc],
             "--multiqc %s would overwrite the input table %s" % (mqc, in_mqc)),
            # A sources table is an input as well.
            ([b, "--sources", sources, "-o", sources],
             "-o %s would overwrite the input table %s" % (sources, sources)),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                with open(table) as stdin:
                    p = subprocess.run([REPORT] + args, stdin=stdin, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=120)
                self.assertEqual((p.returncode, p.stdout, p.stderr.decode()),
                                 (1, b"", "morvane-report: %s\n" % message))
                self.assertEqual((read_file(table), read_file(in_mqc)), (text, text))

    def test_full_standard_output(self):
        a = self.write("a.tsv", "sample_id\tmorvane\tNhom\nS1\t0.0010\t100\nS2\t0.0020\t100\n")
        with open("/dev/full", "wb") as full:
            status, _, err = run_report([a], stdout=full)
        self.assertEqual((status, err), (1, "morvane-report: cannot write to standard output: "
                                            "No space left on device\n"))

    def test_closed_standard_output(self):
        a = self.write("a.tsv", "sample_id\tmorvane\tNhom\nS1\t0.0010\t100\nS2\t0.0020\t100\n")
        p = subprocess.run([REPORT, a, "-o", self.path("a.png")], stdin=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=120,
                           preexec_fn=lambda: os.close(1))
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (1, "morvane-report: cannot write to standard output: it is closed\n"))
        # The picture came first and is there.
        self.assert_png(self.path("a.png"))

    def test_only_nan_estimates(self):
        # Still drawn and listed, with a note, but the run fails.
        path = self.write("nan.tsv", "sample_id\tmorvane\tNhom\nS1\tnan\t0\nS2\tnan\t0\n")
        png = self.path("nan.png")
        status, out, err = run_report([path, "-o", png, "--multiqc", self.path("mqc")])
        self.assertEqual(status, 1)
        self.assertEqual(out, HEADER + "S1\tnan\t0\tno estimate\nS2\tnan\t0\tno estimate\n")
        self.assertEqual(err, "morvane-report: no sample has an estimate "
                              "(every morvane value is nan)\n")
        pixels = self.assert_png(png)
        # The note is red text; no flagged points are drawn.
        self.assertGreater(red_pixels(pixels), 0)

    def test_usage(self):
        a = self.write("a.tsv", "sample_id\tmorvane\tNhom\nS1\t0.0010\t100\n")
        try_help = "Try 'morvane-report --help'.\n"
        cases = [
            ([], "the following arguments are required: TABLE"),
            ([a, "--min-estimate", "x"], "argument --min-estimate: not a number: 'x'"),
            ([a, "--min-estimate", "nan"], "argument --min-estimate: not a number: 'nan'"),
            # The plugin's --threshold is its frequency window; the report's
            # level has another name and no alias.
            ([a, "--threshold", "0.02"], "unrecognized arguments: --threshold 0.02"),
            ([a, "--sd", "0"], "argument --sd: not above 0: '0'"),
            ([a, "-o", "out.jpg"], "-o out.jpg: the picture's name must end in .png, .pdf or .svg"),
            (["-", "-"], "standard input ('-') can be read only once"),
            ([a, "--frobnicate"], "unrecognized arguments: --frobnicate"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_report(args)
                self.assertEqual((status, out, err),
                                 (1, "", "morvane-report: %s\n%s" % (message, try_help)))

    def test_help(self):
        status, out, err = run_report(["--help"])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("usage: morvane-report [-h] [-o FILE]"))
        for option in ("-o FILE, --output FILE", "--min-estimate FLOAT", "--sd FLOAT",
                       "--multiqc DIR", "1.4826", "'no estimate'", "Exit status"):
            self.assertIn(option, out)
        self.assertNotIn("--threshold", out)


if __name__ == "__main__":
    unittest.main()
