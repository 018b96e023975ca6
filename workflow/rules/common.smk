# The workflow's settings (checked by rules/settings.smk), its shards and the
# commands its rules run (included by workflow/Snakefile).

import math
import os
import subprocess

from snakemake.exceptions import WorkflowError


SETTINGS = check_config(workflow, config)
INPUTS = SETTINGS["input"]
OUTDIR = SETTINGS["outdir"]
SHARDS = SETTINGS["shards"]
THREADS = SETTINGS["threads"]
OPTIONS = SETTINGS["options"]
STATS = SETTINGS["stats"]
SOURCES = SETTINGS["sources"]
BATCHES = SETTINGS["batches"]
REPORT = SETTINGS["report"]
HOST, PLUGINS = SETTINGS["host"]
LISTER = SETTINGS["lister"]
REPORT_TOOL = SETTINGS["report_tool"]
# The report's rule, for the flag step and the report alike.
# The p-value test is passed on only with stats=1, since without pval
# the report would warn that it is not used.
RULE = ["--min-estimate", SETTINGS["min_estimate"], "--sd", SETTINGS["sd"],
        *((["--fdr", SETTINGS["fdr"]] if SETTINGS["fdr"] else ["--alpha", SETTINGS["alpha"]])
          if STATS else [])]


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


def one_cohort(names):
    """Stops the workflow unless every input carries the first one's
    samples in its order, as the merge needs."""
    for path, own in zip(INPUTS[1:], names[1:]):
        if own != names[0]:
            k = next((k for k, (a, b) in enumerate(zip(own, names[0])) if a != b), None)
            which = (f"{len(own)} samples, not {len(names[0])}" if k is None else
                     f"its sample {k + 1} is {own[k]!r}, not {names[0][k]!r}")
            stop(f"input {path!r} carries other samples than {INPUTS[0]!r} ({which}): the files "
                 "of a list are one cohort's, with the same samples in the same order")


# The shards of every input, read from its index when the file is parsed:
# REGIONS[f][s] is shard s of input f.
NAMES = [lister("--names", path) for path in INPUTS]
if not IN_JOB:
    one_cohort(NAMES)
REGIONS = [lister(*([] if SHARDS == "contig" else ["-n", SHARDS]), path) for path in INPUTS]
SAMPLES = [len(names) for names in NAMES]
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
    batches and a part per sample (docs/workflow.md), doubled for room, and
    at least 100 MB."""
    if SETTINGS["mem_mb"] > 0:
        return SETTINGS["mem_mb"]
    n = SAMPLES[int(wildcards.file)] if hasattr(wildcards, "file") else max(SAMPLES)
    pool = MEM_POOL_MB + THREADS * MEM_THREAD_MB if THREADS > 1 else 0
    return max(100, int(math.ceil(2 * (MEM_FIXED_MB + pool + n * MEM_SAMPLE_MB))))


# Peak memory of a --sums run through the stand-in host: 5.3 MiB at 2,000
# samples, 14.7 MiB at 50,000 (0.2 KiB a sample); a pool of 1 to 7 threads
# added 8 to 10 MiB.
MEM_FIXED_MB, MEM_POOL_MB, MEM_THREAD_MB, MEM_SAMPLE_MB = 8, 8, 0.5, 0.00025


# The flag step's list, which the source jobs score.
FLAG_LIST = f"{OUTDIR}/flag/flagged.tsv"


def flagged_count(flagged):
    """The samples of the flagged list that --flagged scores (those with a
    finite estimate); the most source sums hold (200) while the list is not
    there yet."""
    try:
        with open(flagged) as f:
            next(f)
            return sum(1 for line in f if math.isfinite(float(line.split("\t")[1])))
    except (OSError, StopIteration, IndexError, ValueError):
        return 200


def source_mem_mb(wildcards, input):
    """A shard job's memory for sources: its usual share and 44 bytes per
    (flagged sample, candidate) pair of one pass (at most 200 flagged
    samples' pairs: more are scored in groups), doubled."""
    n = SAMPLES[int(wildcards.file)]
    pairs_mb = 44 * min(flagged_count(input.flagged), 200) * n / 1e6
    return job_mem_mb(wildcards) + int(math.ceil(2 * pairs_mb))


def source_disk_mb(wildcards, input):
    """A shard's source sums file: 44 bytes per pair of every flagged
    sample (fewer with batches)."""
    n = SAMPLES[int(wildcards.file)]
    return max(1, int(math.ceil(44 * flagged_count(input.flagged) * n / 1e6)))


def source_merge_mem_mb(wildcards, input):
    """The merge of source sums holds one file and the added sums: twice
    44 bytes per pair, doubled."""
    n = max(SAMPLES)
    flagged = flagged_count(FLAG_LIST)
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


def source_shard_args(vcf, flagged, sums, region):
    """One shard's source sums for every sample of the flagged list."""
    return [*OPTIONS, "--threads", THREADS - 1, "-r", region, "--regions-overlap", 0,
            "--flagged", flagged, *(["--batches", BATCHES] if BATCHES else []), "--sums", sums, vcf]


PLUGIN = "Morvane"


def morvane(args, log):
    """Runs the host's +Morvane with args (a list: no shell, no quoting),
    its standard error into log."""
    env = dict(os.environ)
    if PLUGINS:
        env["BCFTOOLS_PLUGINS"] = os.path.abspath(PLUGINS)
    with open(str(log), "w") as err:
        subprocess.run([HOST, f"+{PLUGIN}", *map(str, args)], env=env, stderr=err, check=True)


def morvane_report(args, flagged, log):
    """Runs the report tool with the report's rule and args, its flagged
    list into flagged."""
    with open(str(flagged), "w") as out, open(str(log), "w") as err:
        subprocess.run([REPORT_TOOL, *map(str, RULE), *map(str, args)], stdout=out, stderr=err,
                       check=True)


def report_args(input, output):
    """The full report: the picture, the page, MultiQC's files and, with
    sources=1, each flagged sample's source."""
    sources = ["--sources", input.sources] if SOURCES else []
    return [input.estimates, *sources, "-o", output.png, "--html", output.html, "--multiqc",
            output.multiqc]


def run_job(rule_name, input, output, params, log):
    """The command of each rule, kept here so that the rules stay short."""
    if rule_name == "shard":
        morvane(shard_args(input[0], output[0], params.region), log)
    elif rule_name == "merge":
        morvane(merge_args(input, output[0], STATS), log)
    elif rule_name == "flag":
        morvane_report([input[0]], output[0], log)
    elif rule_name == "source_shard":
        morvane(source_shard_args(input.vcf, input.flagged, output[0], params.region), log)
    elif rule_name == "sources":
        morvane(merge_args(input, output[0]), log)
    elif rule_name == "report":
        morvane_report(report_args(input, output), output.flagged, log)
    else:
        raise WorkflowError(f"no command for the rule {rule_name}")
