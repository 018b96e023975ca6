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
import shutil
import subprocess
import sys

import snakemake.common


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


def as_range(what, low, high=math.inf, empty=False):
    """A check of a number above LOW and at most HIGH, as the plugin's
    as_number gives it; EMPTY: whether it may be empty (None then)."""

    def check(value):
        if empty and (value is None or value == ""):
            return None
        try:
            text = as_number(value)
        except ValueError:
            text = None
        if text is None or not low < float(text) <= high:
            raise ValueError(f"is {what}, not {shown(value)}")
        return text

    return check


def retired(advice):
    """A key no longer read: given a value, it is refused with ADVICE."""

    def check(value):
        if value is None:
            return None
        raise ValueError(f"is retired, not {shown(value)}: {advice}")

    return check


def reads_settings(check):
    """Marks a check that also takes the settings of the keys before it."""
    check.reads_settings = True
    return check


# This repository's build, where bash scripts/run-example puts it.
REPOSITORY = os.path.normpath(os.path.join(workflow.basedir, ".."))
BUILT_HOST = os.path.join(REPOSITORY, "build", "plugin-host")
BUILT_PLUGINS = os.path.join(REPOSITORY, "build", "plugins")
BUILT_LISTER = os.path.join(REPOSITORY, "build", "tools", "morvane-shards")
REPORT_SCRIPT = os.path.join(REPOSITORY, "tools", "morvane-report")
# What the plugin prints first when asked for its usage (-h).
PLUGIN = "Morvane"
PLUGIN_ABOUT = "About: Detects and estimates sample contamination."
# Snakemake starts every job as a Snakemake of its own that reads this file
# again: what the main process checked once (that the host loads the
# plugin) a job need not ask again.
IN_JOB = workflow.mode != snakemake.common.Mode.default


def is_program(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def found(built, name, key, what, is_built=is_program, built_name=None):
    """A tool left empty: this repository's build of it (when is_built),
    else NAME on PATH; neither stops the workflow naming the key to set."""
    if is_built(built):
        return built
    on_path = shutil.which(name)
    if on_path:
        return on_path
    built_name = built_name or f"{os.path.relpath(built, REPOSITORY)} is"
    raise ValueError(f"is empty and no {what} was found (this repository's {built_name} not "
                     f"built and {name} is not on PATH): run bash scripts/run-example, or set "
                     f"{key}=COMMAND")


def loads_plugin(host, plugins):
    """Whether HOST, given PLUGINS as its plugin path (or its own), loads
    Morvane.so: the plugin then prints its usage."""
    env = dict(os.environ)
    if plugins:
        env["BCFTOOLS_PLUGINS"] = os.path.abspath(plugins)
    try:
        r = subprocess.run([host, f"+{PLUGIN}", "-h"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, env=env, timeout=60)
    except OSError as e:
        raise ValueError(f"is the command that loads plugins, not {shown(host)} ({e.strerror})")
    except subprocess.TimeoutExpired:
        return False
    return PLUGIN_ABOUT in r.stdout + r.stderr


def as_plugins(value):
    """Empty (the host's own plugin path), or a folder that holds Morvane.so."""
    what = "the folder of Morvane.so, or empty"
    folder = as_text(what)(value)
    if folder and not os.path.isfile(os.path.join(folder, "Morvane.so")):
        raise ValueError(f"is {what}, not {shown(value)} (no Morvane.so in it)")
    return folder


@reads_settings
def as_host(value, settings):
    """The host and the folder it loads Morvane.so from, as a pair. Left
    empty: this repository's build/plugin-host with build/plugins when both
    are built, else bcftools on PATH with plugins (or its own plugin path)."""
    plugins = settings["plugins"]
    host = as_text("the command that loads plugins")(value)
    if not host:
        host = found(BUILT_HOST, "bcftools", "host", "host",
                     is_built=lambda path: is_program(path) and os.path.isfile(
                         os.path.join(BUILT_PLUGINS, "Morvane.so")),
                     built_name="build/plugin-host and build/plugins are")
        if host == BUILT_HOST:
            plugins = plugins or BUILT_PLUGINS
    if not IN_JOB and not loads_plugin(host, plugins):
        if plugins:
            raise ValueError(f"{shown(host)} does not load Morvane.so from plugins "
                             f"{shown(plugins)}: set host=COMMAND, a host of bcftools plugins")
        raise ValueError(f"{shown(host)} does not find Morvane.so on its plugin path: set "
                         "plugins=FOLDER, the folder of Morvane.so")
    return host, plugins


def as_lister(value):
    """The shard lister; left empty, this repository's build of it, else
    morvane-shards on PATH."""
    lister = as_text("the shard lister's command, or empty")(value)
    return lister or found(BUILT_LISTER, "morvane-shards", "lister", "shard lister")


@reads_settings
def as_report_tool(value, settings):
    """The report tool, when a rule runs it (report=1 or sources=1); left
    empty, this repository's tools/morvane-report, else morvane-report on
    PATH."""
    tool = as_text("the report tool's command, or empty")(value)
    if tool or not (settings["report"] or settings["sources"]):
        return tool
    return found(REPORT_SCRIPT, "morvane-report", "report_tool", "report tool")


# Every key the workflow reads, with its check: the check takes the value as
# YAML or --config gives it (None for KEY=), and those marked reads_settings
# also the settings of the keys above them; it returns the value the rules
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
    "source_min": retired("sources=1 scores the samples the report flags: set its rule with "
                          "min_estimate (and alpha, fdr, sd)"),
    "min_estimate": as_number,
    "alpha": as_range("a probability above 0 and at most 1", 0, 1),
    "fdr": as_range("empty or a false discovery rate above 0 and at most 1", 0, 1, empty=True),
    "sd": as_range("a number of robust SDs above 0", 0),
    "batches": as_text("a sample sheet, or empty"),
    "report": as_flag,
    "plugins": as_plugins,
    "host": as_host,
    "lister": as_lister,
    "report_tool": as_report_tool,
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
            if getattr(check, "reads_settings", False):
                settings[key] = check(config.get(key), settings)
            else:
                settings[key] = check(config.get(key))
        except ValueError as e:
            stop(f"{key} {e}")
    return settings
