"""workflow/Snakefile run by Debian's snakemake on local cores, through the
generic cluster executor and against a stand-in sbatch: its tables against
the plugin's own merge and one pass, its report, its shards, its inputs
given as one file or a list, its check of every config key and its refusal
of texts a job's shell command cannot carry.

Run by ctest with /usr/bin/python3, one test class per ctest test (python3
test_workflow.py CLASS); CMake passes the paths in the environment. Without
snakemake every test is skipped (exit status 77, which ctest reports as
skipped) with a message saying so.
"""

import os
import re
import shlex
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


def snakemake(cwd, config, *extra, configfile=None, snakefile=SNAKEFILE, env=None):
    """Runs the workflow with the build's host, plugin and lister (config
    may set them otherwise; a key set to None is not given)."""
    args = [SNAKEMAKE, "-s", snakefile, "--cores", "2", *extra]
    if configfile:
        args += ["--configfile", configfile]
    items = dict(host=HOST, plugins=PLUGIN_DIR, lister=LISTER)
    items.update(config)
    args += ["--config", *[f"{k}={v}" for k, v in items.items() if v is not None]]
    env = dict(os.environ, MPLCONFIGDIR=os.path.join(cwd, "mplconfig"), **(env or {}))
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, env=env, timeout=600)


def workflow_lines(r):
    """Standard error of a run without Snakemake's notice that --config
    extends the config file."""
    return [line for line in r.stderr.splitlines()
            if not re.fullmatch(r"Config file \S+ is extended by additional config specified "
                                r"via the command line\.", line)]


def write(path, content, mode=0o644):
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, mode)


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


FLAGGED_HEADER = "sample_id\tmorvane\tNhom\treason"
SOURCE_COLUMNS = "\tsource_id\tsource_fraction\timprovement"


def report_list(estimates, *rule):
    """The report tool's own flagged list of a table under a rule."""
    p = subprocess.run([os.path.join(SOURCE_DIR, "tools", "morvane-report"), estimates, *rule],
                       capture_output=True, text=True, timeout=300)
    if p.returncode != 0:
        raise AssertionError(f"morvane-report {estimates}: {p.stderr}")
    return p.stdout


class LocalRun(Skipping):
    """Per contig, with --stats, sources and the report: estimates.tsv is the
    plugin's merge of one run per contig, with one pass's samples, Nhom and
    call rates; the samples flagged are the report's own list of it, and
    each has in flagged.tsv the source, fraction and improvement that
    --flagged flagged.tsv --sources gives in one pass, which is also
    sources.tsv; the page and MultiQC's section name the sources."""

    def test_local_run(self):
        vcf = self.path("cohort.vcf.gz")
        cohort(vcf, "1,2,chr3,4", 120, 1500, "-c", "0=0.05@40,1=0.1,2=0.2@41")
        out = self.path("out")
        r = snakemake(self.tmp, dict(input=vcf, outdir=out, stats=1, sources=1))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"\nshard\s+4\s")

        estimates = read(os.path.join(out, "estimates.tsv"))
        self.assertEqual(estimates, merge_of_runs(
            self.tmp, [(vcf, c) for c in ("1", "2", "chr3", "4")], True))
        one = plugin(["--stats", vcf], self.tmp)
        self.assertEqual([(r[0], r[2], r[6]) for r in rows(estimates)],
                         [(r[0], r[2], r[6]) for r in rows(one)])
        self.assertEqual(len(rows(estimates)), 120)

        flagged_tsv = os.path.join(out, "flagged.tsv")
        flagged = read(flagged_tsv)
        self.assertTrue(flagged.startswith(FLAGGED_HEADER + SOURCE_COLUMNS + "\n"), flagged)
        own = report_list(os.path.join(out, "estimates.tsv"))
        self.assertEqual([r[:4] for r in rows(flagged)], rows(own))
        one = plugin(["--flagged", flagged_tsv, "--sources", "-", vcf], self.tmp)
        self.assertEqual(read(os.path.join(out, "sources.tsv")), one)
        self.assertTrue(one.startswith(SOURCES_HEADER))
        scored = {r[0]: r[2:5] for r in rows(one)}
        for row in rows(flagged):
            self.assertEqual(row[4:], scored.get(row[0], ["-", "-", "-"]), row[0])
        named = {r[0]: r[4] for r in rows(flagged)}
        self.assertEqual((named["S00001"], named["S00002"], named["S00003"]),
                         ("S00041", ".", "S00042"))

        with open(os.path.join(out, "report.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        # S00042 is a sample of the page's table, and S00003's source.
        self.assertGreaterEqual(read(os.path.join(out, "report.html")).count('"S00042"'), 2)
        self.assertIn("S00042", read(os.path.join(out, "multiqc", "morvane_mqc.html")))

        # Nothing is left to do; a second run changes nothing.
        r = snakemake(self.tmp, dict(input=vcf, outdir=out, stats=1, sources=1), "-n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Nothing to be done", r.stdout + r.stderr)


class FlagStep(Skipping):
    """sources=1 scores exactly the samples that the report's rule, as the
    keys set it, flags in the merged table: the flag step's list is the
    report tool's own under the same options, and sources.tsv holds those
    samples. With report=0 the flag step still runs and nothing is drawn."""

    def test_rule(self):
        vcf = self.path("cohort.vcf.gz")
        cohort(vcf, "1,2", 60, 800, "-c", "0=0.05@30,1=0.1,2=0.2@31,3=0.03")
        # Estimates: S00001 0.0325, S00002 0.0888, S00003 0.1904, S00004
        # 0.0298, the others below 0.025 and within 50 robust SDs.
        cases = [
            (dict(min_estimate=0.15, sd=50), ["--min-estimate", "0.15", "--sd", "50.0"],
             ["S00003"]),
            (dict(min_estimate=0.05, sd=50, report=0), ["--min-estimate", "0.05", "--sd", "50.0"],
             ["S00002", "S00003"]),
            # pval: S00001 7.6e-06, S00004 2.4e-06, both above 1e-5 / 60.
            (dict(stats=1, min_estimate=0.025, sd=50, alpha=1e-5),
             ["--min-estimate", "0.025", "--sd", "50.0", "--alpha", "1e-05"], ["S00002", "S00003"]),
            (dict(stats=1, min_estimate=0.025, sd=50, fdr=0.01),
             ["--min-estimate", "0.025", "--sd", "50.0", "--fdr", "0.01"],
             ["S00001", "S00002", "S00003", "S00004"]),
        ]
        for k, (config, rule, samples) in enumerate(cases):
            with self.subTest(config=config):
                out = self.path(f"out{k}")
                r = snakemake(self.tmp, dict(input=vcf, outdir=out, sources=1, **config))
                self.assertEqual(r.returncode, 0, r.stderr)
                listed = read(os.path.join(out, "flag", "flagged.tsv"))
                self.assertEqual(listed, report_list(os.path.join(out, "estimates.tsv"), *rule))
                self.assertEqual([r[0] for r in rows(listed)], samples)
                self.assertEqual([r[0] for r in rows(read(os.path.join(out, "sources.tsv")))],
                                 samples)
                drawn = [os.path.exists(os.path.join(out, name))
                         for name in ("report.png", "report.html", "flagged.tsv", "multiqc")]
                self.assertEqual(drawn, [config.get("report", 1) == 1] * 4)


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
                                         min_estimate=0.05, report=0), *extra)
            self.assertEqual(r.returncode, 0, r.stderr)
            tables[how] = (read(os.path.join(out, "estimates.tsv")),
                           read(os.path.join(out, "sources.tsv")))
        self.assertEqual(tables["cluster"], tables["local"])
        self.assertIn("\tS00031\t", tables["local"][1])


class DryRun(Skipping):
    """A dry run of a file of 22 contigs lists one shard job per contig (and
    with sources=1 one source job per contig); an input that cannot be
    indexed stops the workflow with the lister's message as its one line."""

    def test_22_contigs(self):
        vcf = self.path("c22.vcf.gz")
        cohort(vcf, ",".join(str(c) for c in range(1, 23)), 30, 3)
        r = snakemake(self.tmp, dict(input=vcf, outdir=self.path("out")), "-n")
        self.assertEqual(r.returncode, 0, r.stderr)
        jobs = re.findall(r"^(\w+)\s+(\d+)\s+\d+\s+\d+$", r.stdout, re.M)
        self.assertEqual(dict(jobs), {"all": "1", "merge": "1", "report": "1", "shard": "22",
                                      "total": "25"})
        # With sources: the flag step, a source job per contig and their merge.
        r = snakemake(self.tmp, dict(input=vcf, outdir=self.path("out"), sources=1), "-n")
        self.assertEqual(r.returncode, 0, r.stderr)
        jobs = re.findall(r"^(\w+)\s+(\d+)\s+\d+\s+\d+$", r.stdout, re.M)
        self.assertEqual(dict(jobs), {"all": "1", "merge": "1", "flag": "1", "shard": "22",
                                      "source_shard": "22", "sources": "1", "report": "1",
                                      "total": "49"})

    def test_no_index(self):
        vcf = self.path("plain.vcf")
        subprocess.run([SIMULATE, "-n", "30", "-m", "5", "-o", vcf], check=True)
        r = snakemake(self.tmp, dict(input=vcf, outdir=self.path("out")), "-n")
        self.assertEqual((r.returncode, workflow_lines(r)), (1, [
            f"Morvane workflow: input {vcf!r}: morvane-shards: {vcf} is neither BCF nor "
            "bgzipped VCF: it cannot be indexed"]), r.stderr)


class ConfigCheck(Skipping):
    """Every key the workflow reads is checked before any job: a bad value,
    from --config or a config file, ends the run with status 1 and one line
    of the workflow's own naming the key, no Python frames, nothing written."""

    LINE = "Morvane workflow: "
    # (config, config file or None, the line after LINE); the lines are the
    # workflow's messages, the lister's for a file it cannot open.
    CASES = [
        (dict(input=""), None, "input is one indexed VCF/BCF or a list of them "
         "(--config input=FILE[,FILE...]), not empty"),
        (dict(input="[a.vcf.gz, [b.vcf.gz]]"), None, "input is one indexed VCF/BCF or a list "
         "of them (--config input=FILE[,FILE...]), not ['a.vcf.gz', ['b.vcf.gz']]"),
        (dict(input="nope.vcf.gz"), None,
         "input 'nope.vcf.gz': morvane-shards: cannot open nope.vcf.gz"),
        (dict(input="{tmp}/bare.vcf.gz"), None, "input '{tmp}/bare.vcf.gz': morvane-shards: "
         "{tmp}/bare.vcf.gz has no index: make one with tabix -p vcf {tmp}/bare.vcf.gz or "
         "bcftools index {tmp}/bare.vcf.gz"),
        (dict(input="{tmp}/cohort.vcf.gz,{tmp}/other.vcf.gz"), None,
         "input '{tmp}/other.vcf.gz' carries other samples than '{tmp}/cohort.vcf.gz' (21 "
         "samples, not 20): the files of a list are one cohort's, with the same samples in the "
         "same order"),
        (dict(input="{tmp}/cohort.vcf.gz,{tmp}/renamed.vcf.gz"), None,
         "input '{tmp}/renamed.vcf.gz' carries other samples than '{tmp}/cohort.vcf.gz' (its "
         "sample 2 is 'X2', not 'S00002'): the files of a list are one cohort's, with the same "
         "samples in the same order"),
        (dict(outdir=""), None, "outdir is a folder (without { or }), not empty"),
        (dict(outdir=None), "outdir:\n", "outdir is a folder (without { or }), not empty"),
        (dict(outdir="out/{file}"), None, "outdir is a folder (without { or }), not 'out/{file}'"),
        (dict(shards="region"), None,
         "shards is 'contig' or a number of regions from 1 to 1000000, not 'region'"),
        (dict(shards="0"), None, "shards is 'contig' or a number of regions from 1 to 1000000, "
         "not 0"),
        (dict(shards="1000001"), None,
         "shards is 'contig' or a number of regions from 1 to 1000000, not 1000001"),
        (dict(threads="abc"), None, "threads is a whole number of cores, 1 or more, not 'abc'"),
        (dict(), "threads: abc\n", "threads is a whole number of cores, 1 or more, not 'abc'"),
        (dict(threads="0"), None, "threads is a whole number of cores, 1 or more, not 0"),
        (dict(threads="2.5"), None, "threads is a whole number of cores, 1 or more, not 2.5"),
        (dict(threads=""), None, "threads is a whole number of cores, 1 or more, not empty"),
        (dict(mem_mb="-1"), None, "mem_mb is a whole number of MB, 0 or more, not -1"),
        (dict(mem_mb="lots"), None, "mem_mb is a whole number of MB, 0 or more, not 'lots'"),
        # A quote or a backslash in a --config word is refused before its
        # value is read (JobCommands): these come from a config file.
        (dict(), "options: \"--af 'af.bcf\"\n", "options is the plugin's options as a shell splits "
         "them, not \"--af 'af.bcf\" (No closing quotation)"),
        (dict(), "options: '--af af.bcf\\'\n", "options is the plugin's options as a shell "
         "splits them, not '--af af.bcf\\\\' (No escaped character)"),
        (dict(options="[--af, af.bcf]"), None,
         "options is one string of the plugin's options, not ['--af', 'af.bcf']"),
        (dict(stats="maybe"), None, "stats is 1 or 0 (or yes/no, true/false, on/off), not 'maybe'"),
        (dict(sources="2"), None, "sources is 1 or 0 (or yes/no, true/false, on/off), not 2"),
        (dict(report="[1]"), None, "report is 1 or 0 (or yes/no, true/false, on/off), not ['1']"),
        (dict(source_min="0.04"), None, "source_min is retired, not 0.04: sources=1 scores the "
         "samples the report flags: set its rule with min_estimate (and alpha, fdr, sd)"),
        (dict(), "source_min: abc\n", "source_min is retired, not 'abc': sources=1 scores the "
         "samples the report flags: set its rule with min_estimate (and alpha, fdr, sd)"),
        (dict(min_estimate="abc"), None, "min_estimate is a number, not 'abc'"),
        (dict(min_estimate="nan"), None, "min_estimate is a number, not nan"),
        (dict(min_estimate="-inf"), None, "min_estimate is a number, not -inf"),
        (dict(alpha="0"), None, "alpha is a probability above 0 and at most 1, not 0"),
        (dict(alpha="1.5"), None, "alpha is a probability above 0 and at most 1, not 1.5"),
        (dict(alpha=""), None, "alpha is a probability above 0 and at most 1, not empty"),
        (dict(fdr="x"), None,
         "fdr is empty or a false discovery rate above 0 and at most 1, not 'x'"),
        (dict(fdr="-0.1"), None,
         "fdr is empty or a false discovery rate above 0 and at most 1, not -0.1"),
        (dict(sd="0"), None, "sd is a number of robust SDs above 0, not 0"),
        (dict(sd="inf"), None, "sd is a number of robust SDs above 0, not inf"),
        (dict(plugins="True"), None, "plugins is the folder of Morvane.so, or empty, not True"),
        (dict(plugins="{tmp}"), None,
         "plugins is the folder of Morvane.so, or empty, not '{tmp}' (no Morvane.so in it)"),
        (dict(host="/no/such/host"), None, "host is the command that loads plugins, not "
         "'/no/such/host' (No such file or directory)"),
        (dict(host="/bin/true"), None, "host '/bin/true' does not load Morvane.so from plugins "
         f"{PLUGIN_DIR!r}: set host=COMMAND, a host of bcftools plugins"),
        (dict(host="/bin/true", plugins=None), "plugins: ''\n", "host '/bin/true' does not find "
         "Morvane.so on its plugin path: set plugins=FOLDER, the folder of Morvane.so"),
        (dict(lister="/no/such/lister"), None, "lister is the shard lister's command, not "
         "'/no/such/lister' (No such file or directory)"),
        (dict(report_tool="[a, b]"), None,
         "report_tool is the report tool's command, or empty, not ['a', 'b']"),
    ]

    def test_each_key(self):
        vcf = self.path("cohort.vcf.gz")
        cohort(vcf, "1,2", 20, 100)
        # bare: not indexed; other: one sample more; renamed: S00002 is X2.
        cohort(self.path("other.vcf.gz"), "1,2", 21, 100)
        text = subprocess.run(["bgzip", "-dc", vcf], capture_output=True, text=True,
                              check=True).stdout
        for name, content in (("bare", text), ("renamed", text.replace("\tS00002", "\tX2", 1))):
            write(self.path(f"{name}.vcf"), content)
            subprocess.run(["bgzip", "-f", self.path(f"{name}.vcf")], check=True)
        subprocess.run(["tabix", "-p", "vcf", self.path("renamed.vcf.gz")], check=True)
        for k, (config, content, line) in enumerate(self.CASES):
            with self.subTest(config=config, configfile=content):
                configfile = None
                if content is not None:
                    configfile = self.path(f"config{k}.yaml")
                    write(configfile, content)
                out = self.path(f"out{k}")
                config = {key: v if v is None else v.replace("{tmp}", self.tmp)
                          for key, v in config.items()}
                r = snakemake(self.tmp, dict(dict(input=vcf, outdir=out, report=0), **config),
                              configfile=configfile)
                line = line.replace("{tmp}", self.tmp)
                self.assertEqual((r.returncode, workflow_lines(r)), (1, [self.LINE + line]),
                                 r.stderr)
                self.assertFalse(os.path.exists(out))


class Defaults(Skipping):
    """host, plugins, lister and report_tool left empty, in a copy of the
    repository (its workflow/, tools/, and build/ as far as it is built) and
    with PATH holding only the system's folders and a folder of stand-ins:
    the repository's build/plugin-host with build/plugins when built, else
    bcftools on PATH; its build/tools/morvane-shards and tools/morvane-report.
    A run needs nothing more; what is missing stops it with one line naming
    the key to set."""

    def setUp(self):
        super().setUp()
        self.repo = self.path("repo")
        shutil.copytree(os.path.join(SOURCE_DIR, "workflow"), os.path.join(self.repo, "workflow"))
        os.symlink(os.path.join(SOURCE_DIR, "tools"), os.path.join(self.repo, "tools"))
        os.makedirs(os.path.join(self.repo, "build", "tools"))
        self.bin = self.path("bin")
        os.mkdir(self.bin)
        self.calls = self.path("bcftools-calls")
        self.vcf = self.path("cohort.vcf.gz")
        cohort(self.vcf, "1,2", 40, 300, "-c", "0=0.1@20")

    def build(self, *parts):
        for part, target in (("plugin-host", HOST), ("tools/morvane-shards", LISTER)):
            if part in parts:
                os.symlink(target, os.path.join(self.repo, "build", part))
        if "plugins" in parts:
            os.mkdir(os.path.join(self.repo, "build", "plugins"))
            os.symlink(os.path.join(PLUGIN_DIR, "Morvane.so"),
                       os.path.join(self.repo, "build", "plugins", "Morvane.so"))

    def bcftools(self, finds_plugin):
        """A stand-in bcftools on PATH that records its calls: the build's
        host with the build's plugins, or one whose plugin path lacks it."""
        run = (f"BCFTOOLS_PLUGINS={shlex.quote(PLUGIN_DIR)} exec {shlex.quote(HOST)} \"$@\"\n"
               if finds_plugin else "echo '[E::load_plugin] Could not load \"Morvane\".' >&2\n"
               "exit 1\n")
        write(os.path.join(self.bin, "bcftools"),
              f"#!/bin/sh\necho \"$@\" >> {shlex.quote(self.calls)}\n{run}", 0o755)

    def run_repo(self, **config):
        items = dict(host=None, plugins=None, lister=None, input=self.vcf,
                     outdir=self.path("out"))
        items.update(config)
        return snakemake(self.tmp, items, snakefile=os.path.join(self.repo, "workflow", "Snakefile"),
                         env=dict(PATH=self.bin + os.pathsep + "/usr/bin:/bin"))

    def test_refused(self):
        host = ("host is empty and no host was found (this repository's build/plugin-host and "
                "build/plugins are not built and bcftools is not on PATH): run bash "
                "scripts/run-example, or set host=COMMAND")
        lister = ("lister is empty and no shard lister was found (this repository's "
                  "build/tools/morvane-shards is not built and morvane-shards is not on PATH): "
                  "run bash scripts/run-example, or set lister=COMMAND")
        stand_in = os.path.join(self.bin, "bcftools")
        cases = [
            ((), None, host),
            (("plugin-host",), None, host),
            (("plugins",), None, host),
            ((), False, f"host {stand_in!r} does not find Morvane.so on its plugin path: set "
             "plugins=FOLDER, the folder of Morvane.so"),
            (("plugin-host", "plugins"), None, lister),
        ]
        for built, bcftools, line in cases:
            with self.subTest(built=built, bcftools=bcftools):
                for folder in (os.path.join(self.repo, "build"), self.bin):
                    shutil.rmtree(folder)
                    os.mkdir(folder)
                os.mkdir(os.path.join(self.repo, "build", "tools"))
                self.build(*built)
                if bcftools is not None:
                    self.bcftools(bcftools)
                r = self.run_repo()
                self.assertEqual((r.returncode, workflow_lines(r)),
                                 (1, ["Morvane workflow: " + line]), r.stderr)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_runs(self):
        """Built: the repository's host, though bcftools is on PATH; not
        built: bcftools. The same tables either way, sources and report
        included."""
        self.build("tools/morvane-shards")
        self.bcftools(True)
        tables = {}
        for how in ("bcftools", "built"):
            if how == "built":
                self.build("plugin-host", "plugins")
            out = self.path(how)
            r = self.run_repo(outdir=out, sources=1)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.path.exists(self.calls), how == "bcftools", how)
            if how == "bcftools":
                calls = read(self.calls)
                os.remove(self.calls)
            tables[how] = [read(os.path.join(out, name)) for name in
                           ("estimates.tsv", "sources.tsv", "flagged.tsv")]
            self.assertTrue(os.path.getsize(os.path.join(out, "report.html")) > 0)
            # Without stats=1 the report is given no p-value rule to warn of.
            for log in ("flag.log", "report.log"):
                self.assertEqual(read(os.path.join(out, "logs", log)), "", log)
        self.assertIn("+Morvane --merge", calls)
        # The host's plugin is checked once, by the run, not again by each job.
        self.assertEqual(calls.splitlines().count("+Morvane -h"), 1, calls)
        self.assertEqual(tables["built"], tables["bcftools"])
        self.assertIn("\tS00021\t", tables["built"][1])


# A value that runs a command where a shell reads it: the command writes
# the file "hostile" into the job's working folder.
HOSTILE = "'$(touch hostile)'"
REFUSAL = ", which a job's shell command cannot carry safely"
ADVICE = " (give it in a --configfile)"


def hostile_files(top):
    return [os.path.join(d, f) for d, _, files in os.walk(top) for f in files if f == "hostile"]


class JobCommands(Skipping):
    """Snakemake starts each job through a shell command, on local cores as
    through --cluster CMD (here a submit command that records its calls and
    runs the job script with bash): every --config word, each --configfile
    path and the workflow's path are refused if they hold ', \\ or a control
    character, the working folder if it holds anything a shell reads as more
    than itself, and on a cluster also the input and outdir from wherever:
    one line naming it, before any job; nothing is submitted and no command
    in them runs. Other values inside a config file, and locally its input
    and outdir, reach no job's command and are taken."""

    def setUp(self):
        super().setUp()
        self.vcf = self.path("cohort.vcf.gz")
        cohort(self.vcf, "1,2", 20, 100, "-c", "0=0.1")
        self.hostile_vcf = self.path(f"c{HOSTILE}.vcf.gz")
        for ext in ("", ".tbi"):
            shutil.copyfile(self.vcf + ext, self.hostile_vcf + ext)
        self.calls = self.path("submitted")
        self.submit = self.path("submit")
        write(self.submit, f"#!/bin/sh\necho \"$@\" >> {shlex.quote(self.calls)}\n"
              "exec bash \"$@\"\n", 0o755)

    def run_on(self, where, config, cwd=None, **kwargs):
        """A run on local cores or through the recording submit command; a
        key set to None is left to the config file."""
        items = dict(input=self.vcf, outdir=self.path("out"), report=0)
        items.update(config)
        extra = ["--cluster", self.submit, "--jobs", "2"] if where == "cluster" else []
        return snakemake(cwd or self.tmp, items, *extra, **kwargs)

    def test_refused(self):
        configfile = self.path(f"c{HOSTILE}.yaml")
        write(configfile, "report: 0\n")
        hostile_input = self.path("hostile-input.yaml")
        write(hostile_input, f"input: \"{self.hostile_vcf}\"\n")
        hostile_outdir = self.path("hostile-outdir.yaml")
        write(hostile_outdir, f"outdir: \"{self.path('out' + HOSTILE)}\"\n")
        folders = [self.path("it's"), self.path("a b"), self.path("$(touch hostile)")]
        for folder in folders:
            os.mkdir(folder)
        snakefile = os.path.join(self.path("wf'1"), "workflow", "Snakefile")
        shutil.copytree(os.path.join(SOURCE_DIR, "workflow"), os.path.dirname(snakefile))
        both, cluster = ("local", "cluster"), ("cluster",)
        cases = [
            (both, dict(options=f"--threshold 0.05 {HOSTILE}"), {},
             "options holds a single quote (')" + REFUSAL + ADVICE),
            (both, dict(options="--af af\\.bcf"), {},
             "options holds a backslash (\\)" + REFUSAL + ADVICE),
            (both, dict(options="--threshold\t0.05"), {},
             "options holds a control character (U+0009)" + REFUSAL + ADVICE),
            (both, dict(input=self.hostile_vcf), {}, "input holds a single quote (')" + REFUSAL),
            (both, dict(outdir=self.path("out" + HOSTILE)), {},
             "outdir holds a single quote (')" + REFUSAL),
            (both, dict(), dict(configfile=configfile),
             f"--configfile {configfile!r} holds a single quote (')" + REFUSAL),
            (both, dict(), dict(snakefile=snakefile),
             f"the workflow's path {snakefile!r} holds a single quote (')" + REFUSAL),
            (both, dict(), dict(cwd=folders[0]),
             f"the working folder {folders[0]!r} holds a single quote (')" + REFUSAL),
            (both, dict(), dict(cwd=folders[1]),
             f"the working folder {folders[1]!r} holds a space" + REFUSAL),
            (both, dict(), dict(cwd=folders[2]),
             f"the working folder {folders[2]!r} holds $ (U+0024)" + REFUSAL),
            (cluster, dict(input=None), dict(configfile=hostile_input),
             "input holds a single quote (')" + REFUSAL),
            (cluster, dict(outdir=None), dict(configfile=hostile_outdir),
             "outdir holds a single quote (')" + REFUSAL),
        ]
        for wheres, config, how, line in cases:
            for where in wheres:
                with self.subTest(where=where, config=config, how=how):
                    r = self.run_on(where, config, **how)
                    self.assertEqual((r.returncode, workflow_lines(r)),
                                     (1, ["Morvane workflow: " + line]), r.stderr)
                    self.assertFalse(os.path.exists(self.calls))
                    self.assertEqual(hostile_files(self.tmp), [])
                    self.assertEqual([f for f in os.listdir(self.tmp) if f.startswith("out")],
                                     [])

    def test_taken(self):
        """Locally a config file's input, outdir and options may hold
        quotes; on a cluster its options: the same table either way, and no
        command in them runs."""
        options = "options: \"--threshold '0.05'\"\n"
        local_config = self.path("local.yaml")
        write(local_config, f"input: \"{self.hostile_vcf}\"\n"
              f"outdir: \"{self.path('local' + HOSTILE)}\"\n" + options)
        local = self.run_on("local", dict(input=None, outdir=None), configfile=local_config)
        self.assertEqual(local.returncode, 0, local.stderr)
        cluster_config = self.path("cluster.yaml")
        write(cluster_config, options)
        r = self.run_on("cluster", dict(outdir=self.path("cluster")), configfile=cluster_config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(self.calls))
        table = read(self.path("cluster/estimates.tsv"))
        self.assertEqual(read(self.path(f"local{HOSTILE}/estimates.tsv")), table)
        self.assertNotEqual(table, plugin([self.vcf], self.tmp))
        self.assertEqual(hostile_files(self.tmp), [])


class SlurmRefusal(Skipping):
    """With --slurm against stand-ins of sbatch (which records its call and
    runs the --wrap command as sbatch would), sinfo and sacct on PATH: a
    hostile --config value, or an input inside a config file, is refused with
    its one line; sbatch is never called and nothing runs."""

    def test_refused(self):
        vcf = self.path(f"c{HOSTILE}.vcf.gz")
        cohort(vcf, "1,2", 20, 100)
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        calls = self.path("sbatch-calls")
        write(os.path.join(bin_dir, "sbatch"),
              f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> {shlex.quote(calls)}\n"
              "for a in \"$@\"; do case $a in --wrap=*) sh -c \"${a#--wrap=}\";; esac; done\n"
              "echo 'sbatch: error: a stand-in' >&2\nexit 1\n", 0o755)
        write(os.path.join(bin_dir, "sinfo"), "#!/bin/sh\necho PARTITION\necho 'debug*'\n", 0o755)
        write(os.path.join(bin_dir, "sacct"), "#!/bin/sh\n", 0o755)
        env = dict(PATH=bin_dir + os.pathsep + os.environ["PATH"], USER="morvane")
        inside = self.path("input.yaml")
        write(inside, f"input: \"{vcf}\"\n")
        plain = self.path("plain.vcf.gz")
        for ext in ("", ".tbi"):
            shutil.copyfile(vcf + ext, plain + ext)
        for config, configfile, line in [
                (dict(input=plain, options=f"--threshold 0.05 {HOSTILE}"), None,
                 "options holds a single quote (')" + REFUSAL + ADVICE),
                (dict(), inside, "input holds a single quote (')" + REFUSAL)]:
            with self.subTest(config=config, configfile=configfile):
                r = snakemake(self.tmp, dict(dict(outdir=self.path("out"), report=0), **config),
                              "--slurm", "--jobs", "2", configfile=configfile, env=env)
                self.assertEqual((r.returncode, workflow_lines(r)),
                                 (1, ["Morvane workflow: " + line]), r.stderr)
                self.assertFalse(os.path.exists(calls))
                self.assertEqual(hostile_files(self.tmp), [])
                self.assertFalse(os.path.exists(self.path("out")))


if __name__ == "__main__":
    if SNAKEMAKE is None:
        print("snakemake is not installed (Debian's snakemake, scripts/install-deps): "
              "the workflow tests are skipped")
        sys.exit(77)
    unittest.main()
