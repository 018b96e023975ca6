"""workflow/Snakefile run by Debian's snakemake on local cores: its tables
against the plugin's own merge and one pass, its report, its shards, its
inputs given as one file or a list.

Run by ctest with /usr/bin/python3, one test class per ctest test (python3
test_workflow.py CLASS); CMake passes the paths in the environment. Without
snakemake every test is skipped (exit status 77, which ctest reports as
skipped) with a message saying so.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ["MORVANE_SOURCE_DIR"]
HOST = os.environ["MORVANE_HOST"]
PLUGIN_DIR = os.environ["MORVANE_PLUGIN_DIR"]
LISTER = os.environ["MORVANE_LISTER"]
SIMULATE = os.environ["MORVANE_SIMULATE"]
SNAKEFILE = os.path.join(SOURCE_DIR, "workflow", "Snakefile")
COHORT = os.path.join(SOURCE_DIR, "tests", "contig-cohort.sh")
SNAKEMAKE = shutil.which("snakemake")

SOURCES_HEADER = ("sample_id\tmorvane\tsource_id\tsource_fraction\timprovement"
                  "\tsecond_id\tsecond_improvement\n")


def plugin(args, cwd):
    """+Morvane through the host; its standard output."""
    p = subprocess.run([HOST, "+Morvane", *args], cwd=cwd, capture_output=True, text=True,
                       env=dict(os.environ, BCFTOOLS_PLUGINS=PLUGIN_DIR), timeout=300)
    if p.returncode != 0:
        raise AssertionError(f"+Morvane {' '.join(args)}: {p.stderr}")
    return p.stdout


def cohort(path, contigs, samples, markers, *extra):
    subprocess.run([COHORT, SIMULATE, path, contigs, str(samples), str(markers), *extra],
                   check=True, capture_output=True, timeout=300)


def snakemake(cwd, config, *extra, configfile=None):
    """Runs the workflow with the build's host, plugin and lister."""
    args = [SNAKEMAKE, "-s", SNAKEFILE, "--cores", "2", *extra]
    if configfile:
        args += ["--configfile", configfile]
    items = dict(host=HOST, plugins=PLUGIN_DIR, lister=LISTER, **config)
    args += ["--config", *[f"{k}={v}" for k, v in items.items()]]
    env = dict(os.environ, MPLCONFIGDIR=os.path.join(cwd, "mplconfig"))
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, env=env, timeout=600)


def read(path):
    with open(path) as f:
        return f.read()


def rows(table):
    return [line.split("\t") for line in table.splitlines()[1:]]


def merge_of_runs(cwd, runs, stats):
    """The plugin's merge of one --sums run per (file, region), made by hand."""
    sums = []
    for k, (vcf, region) in enumerate(runs):
        name = os.path.join(cwd, f"hand{k}.sums")
        plugin(["-r", region, "--regions-overlap", "0", "--sums", name, "-e", "/dev/null",
                vcf], cwd)
        sums.append(name)
    return plugin(["--merge", *(["--stats"] if stats else []), *sums], cwd)


class Skipping(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane-workflow-")
        self.addCleanup(shutil.rmtree, self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)


class LocalRun(Skipping):
    """Per contig, with --stats, sources and the report: estimates.tsv is the
    plugin's merge of one run per contig, with one pass's samples, Nhom and
    call rates; sources.tsv is one pass's sources table."""

    def test_local_run(self):
        vcf = self.path("cohort.vcf.gz")
        cohort(vcf, "1,2,chr3,4", 120, 1500, "-c", "0=0.05@40,1=0.1,2=0.2@41")
        out = self.path("out")
        r = snakemake(self.tmp, dict(input=vcf, outdir=out, stats=1, sources=1,
                                     source_min=0.04))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"\nshard\s+4\s")

        estimates = read(os.path.join(out, "estimates.tsv"))
        self.assertEqual(estimates, merge_of_runs(
            self.tmp, [(vcf, c) for c in ("1", "2", "chr3", "4")], True))
        one = plugin(["--stats", vcf], self.tmp)
        self.assertEqual([(r[0], r[2], r[6]) for r in rows(estimates)],
                         [(r[0], r[2], r[6]) for r in rows(one)])
        self.assertEqual(len(rows(estimates)), 120)

        sources = read(os.path.join(out, "sources.tsv"))
        self.assertEqual(sources, plugin(["--sources", "-", "--source-min", "0.04", "-e",
                                          "/dev/null", vcf], self.tmp))
        self.assertTrue(sources.startswith(SOURCES_HEADER))
        self.assertIn("S00001\t", sources)
        self.assertIn("\tS00041\t", sources)

        with open(os.path.join(out, "report.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertTrue(os.path.getsize(os.path.join(out, "multiqc", "morvane_mqc.html")) > 0)
        flagged = read(os.path.join(out, "flagged.tsv"))
        self.assertTrue(flagged.startswith("sample_id\tmorvane\tNhom\treason\n"), flagged)
        self.assertIn("S00003\t", flagged)

        # Nothing is left to do; a second run changes nothing.
        r = snakemake(self.tmp, dict(input=vcf, outdir=out, stats=1, sources=1,
                                     source_min=0.04), "-n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Nothing to be done", r.stdout + r.stderr)


class EqualRegions(Skipping):
    """shards=N: the lister's regions, one job each, cover every record once:
    the table has one pass's samples, Nhom and call rates, and is the
    plugin's merge over the same regions."""

    def test_regions(self):
        vcf = self.path("cohort.vcf.gz")
        cohort(vcf, "1,2,3", 60, 900)
        regions = subprocess.run([LISTER, "-n", "7", vcf], capture_output=True, text=True,
                                 check=True).stdout.split()
        self.assertEqual(len(regions), 7)
        out = self.path("out")
        r = snakemake(self.tmp, dict(input=vcf, outdir=out, shards=7, stats=1, report=0))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"\nshard\s+7\s")
        estimates = read(os.path.join(out, "estimates.tsv"))
        self.assertEqual(estimates, merge_of_runs(self.tmp, [(vcf, r) for r in regions], True))
        one = plugin(["--stats", vcf], self.tmp)
        self.assertEqual([(r[0], r[2], r[6]) for r in rows(estimates)],
                         [(r[0], r[2], r[6]) for r in rows(one)])
        self.assertFalse(os.path.exists(os.path.join(out, "report.png")))


class ListInput(Skipping):
    """Per-chromosome files, as a YAML list in a config file and comma-separated
    on the command line: each sample's Nhom is the sum of its Nhom in the
    files' own tables, and the table is the plugin's merge of one run per
    file."""

    def test_list(self):
        files = []
        for name in ("chrA", "chrB"):
            files.append(self.path(f"{name}.vcf.gz"))
            cohort(files[-1], name, 40, 600, "-c", "0=0.1")
        config = self.path("config.yaml")
        with open(config, "w") as f:
            f.write("input:\n" + "".join(f"  - {p}\n" for p in files))
        expected = merge_of_runs(self.tmp, [(files[0], "chrA"), (files[1], "chrB")], False)
        singles = [rows(plugin([p], self.tmp)) for p in files]
        nhom = [str(int(a[2]) + int(b[2])) for a, b in zip(*singles)]
        self.assertEqual([r[2] for r in rows(expected)], nhom)

        for how in ("yaml", "comma"):
            out = self.path(f"out-{how}")
            if how == "yaml":
                r = snakemake(self.tmp, dict(outdir=out, report=0), configfile=config)
            else:
                r = snakemake(self.tmp, dict(input=",".join(files), outdir=out, report=0))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(read(os.path.join(out, "estimates.tsv")), expected, how)


class ClusterExecutor(Skipping):
    """Through Snakemake's generic cluster executor (each job's script handed
    to a submit command, here bash itself, and run by a Snakemake of its own),
    unchanged: the same tables as on local cores."""

    def test_cluster(self):
        vcf = self.path("cohort.vcf.gz")
        cohort(vcf, "1,2,3", 60, 600, "-c", "0=0.1@30")
        tables = {}
        for how, extra in (("local", []), ("cluster", ["--cluster", "bash", "--jobs", "3"])):
            out = self.path(how)
            r = snakemake(self.tmp, dict(input=vcf, outdir=out, stats=1, sources=1,
                                         source_min=0.05, report=0), *extra)
            self.assertEqual(r.returncode, 0, r.stderr)
            tables[how] = (read(os.path.join(out, "estimates.tsv")),
                           read(os.path.join(out, "sources.tsv")))
        self.assertEqual(tables["cluster"], tables["local"])
        self.assertIn("\tS00031\t", tables["local"][1])


class DryRun(Skipping):
    """A dry run of a file of 22 contigs lists one shard job per contig; an
    input without an index stops the workflow with the lister's message."""

    def test_22_contigs(self):
        vcf = self.path("c22.vcf.gz")
        cohort(vcf, ",".join(str(c) for c in range(1, 23)), 30, 3)
        r = snakemake(self.tmp, dict(input=vcf, outdir=self.path("out")), "-n")
        self.assertEqual(r.returncode, 0, r.stderr)
        jobs = re.findall(r"^(\w+)\s+(\d+)\s+\d+\s+\d+$", r.stdout, re.M)
        self.assertEqual(dict(jobs), {"all": "1", "merge": "1", "report": "1", "shard": "22",
                                      "total": "25"})

    def test_no_index(self):
        vcf = self.path("plain.vcf")
        subprocess.run([SIMULATE, "-n", "30", "-m", "5", "-o", vcf], check=True)
        r = snakemake(self.tmp, dict(input=vcf, outdir=self.path("out")), "-n")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(f"morvane-shards: {vcf} is neither BCF nor bgzipped VCF: it cannot be "
                      "indexed", r.stdout + r.stderr)


if __name__ == "__main__":
    if SNAKEMAKE is None:
        print("snakemake is not installed (Debian's snakemake, scripts/install-deps): "
              "the workflow tests are skipped")
        sys.exit(77)
    unittest.main()
