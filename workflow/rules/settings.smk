# The workflow's settings: one check of every key, run while Snakemake reads
# the workflow, before any job (included by workflow/Snakefile).
#
# A bad value stops the workflow with one line of its own on standard error,
# naming the key. Snakemake prints its own location lines and frames for any
# exception raised here, SystemExit included, so stop() ends the process
# itself.

import math
import os
import re
import shlex
import sys


configfile: os.path.join(workflow.basedir, "config.yaml")


def stop(message):
    """Ends the workflow with MESSAGE as its one line on standard error."""
    sys.stdout.flush()
    sys.stderr.write(f"Morvane workflow: {message}\n")
    sys.stderr.flush()
    os._exit(1)


def shown(value):
    """A value as a message shows it: on one line, an empty one said so."""
    return "empty" if value is None or value == "" else repr(value)


def is_whole(value):
    """An integer as YAML or --config gives it (int, or digits in a string
    from a quoted YAML value); a bool is not one."""
    if isinstance(value, bool):
        return False
    return isinstance(value, int) or (isinstance(value, str) and re.fullmatch(r"[0-9]+", value))


def as_whole(low, what):
    """A check of an integer, LOW or more."""

    def check(value):
        if is_whole(value) and int(value) >= low:
            return int(value)
        raise ValueError(f"is {what}, not {shown(value)}")

    return check


def as_text(what, empty=True):
    """A check of a text (a path or a command); EMPTY: whether it may be
    empty (None, from a key given as KEY=, counts as empty)."""

    def check(value):
        if value is None:
            value = ""
        if isinstance(value, (bool, list, dict)) or (not empty and not str(value).strip()):
            raise ValueError(f"is {what}, not {shown(value)}")
        return str(value)

    return check


def as_inputs(value):
    """One path, a comma-separated list of paths, or a YAML list; empty
    names are dropped."""
    items = value if isinstance(value, list) else str(value or "").split(",")
    paths = [str(v) for v in items if v is not None and str(v) != ""]
    if isinstance(value, (bool, dict)) or any(isinstance(v, (bool, list, dict)) for v in items) \
            or not paths:
        raise ValueError("is one indexed VCF/BCF or a list of them (--config "
                         f"input=FILE[,FILE...]), not {shown(value)}")
    return paths


def as_outdir(value):
    """A folder; braces would be read by Snakemake as wildcards of every
    output under it."""
    what = "a folder (without { or })"
    name = as_text(what, empty=False)(value)
    if "{" in name or "}" in name:
        raise ValueError(f"is {what}, not {shown(value)}")
    return os.path.normpath(name)


def as_shards(value):
    """contig, or a number of regions in the shard lister's range."""
    if value == "contig":
        return value
    if is_whole(value) and 1 <= int(value) <= 1000000:
        return str(int(value))
    raise ValueError(f"is 'contig' or a number of regions from 1 to 1000000, not {shown(value)}")


def as_options(value):
    """The plugin's options for every shard job, split as a shell would."""
    if isinstance(value, (bool, list, dict)):
        raise ValueError(f"is one string of the plugin's options, not {shown(value)}")
    try:
        return shlex.split(str(value or ""))
    except ValueError as e:
        raise ValueError(f"is the plugin's options as a shell splits them, not {shown(value)} "
                         f"({e})")


FLAG_WORDS = {"1": True, "true": True, "yes": True, "on": True,
              "0": False, "false": False, "no": False, "off": False, "": False}


def as_flag(value):
    """A switch; a key given as KEY= is off."""
    word = "" if value is None else str(value).strip().lower()
    if isinstance(value, (list, dict)) or word not in FLAG_WORDS:
        raise ValueError(f"is 1 or 0 (or yes/no, true/false, on/off), not {shown(value)}")
    return FLAG_WORDS[word]


def as_number(value):
    """A finite number, given to the plugin as the shortest text that reads
    back as the same double."""
    v = math.nan
    if value is not None and not isinstance(value, (bool, list, dict)):
        try:
            v = float(value)
        except ValueError:
            pass
    if not math.isfinite(v):
        raise ValueError(f"is a number, not {shown(value)}")
    return repr(v)


# Every key the workflow reads, with its check: the check takes the value as
# YAML or --config gives it (None for KEY=) and returns the value the rules
# use, or raises ValueError with the rest of the line after the key.
CONFIG_CHECKS = {
    "input": as_inputs,
    "outdir": as_outdir,
    "shards": as_shards,
    "threads": as_whole(1, "a whole number of cores, 1 or more"),
    "mem_mb": as_whole(0, "a whole number of MB, 0 or more"),
    "options": as_options,
    "stats": as_flag,
    "sources": as_flag,
    "source_min": as_number,
    "batches": as_text("a sample sheet, or empty"),
    "report": as_flag,
    "host": as_text("the command that loads plugins", empty=False),
    "plugins": as_text("the folder of Morvane.so, or empty"),
    "lister": as_text("the shard lister's command, or empty"),
    "report_tool": as_text("the report tool's command, or empty"),
}


# Snakemake starts each job of a run: rule through a shell command, on
# local cores too (a new Snakemake, unless --force-use-threads), writing
# into it every --config word, each --configfile path and the workflow's
# path as Python's repr() of each: a text holding ' is put in double quotes,
# where $(...), backticks and " expand, and \ and control characters come
# out altered (--slurm wraps the command once more). The working folder goes
# in unquoted (cd DIR, sbatch -D DIR). On a cluster the paths of the job's
# inputs join them (--wait-for-files): every input, and outdir, under which
# the later jobs' inputs lie, wherever they were given. Other values inside
# a --configfile never reach the command, so there they may hold anything.
# Each text comes with the advice its refusal gives.
def job_command_texts(workflow, config):
    for word in workflow.config_args or []:
        key = word.split("=", 1)[0]
        yield key, word, "" if key in ("input", "outdir") else " (give it in a --configfile)"
    for path in workflow.overwrite_configfiles or []:
        yield f"--configfile {path!r}", path, ""
    yield f"the workflow's path {workflow.main_snakefile!r}", workflow.main_snakefile, ""
    if not workflow.run_local:
        for key in ("input", "outdir"):
            value = config.get(key)
            for v in value if isinstance(value, list) else [value]:
                if v is not None:
                    yield key, str(v), ""


def unsafe_character(text):
    """The first character of TEXT that a job's shell command cannot carry
    as Python's repr() writes it, named; None if there is none. repr()
    escapes exactly the characters that are not printable."""
    for c in text:
        if c == "'":
            return "a single quote (')"
        if c == "\\":
            return "a backslash (\\)"
        if not c.isprintable():
            kind = "a control" if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 else "an unprintable"
            return f"{kind} character (U+{ord(c):04X})"
    return None


def unquoted_unsafe_character(text):
    """The first character of TEXT that a shell reads as more than itself
    in an unquoted word, named; None if there is none: those shlex.quote()
    leaves unquoted pass, and printable ones past ASCII, ordinary to a
    shell."""
    for c in text:
        if not (c.isalnum() or c in "_./+,:@%=-" or (ord(c) >= 0x80 and c.isprintable())):
            return unsafe_character(c) or ("a space" if c == " " else f"{c} (U+{ord(c):04X})")
    return None


def job_command_problem(workflow, config):
    """The first text the jobs' shell commands cannot carry, as a line
    naming it; None if there is none."""
    for name, value, advice in job_command_texts(workflow, config):
        c = unsafe_character(value)
        if c:
            return f"{name} holds {c}, which a job's shell command cannot carry safely{advice}"
    folder = workflow.workdir_init
    c = unquoted_unsafe_character(folder)
    if c:
        return (f"the working folder {folder!r} holds {c}, which a job's shell command cannot "
                "carry safely")
    return None


def check_config(workflow, config):
    """The settings of the run, each key's value checked; the first bad one
    stops the workflow with one line naming it."""
    problem = job_command_problem(workflow, config)
    if problem:
        stop(problem)
    settings = {}
    for key, check in CONFIG_CHECKS.items():
        try:
            settings[key] = check(config.get(key))
        except ValueError as e:
            stop(f"{key} {e}")
    return settings
