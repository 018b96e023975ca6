# The workflow's settings (checked by rules/settings.smk), its shards and the
# commands its rules run (included by workflow/Snakefile).

import math
import os
import shutil
import subprocess

from snakemake.exceptions import WorkflowError


def tool(command, name, fallback):
    """A configured command, else NAME on PATH, else the repository's copy."""
    if command:
        return command
    return shutil.which(name) or os.path.join(workflow.basedir, "..", fallback)


SETTINGS = check_config(workflow, config)
INPUTS = SETTINGS["input"]
OUTDIR = SETTINGS["outdir"]
SHARDS = SETTINGS["shards"]
THREADS = SETTINGS["threads"]
OPTIONS = SETTINGS["options"]
STATS = SETTINGS["stats"]
SOURCES = SETTINGS["sources"]
SOURCE_MIN = SETTINGS["source_min"]
BATCHES = SETTINGS["batches"]
REPORT = SETTINGS["report"]
HOST = SETTINGS["host"]
PLUGINS = SETTINGS["plugins"]
LISTER = tool(SETTINGS["lister"], "morvane-shards", "build/tools/morvane-shards")
REPORT_TOOL = tool(SETTINGS["report_tool"], "morvane-report", "tools/morvane-report")


def lister(*args):
    """The shard lister's lines for args; its failure (an input missing or
    without an index) stops the workflow with its own last line."""
    try:
        r = subprocess.run([LISTER, *args], capture_output=True, text=True)
    except OSError as e:
        stop(f"lister is the shard lister's command, not {LISTER!r} ({e.strerror})")
    if r.returncode != 0:
        last = r.stderr.strip().split("\n")[-1]
        stop(f"input {args[-1]!r}: {last or f'the shard lister ended with status {r.returncode}'}")
    return r.stdout.split("\n")[:-1]


# The shards of every input, read from its index when the file is parsed:
# REGIONS[f][s] is shard s of input f.
REGIONS = [lister(*([] if SHARDS == "contig" else ["-n", SHARDS]), path) for path in INPUTS]
SAMPLES = [int(lister("--samples", path)[0]) for path in INPUTS]
SUMS = [
    f"{OUTDIR}/shards/{f}/{s}.sums" for f in range(len(INPUTS)) for s in range(len(REGIONS[f]))
]
SOURCE_SUMS = [
    f"{OUTDIR}/shards/{f}/{s}.source-sums"
    for f in range(len(INPUTS))
    for s in range(len(REGIONS[f]))
]


def job_mem_mb(wildcards):
    """Memory of one job in MB: measured as a fixed part, the thread pool's
    batches and a part per sample (README), doubled for room, and at least
    100 MB."""
    if SETTINGS["mem_mb"] > 0:
        return SETTINGS["mem_mb"]
    n = SAMPLES[int(wildcards.file)] if hasattr(wildcards, "file") else max(SAMPLES)
    pool = MEM_POOL_MB + THREADS * MEM_THREAD_MB if THREADS > 1 else 0
    return max(100, int(math.ceil(2 * (MEM_FIXED_MB + pool + n * MEM_SAMPLE_MB))))


# Peak memory of a --sums run through the stand-in host: 5.3 MiB at 2,000
# samples, 14.7 MiB at 50,000 (0.2 KiB a sample); a pool of 1 to 7 threads
# added 8 to 10 MiB.
MEM_FIXED_MB, MEM_POOL_MB, MEM_THREAD_MB, MEM_SAMPLE_MB = 8, 8, 0.5, 0.00025


def flagged_count(estimates):
    """The samples the table flags, as --flagged counts them; the most
    --sources takes (200) while the table is not there yet."""
    try:
        with open(estimates) as f:
            next(f)
            return sum(1 for line in f if float(line.split("\t")[1]) >= float(SOURCE_MIN))
    except (OSError, StopIteration, IndexError, ValueError):
        return 200


def source_mem_mb(wildcards, input):
    """A shard job's memory for sources: its usual share and 44 bytes per
    (flagged sample, candidate) pair of one pass (at most 200 flagged
    samples' pairs: more are scored in groups), doubled."""
    n = SAMPLES[int(wildcards.file)]
    pairs_mb = 44 * min(flagged_count(input.estimates), 200) * n / 1e6
    return job_mem_mb(wildcards) + int(math.ceil(2 * pairs_mb))


def source_disk_mb(wildcards, input):
    """A shard's source sums file: 44 bytes per pair of every flagged
    sample (fewer with batches)."""
    n = SAMPLES[int(wildcards.file)]
    return max(1, int(math.ceil(44 * flagged_count(input.estimates) * n / 1e6)))


def source_merge_mem_mb(wildcards, input):
    """The merge of source sums holds one file and the added sums: twice
    44 bytes per pair, doubled."""
    n = max(SAMPLES)
    flagged = flagged_count(f"{OUTDIR}/estimates.tsv")
    return max(100, int(math.ceil(2 * (MEM_FIXED_MB + 2 * 44 * flagged * n / 1e6))))


def region(wildcards):
    return REGIONS[int(wildcards.file)][int(wildcards.shard)]


def shard_args(vcf, sums, region):
    """One shard's run: its region by position, its sums; its own table is
    not kept. The plugin's --threads is its pool beside the reading thread."""
    return [*OPTIONS, "--threads", THREADS - 1, "-r", region, "--regions-overlap", 0,
            "--sums", sums, "-e", os.devnull, vcf]


def merge_args(sums, table, stats=False):
    return ["--merge", *(["--stats"] if stats else []), "-e", table, *sums]


def source_shard_args(vcf, estimates, sums, region):
    """One shard's source sums for the samples the merged table flags."""
    return [*OPTIONS, "--threads", THREADS - 1, "-r", region, "--regions-overlap", 0,
            "--flagged", estimates, "--source-min", SOURCE_MIN,
            *(["--batches", BATCHES] if BATCHES else []), "--sums", sums, vcf]


PLUGIN = "Morvane"


def morvane(args, log):
    """Runs the host's +Morvane with args (a list: no shell, no quoting),
    its standard error into log."""
    env = dict(os.environ)
    if PLUGINS:
        env["BCFTOOLS_PLUGINS"] = os.path.abspath(PLUGINS)
    with open(str(log), "w") as err:
        subprocess.run([HOST, f"+{PLUGIN}", *map(str, args)], env=env, stderr=err, check=True)


def draw_report(estimates, png, multiqc, flagged, log):
    with open(str(flagged), "w") as out, open(str(log), "w") as err:
        subprocess.run(
            [REPORT_TOOL, str(estimates), "-o", str(png), "--multiqc", str(multiqc)],
            stdout=out,
            stderr=err,
            check=True,
        )


def run_job(rule_name, input, output, params, log):
    """The command of each rule, kept here so that the rules stay short."""
    if rule_name == "shard":
        morvane(shard_args(input[0], output[0], params.region), log)
    elif rule_name == "merge":
        morvane(merge_args(input, output[0], STATS), log)
    elif rule_name == "source_shard":
        morvane(source_shard_args(input.vcf, input.estimates, output[0], params.region), log)
    elif rule_name == "sources":
        morvane(merge_args(input, output[0]), log)
    elif rule_name == "report":
        draw_report(input[0], output.png, output.multiqc, output.flagged, log)
    else:
        raise WorkflowError(f"no command for the rule {rule_name}")
