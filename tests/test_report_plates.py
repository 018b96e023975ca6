"""tools/morvane-report --sheet: the sample sheet's refusals, batch, plate
and well in the flagged list, the batch table and strip, the plate maps
read back from their JSON (and checked against the picture's pixels), the
bundled plate example, and the page's plate view in a real browser
(Debian's chromium through chromium-driver and python3-selenium, skipped,
saying so, without them).

Run by ctest with Debian's /usr/bin/python3, one test class per ctest test
(python3 test_report_plates.py CLASS); CMake passes the paths in the
environment.
"""

import csv
import json
import os
import shutil
import statistics
import subprocess
import sys
import unittest

import report_testlib

import matplotlib
matplotlib.use("Agg")
import matplotlib.colors
import matplotlib.image

SOURCE_DIR = os.environ["MORVANE_SOURCE_DIR"]
HOST = os.environ["MORVANE_HOST"]
PLUGIN_DIR = os.environ["MORVANE_PLUGIN_DIR"]
SIMULATE = os.environ.get("MORVANE_SIMULATE", "")
REPORT = os.path.join(SOURCE_DIR, "tools", "morvane-report")
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
# ctest's code for a skipped test.
SKIPPED = 77

HEADER = "sample_id\tmorvane\tNhom\treason"
SOURCES_HEADER = ("sample_id\tmorvane\tsource_id\tsource_fraction\timprovement\tsecond_id\t"
                  "second_improvement\n")
# The ends of the maps' colour scale (matplotlib's YlOrRd), the colour of a
# well without an estimate, and the picture's size at 100 dots per inch.
LOWEST = "#ffffcc"
HIGHEST = "#800026"
NO_ESTIMATE = "#9e9e9e"
MAP_SHAPE = (650, 1200)


def run_report(args, stdin=b""):
    p = subprocess.run([REPORT] + args, input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=300)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def run_plugin(args):
    env = dict(os.environ, BCFTOOLS_PLUGINS=PLUGIN_DIR)
    p = subprocess.run([HOST, "+Morvane"] + args, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=300, check=True)
    return p.stdout.decode()


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def truth_table(path):
    """simulate-array's truth table: sample -> its row."""
    with open(path, encoding="utf-8") as f:
        return {r["sample"]: r for r in csv.DictReader(f, delimiter="\t")}


def wells_by_name(plate_map):
    return {w["well"]: w for w in plate_map["wells"]}


def arrows_of(plate_map):
    return sorted((a["from"], a["to"], a["source"], a["sample"]) for a in plate_map["arrows"])


class TempDirCase(report_testlib.TempDirCase):
    PREFIX = "morvane-plates-"

    def assert_pixels_match(self, plate_map, png):
        """Each occupied well of the map's JSON is drawn in its colour: the
        picture's pixel at the well's centre (a flagged well may carry its
        estimate written across the centre: a little beside it)."""
        pixels = matplotlib.image.imread(png)
        self.assertEqual(pixels.shape[:2], MAP_SHAPE)
        for w in plate_map["wells"]:
            x, y = w["pixel"]
            dy = 0 if not w["flagged"] else 9 if plate_map["rows"] == 8 else 0
            rgb = pixels[int(round(y + dy)), int(round(x)), :3]
            want = matplotlib.colors.to_rgb(w["colour"])
            self.assertTrue(all(abs(a - b) < 0.02 for a, b in zip(rgb, want)),
                            "%s: %s drawn, %s listed" % (w["well"], rgb, w["colour"]))


# A cohort of ten samples worked by hand: on plate P1 (batch B1) S1..S6, on
# P2 (batch B1) S7..S9, on P3 (batch B2) S10. The level is 0.02 and --sd is
# set so high that only the level flags: S2 (0.1), S3 (nan), S5 (0.05), S8
# (0.03) and S10 (0.04).
ESTIMATES = ("sample_id\tmorvane\tNhom\n"
             "S1\t0.0000\t900\nS2\t0.1000\t900\nS3\tnan\t0\nS4\t-0.0100\t900\n"
             "S5\t0.0500\t900\nS6\t0.0050\t900\nS7\t0.0010\t900\nS8\t0.0300\t900\n"
             "S9\t0.0020\t900\nS10\t0.0400\t900\n")
# Wells as a sheet may write them, A1 or A01; a comment column the report
# ignores; columns in an order of the lab's.
SHEET = ("plate\twell\tsample_id\tcomment\tbatch\n"
         "P1\tA1\tS1\tx\tB1\nP1\tB01\tS2\t\tB1\nP1\tC1\tS3\t\tB1\nP1\tA2\tS4\t\tB1\n"
         "P1\tD04\tS5\t\tB1\nP1\tH12\tS6\t\tB1\nP2\tA1\tS7\t\tB1\nP2\tB1\tS8\t\tB1\n"
         "P2\tC1\tS9\t\tB1\nP3\tA1\tS10\t\tB2\n")
# S2 from S1 in the well above it (1 well away), S5 from S4 (D4 to A2: 3
# rows and 2 columns, so 3), S8 from S1 on plate P1 of the same batch, S10
# from S9 on plate P2 of another batch; S3 not scored (no line), none found
# for nobody.
SOURCES = (SOURCES_HEADER +
           "S2\t0.1000\tS1\t0.0950\t120.5\tS6\t-3.0\n"
           "S5\t0.0500\tS4\t0.0480\t60.2\tS6\t-2.0\n"
           "S8\t0.0300\tS1\t0.0310\t30.1\tS6\t-1.0\n"
           "S10\t0.0400\tS9\t0.0390\t40.0\tS6\t-1.0\n")


class SheetRefusals(TempDirCase):
    """A sheet the report cannot use: one line naming the sample or the
    line, status 1, and nothing written."""

    def test_refusals(self):
        table = self.write("est.tsv", ESTIMATES)
        good = SHEET.splitlines(keepends=True)
        head, body = good[0], "".join(good[1:])
        plain = "sample_id\tbatch\n" + "".join("S%d\tB1\n" % k for k in range(1, 11))
        cases = [
            ("empty", "", [], "%s: empty file, not a sample sheet"),
            ("no sample_id", "name\tbatch\nS1\tB1\n", [],
             "%s: not a sample sheet: the header line names no sample_id column (tab-separated: "
             "sample_id, batch, and optionally plate and well)"),
            ("no batch", "sample_id\tplate\twell\nS1\tP1\tA1\n", [],
             "%s: not a sample sheet: the header line names no batch column (tab-separated: "
             "sample_id, batch, and optionally plate and well)"),
            ("spaces", "sample_id batch\nS1 B1\n", [],
             "%s: not a sample sheet: the header line names no sample_id column (tab-separated: "
             "sample_id, batch, and optionally plate and well)"),
            ("named twice", "sample_id\tbatch\tbatch\nS1\tB1\tB2\n", [],
             "%s: the header names the column batch 2 times"),
            ("well without plate", "sample_id\tbatch\twell\nS1\tB1\tA1\n", [],
             "%s: the sheet has a well column but no plate column"),
            ("too few fields", head + body + "P9\tA1\tS99\tx\n", [],
             "%s line 12: 4 tab-separated fields, the header has 5"),
            ("blank line", head + "\n" + body, [],
             "%s line 2: 1 tab-separated field, the header has 5"),
            ("listed twice", head + body + "P3\tB1\tS2\t\tB2\n", [],
             "%s line 12: sample S2 is listed twice (first on line 3)"),
            ("empty batch", head + body.replace("\tB1\nP1\tH12", "\t\nP1\tH12"), [],
             "%s line 6: sample S5 has an empty batch"),
            ("empty plate", head + body.replace("P3\tA1", "\tA1"), [],
             "%s line 11: sample S10 has an empty plate"),
            ("no column", head + body.replace("D04", "D"), [],
             "%s line 6: sample S5: well 'D' is not a well (a row letter and a column number, "
             "A1 or A01)"),
            ("column 0", head + body.replace("D04", "D0"), [],
             "%s line 6: sample S5: well 'D0' is not a well (a row letter and a column number, "
             "A1 or A01)"),
            ("three digits", head + body.replace("D04", "D004"), [],
             "%s line 6: sample S5: well 'D004' is not a well (a row letter and a column number, "
             "A1 or A01)"),
            ("lower case", head + body.replace("D04", "d4"), [],
             "%s line 6: sample S5: well 'd4' is not a well (a row letter and a column number, "
             "A1 or A01)"),
            ("row I on 96", head + body.replace("D04", "I4"), [],
             "%s line 6: sample S5: well 'I4' is not on a 96-well plate (A1 to H12)"),
            ("column 13 on 96", head + body.replace("D04", "A13"), [],
             "%s line 6: sample S5: well 'A13' is not on a 96-well plate (A1 to H12)"),
            ("row Q on 384", head + body.replace("D04", "Q1"), ["--plate-size", "384"],
             "%s line 6: sample S5: well 'Q1' is not on a 384-well plate (A1 to P24)"),
            ("column 25 on 384", head + body.replace("D04", "P25"), ["--plate-size", "384"],
             "%s line 6: sample S5: well 'P25' is not on a 384-well plate (A1 to P24)"),
            # A1 and A01 are one well.
            ("one well twice", head + body.replace("D04", "A01"), [],
             "%s line 6: samples S1 and S5 are both in well A01 of plate P1"),
            ("absent", head + body.replace("P1\tH12\tS6\t\tB1\n", ""), [],
             "sample S6 is not in the sample sheet %s"),
            ("several absent", plain.replace("S3\tB1\n", "").replace("S7\tB1\n", ""), [],
             "sample S3 (and 1 more) is not in the sample sheet %s"),
        ]
        for label, text, extra, message in cases:
            with self.subTest(label):
                sheet = self.write("sheet.tsv", text)
                status, out, err = run_report([table, "--sheet", sheet, "-o", self.path("r.png")]
                                              + extra)
                self.assertEqual((status, out, err),
                                 (1, "", "morvane-report: %s\n" % (message % sheet)))
                self.assertEqual(sorted(os.listdir(self.dir)), ["est.tsv", "sheet.tsv"])

    def test_files_and_usage(self):
        table = self.write("est.tsv", ESTIMATES)
        sheet = self.write("sheet.tsv", SHEET)
        missing = self.path("missing.tsv")
        usage = "\nTry 'morvane-report --help'.\n"
        cases = [
            (["--sheet", missing], "cannot read %s: No such file or directory\n" % missing),
            (["--sheet", self.dir], "cannot read %s: Is a directory\n" % self.dir),
            (["--plate-size", "384"], "--plate-size needs --sheet" + usage),
            (["--sheet", sheet, "--plate-size", "100"],
             "argument --plate-size: invalid choice: 100 (choose from 96, 384)" + usage),
            (["--sheet", "-", "--sources", "-"], "standard input ('-') can be read only once" + usage),
            # A picture beside -o that would land on the sheet or a table.
            (["--sheet", sheet, "-o", self.path("sheet.png")],
             "-o %s would overwrite the sample sheet %s\n" % (self.path("sheet.png"), sheet)),
            (["--sheet", sheet, "-o", self.path("est.png")],
             "-o %s would overwrite the input table %s\n" % (self.path("est.png"), table)),
            (["--sheet", sheet, "--html", sheet],
             "--html %s would overwrite the sample sheet %s\n" % (sheet, sheet)),
        ]
        os.rename(sheet, self.path("sheet.batches.json"))
        os.symlink(self.path("sheet.batches.json"), sheet)
        os.symlink(table, self.path("est.plate-P1.json"))
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_report([table, "--min-estimate", "0.02", "--sd", "1000"]
                                              + args)
                self.assertEqual((status, out, err), (1, "", "morvane-report: " + message))
        self.assertEqual(read_text(table), ESTIMATES)
        self.assertEqual(read_text(sheet), SHEET)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class FlaggedList(TempDirCase):
    """With --sheet the list gains batch, plate and well, and with sources
    the well distance to a source on the same plate; the sheet may come
    from standard input, rows of other samples are ignored."""

    def test_columns(self):
        table = self.write("est.tsv", ESTIMATES)
        sources = self.write("src.tsv", SOURCES)
        # Rows of samples the tables do not hold, however they look, and
        # a Windows line end.
        sheet = self.write("sheet.tsv", SHEET.replace("S3\t\tB1\n", "S3\t\tB1\r\n") +
                   "P1\tZZ9\tS77\t\t\nP1\tA1\tS78\t\tB9\n")
        base = ["--sd", "1000"]
        reasons = {"S2": "estimate >= 0.02", "S3": "no estimate", "S5": "estimate >= 0.02",
                   "S8": "estimate >= 0.02", "S10": "estimate >= 0.02"}
        plain = [HEADER + "\tbatch\tplate\twell",
                 "S2\t0.1000\t900\t%s\tB1\tP1\tB01" % reasons["S2"],
                 "S3\tnan\t0\t%s\tB1\tP1\tC1" % reasons["S3"],
                 "S5\t0.0500\t900\t%s\tB1\tP1\tD04" % reasons["S5"],
                 "S8\t0.0300\t900\t%s\tB1\tP2\tB1" % reasons["S8"],
                 "S10\t0.0400\t900\t%s\tB2\tP3\tA1" % reasons["S10"]]
        status, out, err = run_report([table, "--sheet", sheet] + base)
        self.assertEqual((status, out, err), (0, "\n".join(plain) + "\n", ""))
        # The sheet from standard input, and with the byte-order mark that
        # spreadsheets write before the header.
        with open(sheet, "rb") as f:
            text = f.read()
        status, out, err = run_report([table, "--sheet", "-"] + base, stdin=text)
        self.assertEqual((status, out, err), (0, "\n".join(plain) + "\n", ""))
        status, out, err = run_report([table, "--sheet", "-"] + base, stdin=b"\xef\xbb\xbf" + text)
        self.assertEqual((status, out, err), (0, "\n".join(plain) + "\n", ""))
        # With sources: S2 one well from S1, S5 three from S4, S8's and
        # S10's on other plates, S3 not scored.
        with_sources = [HEADER + "\tsource_id\tsource_fraction\timprovement\tbatch\tplate\twell"
                        "\twell_distance",
                        "S2\t0.1000\t900\t%s\tS1\t0.0950\t120.5\tB1\tP1\tB01\t1" % reasons["S2"],
                        "S3\tnan\t0\t%s\t-\t-\t-\tB1\tP1\tC1\t." % reasons["S3"],
                        "S5\t0.0500\t900\t%s\tS4\t0.0480\t60.2\tB1\tP1\tD04\t3" % reasons["S5"],
                        "S8\t0.0300\t900\t%s\tS1\t0.0310\t30.1\tB1\tP2\tB1\t." % reasons["S8"],
                        "S10\t0.0400\t900\t%s\tS9\t0.0390\t40.0\tB2\tP3\tA1\t." % reasons["S10"]]
        status, out, err = run_report([table, "--sheet", sheet, "--sources", sources] + base)
        self.assertEqual((status, out, err), (0, "\n".join(with_sources) + "\n", ""))
        # A sheet of batches alone: '.' for plate and well.
        batches = self.write("batches.tsv", "sample_id\tbatch\n" +
                             "".join("S%d\tB%d\n" % (k, 1 + (k > 9)) for k in range(1, 11)))
        status, out, err = run_report([table, "--sheet", batches, "--sources", sources] + base)
        self.assertEqual(out.splitlines()[1], "S2\t0.1000\t900\t%s\tS1\t0.0950\t120.5\tB1\t.\t."
                         "\t." % reasons["S2"])
        self.assertEqual((status, err), (0, ""))
        # Without --sheet the list is as it was.
        status, out, _ = run_report([table, "--sources", sources] + base)
        self.assertEqual(out.splitlines()[0], HEADER + "\tsource_id\tsource_fraction\timprovement")

    def test_well_distance(self):
        # The larger of the row and column distances: diagonal neighbours
        # are 1; across a 384-well plate's corners 23.
        cases = [("A1", "B2", "1"), ("A1", "A2", "1"), ("C3", "B2", "1"), ("A1", "C2", "2"),
                 ("H12", "A1", "11"), ("P24", "A1", "23"), ("B05", "B5", None)]
        table = self.write("est.tsv", "sample_id\tmorvane\tNhom\nX\t0.0500\t900\nY\t0.0010\t900\n")
        sources = self.write("src.tsv", SOURCES_HEADER + "X\t0.0500\tY\t0.0490\t50.0\t.\t.\n")
        for x_well, y_well, distance in cases:
            with self.subTest(x=x_well, y=y_well):
                sheet = self.write("sheet.tsv", "sample_id\tbatch\tplate\twell\nX\tB\tP\t%s\n"
                                   "Y\tB\tP\t%s\n" % (x_well, y_well))
                status, out, err = run_report([table, "--sheet", sheet, "--sources", sources,
                                               "--plate-size", "384", "--sd", "1000"])
                if distance is None:
                    self.assertEqual((status, out), (1, ""))
                    self.assertEqual(err, "morvane-report: %s line 3: samples X and Y are both in "
                                     "well B5 of plate P\n" % sheet)
                    continue
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out.splitlines()[1].split("\t")[-1], distance)


class Batches(TempDirCase):
    """Per batch: samples, median and robust SD of the estimates, flagged
    count; in the JSON beside the strip, MultiQC and the page."""

    def test_batch_table(self):
        # Batch B1 holds S1..S9, B2 S10; worked out with the statistics
        # module over the estimates that are numbers.
        table = self.write("est.tsv", ESTIMATES)
        sheet = self.write("sheet.tsv", SHEET)
        mqc = self.path("mqc")
        status, _, err = run_report([table, "--sheet", sheet, "--sd", "1000", "-o",
                                     self.path("r.png"), "--multiqc", mqc])
        self.assertEqual((status, err), (0, ""))
        b1 = [0.0, 0.1, -0.01, 0.05, 0.005, 0.001, 0.03, 0.002]
        median = statistics.median(b1)
        rsd = 1.4826 * statistics.median([abs(v - median) for v in b1])
        data = read_json(self.path("r.batches.json"))
        self.assertEqual(data["columns"], ["batch", "samples", "median", "robust_sd", "flagged"])
        self.assertEqual([b["batch"] for b in data["batches"]], ["B1", "B2"])
        self.assertEqual([(b["samples"], b["flagged"]) for b in data["batches"]], [(9, 4), (1, 1)])
        self.assertAlmostEqual(data["batches"][0]["median"], median, places=12)
        self.assertAlmostEqual(data["batches"][0]["robust_sd"], rsd, places=12)
        self.assertEqual((data["batches"][1]["median"], data["batches"][1]["robust_sd"]),
                         (0.04, 0.0))
        pixels = matplotlib.image.imread(self.path("r.batches.png"))
        self.assertEqual(pixels.shape[:2], (500, 1200))
        section = read_text(os.path.join(mqc, "morvane_plates_mqc.html"))
        self.assertIn("section_name: 'Morvane batches and plates'", section)
        self.assertIn("<tr><td>B1</td><td>9</td><td>%.4f</td><td>%.4f</td><td>4</td></tr>"
                      % (median, rsd), section)
        self.assertIn("<tr><td>B2</td><td>1</td><td>0.0400</td><td>0.0000</td><td>1</td></tr>",
                      section)
        # The strip and the maps of P1, P2 and P3.
        self.assertEqual(section.count('src="data:image/png;base64,'), 4)
        self.assertEqual(sorted(os.listdir(mqc)), ["morvane_flags_mqc.tsv", "morvane_mqc.html",
                                                   "morvane_mqc.tsv", "morvane_plates_mqc.html"])
        # Debian's multiqc shows the section.
        if shutil.which("multiqc") is None:
            return
        subprocess.run(["multiqc", "--no-ansi", "--cl-config", "no_version_check: true", "-o",
                        self.path("report"), mqc], check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        page = read_text(os.path.join(self.path("report"), "multiqc_report.html"))
        self.assertIn('id="morvane_plates"', page)
        self.assertIn("Morvane batches and plates", page)

    def test_a_run_without_the_sheet_drops_the_plates_section(self):
        # Into a MultiQC folder an earlier --sheet run wrote: MultiQC would
        # go on showing the old plates.
        table = self.write("est.tsv", ESTIMATES)
        sheet = self.write("sheet.tsv", SHEET)
        mqc = self.path("mqc")
        for args in (["--sheet", sheet], []):
            status, _, err = run_report([table, "--sd", "1000", "--multiqc", mqc] + args)
            self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(os.listdir(mqc)), ["morvane_flags_mqc.tsv", "morvane_mqc.html",
                                                   "morvane_mqc.tsv"])

    def test_many_batches(self):
        # 60 batches: every second is named below the strip, which stays
        # the cohort picture's size.
        rows = "".join("S%d\t%.4f\t900\n" % (k, 0.001 * (k % 7)) for k in range(600))
        table = self.write("est.tsv", "sample_id\tmorvane\tNhom\n" + rows)
        sheet = self.write("sheet.tsv", "sample_id\tbatch\n" +
                           "".join("S%d\tbatch-%02d\n" % (k, k // 10) for k in range(600)))
        status, out, err = run_report([table, "--sheet", sheet, "-o", self.path("r.png")])
        self.assertEqual((status, err), (0, ""))
        data = read_json(self.path("r.batches.json"))
        self.assertEqual(len(data["batches"]), 60)
        self.assertEqual(matplotlib.image.imread(self.path("r.batches.png")).shape[:2],
                         (500, 1200))
        # No well in the sheet: no map.
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("r.")),
                         ["r.batches.json", "r.batches.png", "r.png"])


class PlateMaps(TempDirCase):
    """The maps of the plates with a flagged well, read back from their
    JSON and the picture."""

    def hand_maps(self, extra=()):
        table = self.write("est.tsv", ESTIMATES)
        sheet = self.write("sheet.tsv", SHEET)
        sources = self.write("src.tsv", SOURCES)
        status, _, err = run_report([table, "--sheet", sheet, "--sources", sources, "--sd", "1000",
                                     "-o", self.path("r.png")] + list(extra))
        self.assertEqual((status, err), (0, ""))

    def test_hand_worked_maps(self):
        self.hand_maps()
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("r.")),
                         ["r.batches.json", "r.batches.png", "r.plate-P1.json", "r.plate-P1.png",
                          "r.plate-P2.json", "r.plate-P2.png", "r.plate-P3.json", "r.plate-P3.png",
                          "r.png"])
        p1 = read_json(self.path("r.plate-P1.json"))
        self.assertEqual((p1["plate"], p1["batches"], p1["rows"], p1["columns"], p1["picture"]),
                         ("P1", ["B1"], 8, 12, "r.plate-P1.png"))
        # One scale for every map: 0 to the highest estimate mapped, 0.1.
        self.assertEqual(p1["scale"], {"low": 0.0, "high": 0.1, "colormap": "YlOrRd"})
        wells = wells_by_name(p1)
        self.assertEqual(sorted(wells), ["A1", "A2", "B01", "C1", "D04", "H12"])
        self.assertEqual({k: (w["row"], w["column"]) for k, w in wells.items()},
                         {"A1": (0, 0), "B01": (1, 0), "C1": (2, 0), "A2": (0, 1), "D04": (3, 3),
                          "H12": (7, 11)})
        self.assertEqual(sorted(k for k, w in wells.items() if w["flagged"]), ["B01", "C1", "D04"])
        # The top of the scale, its bottom (0, and -0.01 below it), no
        # estimate, halfway.
        half = matplotlib.colors.to_hex(matplotlib.colormaps["YlOrRd"](0.5))
        self.assertEqual({k: wells[k]["colour"] for k in ("B01", "A1", "A2", "C1", "D04")},
                         {"B01": HIGHEST, "A1": LOWEST, "A2": LOWEST, "C1": NO_ESTIMATE,
                          "D04": half})
        self.assertEqual((wells["C1"]["estimate"], wells["C1"]["text"]), (None, "nan"))
        self.assertEqual(arrows_of(p1), [("A1", "B01", "S1", "S2"), ("A2", "D04", "S4", "S5")])
        self.assertEqual(wells["C1"]["source"], "not scored for a source")
        self.assertEqual(wells["B01"]["source"], "source S1 in A1")
        self.assertNotIn("source", wells["A1"])
        self.assert_pixels_match(p1, self.path("r.plate-P1.png"))
        # Sources on other plates: named in the label, no arrow.
        p2, p3 = (read_json(self.path("r.plate-%s.json" % p)) for p in ("P2", "P3"))
        self.assertEqual((arrows_of(p2), arrows_of(p3)), ([], []))
        self.assertEqual(wells_by_name(p2)["B1"]["source"], "source S1 on plate P1 A1 of the batch")
        self.assertEqual(wells_by_name(p3)["A1"]["source"], "source S9 on plate P2 C1, batch B1")
        self.assertEqual(wells_by_name(p3)["A1"]["colour"],
                         matplotlib.colors.to_hex(matplotlib.colormaps["YlOrRd"](0.4)))

    def test_formats_and_repeatable(self):
        for ext, magic in ((".png", b"\x89PNG"), (".pdf", b"%PDF-"), (".svg", b"<?xml")):
            with self.subTest(ext=ext):
                copies = []
                for k in range(2):
                    self.hand_maps(["-o", self.path("r%s" % ext)])
                    with open(self.path("r.plate-P1%s" % ext), "rb") as f:
                        copies.append(f.read())
                self.assertTrue(copies[0].startswith(magic))
                self.assertEqual(copies[0], copies[1])
                self.assertTrue(os.path.exists(self.path("r.batches%s" % ext)))

    def test_plate_names_in_file_names(self):
        # Names made safe for a file name; two that come out alike apart.
        table = self.write("est.tsv", "sample_id\tmorvane\tNhom\nS1\t0.0500\t900\nS2\t0.0600\t900\n"
                           "S3\t0.0700\t900\n")
        sheet = self.write("sheet.tsv", "sample_id\tbatch\tplate\twell\nS1\tB\t../p 1\tA1\n"
                           "S2\tB\t.._p_1\tA1\nS3\tB\t<b>$x$</b>\tA1\n")
        status, _, err = run_report([table, "--sheet", sheet, "--sd", "1000", "-o",
                                     self.path("r.png")])
        self.assertEqual((status, err), (0, ""))
        names = {read_json(self.path(n))["plate"]: n for n in os.listdir(self.dir)
                 if n.startswith("r.plate-") and n.endswith(".json")}
        self.assertEqual(names, {"../p 1": "r.plate-.._p_1.json", ".._p_1": "r.plate-.._p_1-2.json",
                                 "<b>$x$</b>": "r.plate-_b__x___b_.json"})

    def test_many_plates_in_multiqc(self):
        # 42 plates with a flagged well, two of them (P07 and P30) with two:
        # MultiQC's section embeds 40 maps, those with the most flagged
        # wells and then the first in the sheet, and says so; -o writes all.
        rows, sheet = [], []
        for plate in range(1, 43):
            for k, well in enumerate(("A1", "B1", "C1")):
                name = "S%02d_%d" % (plate, k)
                flagged = k == 0 or (k == 1 and plate in (7, 30))
                clean = "%.4f" % (0.001 * ((plate + k) % 3))
                rows.append("%s\t%s\t900\n" % (name, "0.0500" if flagged else clean))
                sheet.append("%s\tB\tP%02d\t%s\n" % (name, plate, well))
        table = self.write("est.tsv", "sample_id\tmorvane\tNhom\n" + "".join(rows))
        sheet = self.write("sheet.tsv", "sample_id\tbatch\tplate\twell\n" + "".join(sheet))
        mqc = self.path("mqc")
        status, out, err = run_report([table, "--sheet", sheet, "--sd", "1000", "--multiqc", mqc])
        self.assertEqual((status, err), (0, ""))
        section = read_text(os.path.join(mqc, "morvane_plates_mqc.html"))
        shown = [line[len("<h4>Plate "):line.index("</h4>")] for line in section.splitlines()
                 if line.startswith("<h4>Plate ")]
        self.assertEqual(shown, ["P%02d" % k for k in range(1, 41)])
        self.assertIn("<p>Maps of the 40 of the 42 plates with a flagged well that hold the most "
                      "flagged wells; the report writes every map beside its picture (-o).</p>",
                      section)
        self.assertEqual(len(out.splitlines()), 1 + 44)

    def test_simulated_plates(self):
        # 200 samples on 96-well plates, 2 a batch: P001 and P002 (B001),
        # P003 with 8 samples (B002). From the well below: S00011 (C02 <-
        # D02), S00056 (H07, the column's end <- G07), S00150 (P002 F07 <-
        # G07); S00130 (P002 B05) from S00020 (P001 D03); S00200 (P003
        # H01 <- G01); S00070 from outside.
        if not SIMULATE:
            self.skipTest("needs simulate-array")
        bcf, truth, sheet = self.path("c.bcf"), self.path("truth.tsv"), self.path("sheet.tsv")
        subprocess.run([SIMULATE, "-n", "200", "-m", "5000", "-s", "3", "--sheet", sheet,
                        "--batch-plates", "2", "-c",
                        "10=0.08@well,55=0.1@well,149=0.12@well,129=0.1@19,199=0.15@well,69=0.06",
                        "--truth", truth, "-o", bcf], check=True, timeout=300)
        sources = self.path("src.tsv")
        table = self.write("est.tsv", run_plugin(["--sources", sources, bcf]))
        status, out, err = run_report([table, "--sheet", sheet, "--sources", sources, "-o",
                                       self.path("r.png")])
        self.assertEqual((status, err), (0, ""))
        flagged = [line.split("\t") for line in out.splitlines()[1:]]
        self.assertEqual([f[0] for f in flagged],
                         ["S00011", "S00056", "S00070", "S00130", "S00150", "S00200"])
        self.assertEqual([f[-4:] for f in flagged],
                         [["B001", "P001", "C02", "1"], ["B001", "P001", "H07", "1"],
                          ["B001", "P001", "F09", "."], ["B001", "P002", "B05", "."],
                          ["B001", "P002", "F07", "1"], ["B002", "P003", "H01", "1"]])
        truth_rows = {r["sample"]: r for r in truth_table(truth).values()}
        maps = {p: read_json(self.path("r.plate-%s.json" % p)) for p in ("P001", "P002", "P003")}
        self.assertEqual(arrows_of(maps["P001"]), [("D02", "C02", "S00012", "S00011"),
                                                   ("G07", "H07", "S00055", "S00056")])
        self.assertEqual(arrows_of(maps["P002"]), [("G07", "F07", "S00151", "S00150")])
        self.assertEqual(arrows_of(maps["P003"]), [("G01", "H01", "S00199", "S00200")])
        for m in maps.values():
            for a in m["arrows"]:
                self.assertEqual(truth_rows[a["sample"]]["source"], a["source"])
        self.assertEqual(wells_by_name(maps["P002"])["B05"]["source"],
                         "source S00020 on plate P001 D03 of the batch")
        self.assertEqual(wells_by_name(maps["P001"])["F09"]["source"], "no source found")
        # The highest estimate of all is the top of the scale; the 8
        # samples of P003 and no empty well listed.
        top = max((w for m in maps.values() for w in m["wells"]), key=lambda w: w["estimate"])
        self.assertEqual((top["sample"], top["colour"]), ("S00200", HIGHEST))
        self.assertEqual(len(maps["P003"]["wells"]), 8)
        for plate, m in maps.items():
            self.assert_pixels_match(m, self.path("r.plate-%s.png" % plate))
        # The same cohort on one 384-well plate (a sheet of simulate-array's
        # without markers): C02 is sample 34's well, 35 (D03) below it.
        sheet384 = self.path("sheet384.tsv")
        subprocess.run([SIMULATE, "-n", "200", "-m", "0", "--sheet", sheet384, "--plate-size",
                        "384", "-o", self.path("none.vcf")], check=True, timeout=60)
        status, out, err = run_report([table, "--sheet", sheet384, "--plate-size", "384",
                                       "--sources", sources, "-o", self.path("q.png")])
        self.assertEqual((status, err), (0, ""))
        m = read_json(self.path("q.plate-P001.json"))
        self.assertEqual((m["rows"], m["columns"], len(m["wells"])), (16, 24, 200))
        # Sample k (0-based) in row k % 16, column k // 16: every source on
        # the one plate now, S00130's (B09) from S00020 (D02) 7 columns away.
        self.assertEqual(arrows_of(m), [("D02", "B09", "S00020", "S00130"),
                                        ("G04", "H04", "S00055", "S00056"),
                                        ("G10", "F10", "S00151", "S00150"),
                                        ("G13", "H13", "S00199", "S00200"),
                                        ("L01", "K01", "S00012", "S00011")])
        self.assertEqual(out.splitlines()[4].split("\t")[-4:], ["B001", "P001", "B09", "7"])
        self.assert_pixels_match(m, self.path("q.plate-P001.png"))


class ExamplePlates(TempDirCase):
    """The bundled plate example (examples/make-example.sh): three 96-well
    plates, neighbour-well contaminations; its maps read back."""

    def test_maps(self):
        vcf = os.path.join(EXAMPLES, "plates.vcf.gz")
        sheet = os.path.join(EXAMPLES, "plates.sheet.tsv")
        sources = self.path("src.tsv")
        table = self.write("est.tsv", run_plugin(["--sources", sources, vcf]))
        status, out, err = run_report([table, "--sheet", sheet, "--sources", sources, "-o",
                                       self.path("plates-report.png")])
        self.assertEqual((status, err), (0, ""))
        truth = truth_table(os.path.join(EXAMPLES, "plates.truth.tsv"))
        contaminated = sorted(n for n, r in truth.items() if float(r["fraction"]) > 0)
        self.assertEqual([line.split("\t")[0] for line in out.splitlines()[1:]], contaminated)
        maps = {p: read_json(self.path("plates-report.plate-%s.json" % p))
                for p in ("P001", "P002", "P003")}
        self.assertEqual(arrows_of(maps["P001"]), [("D02", "C02", "S00012", "S00011"),
                                                   ("H07", "G07", "S00056", "S00055")])
        self.assertEqual(arrows_of(maps["P002"]), [("F05", "E05", "S00134", "S00133")])
        self.assertEqual(arrows_of(maps["P003"]), [("G12", "H12", "S00287", "S00288")])
        p2 = wells_by_name(maps["P002"])
        self.assertEqual(p2["C10"]["source"], "source S00021 on plate P001 E03 of the batch")
        self.assertEqual(p2["G07"]["source"], "no source found")
        # The 2% sample of P003 is flagged, below the plugin's --source-min.
        self.assertEqual(wells_by_name(maps["P003"])["A02"]["source"], "not scored for a source")
        flagged = {p: sorted(w["well"] for w in m["wells"] if w["flagged"]) for p, m in maps.items()}
        self.assertEqual(flagged, {"P001": ["C02", "G07"], "P002": ["C10", "E05", "G07"],
                                   "P003": ["A02", "H12"]})
        # S00055 (10%) is the highest: the top colour; a clean well is pale.
        self.assertEqual(wells_by_name(maps["P001"])["G07"]["colour"], HIGHEST)
        self.assertEqual(wells_by_name(maps["P001"])["A01"]["colour"][:3], "#ff")
        self.assert_pixels_match(maps["P002"], self.path("plates-report.plate-P002.png"))


class Installed(TempDirCase):
    """The report as make install lays it out runs --html and --sheet: the
    modules they import lie beside the script (once only the script was
    installed, and both ended in an internal error)."""

    def test_installed_report(self):
        build = os.environ.get("MORVANE_BINARY_DIR")
        if not build:
            self.skipTest("needs the build folder")
        prefix = self.path("prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, timeout=300,
                       stdout=subprocess.DEVNULL)
        table = self.write("est.tsv", ESTIMATES)
        sheet = self.write("sheet.tsv", SHEET)
        p = subprocess.run([os.path.join(prefix, "bin", "morvane-report"), table, "--sheet", sheet,
                            "--sd", "1000", "--html", self.path("page.html")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))
        self.assertEqual(p.stdout.decode().splitlines()[0], HEADER + "\tbatch\tplate\twell")
        self.assertIn('id="plate-maps"', read_text(self.path("page.html")))


class PlatePage(report_testlib.BrowserCase, TempDirCase):
    """The --html page's batches and plates in Chromium from disk: no
    console error, the batch table, each map's wells with their colour,
    outline, hover text and arrows; names stay text."""

    def open_page(self, estimates, sheet, sources):
        args = [self.write("est.tsv", estimates), "--sheet", self.write("sheet.tsv", sheet),
                "--sd", "1000", "--html", self.path("page.html")]
        if sources is not None:
            args += ["--sources", self.write("src.tsv", sources)]
        status, _, err = run_report(args)
        self.assertEqual((status, err), (0, ""))
        self.driver.get("file://" + self.path("page.html"))
        self.assertEqual([e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"], [])

    def test_plate_view(self):
        self.open_page(ESTIMATES, SHEET, SOURCES)
        rows = self.js("return Array.from(document.querySelectorAll('#batches tbody tr'))"
                       ".map(function (tr) { return Array.from(tr.cells).map(function (c) {"
                       " return c.textContent; }); });")
        self.assertEqual([r[0] for r in rows], ["B1", "B2"])
        self.assertEqual(rows[1], ["B2", "1", "0.0400", "0.0000", "1"])
        plates = self.js("return Array.from(document.querySelectorAll('figure.plate'))"
                         ".map(function (f) { return f.dataset.plate; });")
        self.assertEqual(plates, ["P1", "P2", "P3"])
        p1 = "document.querySelector('figure.plate[data-plate=\"P1\"]')"
        # 96 wells, 6 with a sample, 3 of them outlined as flagged.
        counts = self.js("var f = %s; return [f.querySelectorAll('circle').length,"
                         " f.querySelectorAll('circle.well').length,"
                         " f.querySelectorAll('circle.flagged').length];" % p1)
        self.assertEqual(counts, [96, 6, 3])
        wells = self.js("var out = {}; %s.querySelectorAll('circle.well').forEach(function (c) {"
                        " out[c.dataset.well] = [c.getAttribute('fill'),"
                        " c.querySelector('title').textContent]; }); return out;" % p1)
        self.assertEqual(wells["B01"], [HIGHEST, "B01 S2: estimate 0.1000\nflagged: estimate >= "
                                        "0.02\nsource S1 in A1"])
        self.assertEqual(wells["C1"][0], NO_ESTIMATE)
        self.assertEqual(wells["A1"], [LOWEST, "A1 S1: estimate 0.0000"])
        arrows = self.js("return Array.from(%s.querySelectorAll('line.arrow')).map(function (l) {"
                         " return [l.dataset.from, l.dataset.to]; });" % p1)
        self.assertEqual(sorted(arrows), [["A1", "B01"], ["A2", "D04"]])
        # The strip holds every sample with an estimate: 9 points, 5 red.
        counts = self.js("return morvanePlates.strip.data.datasets.map(function (d) {"
                         " return d.data.length; });")
        self.assertEqual(counts, [5, 4, 2])
        # Hovering a red point names its sample.
        names = self.js("var s = morvanePlates.strip, t = s.options.plugins.tooltip.callbacks;"
                        " return s.data.datasets[1].data.map(function (p) {"
                        " return t.title([{raw: p}]); });")
        self.assertEqual(sorted(names), ["S10", "S2", "S5", "S8"])

    def test_hostile_names_are_text(self):
        names = ["<img src=x onerror=\"document.title='owned'\">", "</script><b>b</b>", "S3"]
        estimates = "sample_id\tmorvane\tNhom\n%s\t0.0500\t900\n%s\t0.0010\t900\nS3\t0.0\t9\n" % (
            names[0], names[1])
        sheet = ("sample_id\tbatch\tplate\twell\n%s\t<i>B</i>\t<svg onload=alert(1)>\tA1\n"
                 "%s\t<i>B</i>\t<svg onload=alert(1)>\tB1\nS3\tB2\tP2\tA1\n" % (names[0], names[1]))
        sources = SOURCES_HEADER + "%s\t0.0500\t%s\t0.0490\t50.0\t.\t.\n" % (names[0], names[1])
        self.open_page(estimates, sheet, sources)
        self.assertNotEqual(self.driver.title, "owned")
        self.assertEqual(self.js("return document.querySelectorAll('#plates b, #plates i,"
                                 " #plates img, figure svg svg').length;"), 0)
        self.assertEqual(self.js("return document.querySelector('figure.plate').dataset.plate;"),
                         "<svg onload=alert(1)>")
        title = self.js("return document.querySelector('circle.flagged title').textContent;")
        self.assertEqual(title, "A1 %s: estimate 0.0500\nflagged: estimate >= 0.02\nsource %s in B1"
                         % (names[0], names[1]))
        self.assertEqual(self.js("return document.querySelector('#batches tbody td').textContent;"),
                         "<i>B</i>")


if __name__ == "__main__":
    # A class that could not run at all is a skipped test for ctest.
    outcome = unittest.main(exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if outcome.skipped and outcome.testsRun == len(outcome.skipped) else 0)
