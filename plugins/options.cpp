/*  options.cpp -- the usage text, the defaults, the option table and the
    parsers that fill the settings (options.h).
*/

#include "options.h"

#include "bcftools.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace morvane {

// Turns the command line into one settings_t that the rest of the program reads. The steps run in
// a fixed order: settings_init writes the defaults, parse_args overwrites them option by option
// through the small value parsers and then sorts out the positional arguments, and check_settings
// applies the rules that need the complete set. The option table serves both getopt_long and the
// lookup of an option's name for messages. Bad values end the process through error(), so callers
// get no status to test. Text values are kept as pointers into argv, which must therefore outlive
// the settings.
#define MORVANE_URL "https://github.com/morvane/morvane"

// The text is one string literal joined at compile time, so callers must not free it. The defaults
// in square brackets are typed by hand: changing a value in settings_init, such as 0.1, 5 or 0.02,
// means changing it here too.
const char *usage_text(void)
{
    return "\n"
        "About: Detects and estimates sample contamination. (version " MORVANE_VERSION " " MORVANE_URL ")\n"
        "[ Jun G, Flickinger M, Hetrick KN, Romm JM, Doheny KF, Abecasis GR, Boehnke M, Kang HM. Detecting and estimating contamination of human DNA samples in sequencing and array-based genotype data.\n"
        "Am J Hum Genet 2012;91(5):839-848. https://doi.org/10.1016/j.ajhg.2012.09.004 ]\n"
        "\n"
        "Usage: bcftools +Morvane [options] <in.vcf.gz>\n"
        "       bcftools +Morvane --merge [-e <file>] [--stats] <run.sums> [...]\n"
        "\n"
        "Plugin options:\n"
        "        --threshold <float>         minimum allele frequency for BAF regression [0.1]\n"
        "    -a, --af <file>                 file with allele frequency information\n"
        "        --tag <string>              allele frequency INFO tag [AC/AN]\n"
        "        --adjust-BAF                minimum number of genotypes for a cluster to median adjust BAF (-1 for no adjustment) [5]\n"
        "        --truncate-BAF              truncates BAF values between 0 and 1 and turns off adjustment to recover original behavior\n"
        "        --use-MAF                   uses minor allele frequency rather than A/B allele frequency to recover original behavior\n"
        "        --BAF-of-ALT                input BAF is of the ALT allele: take A as REF and B as ALT, without ALLELE_A/ALLELE_B\n"
        "        --stats                     also print each estimate's standard error, t statistic, one-sided p-value and call rate\n"
        "    -e, --estimates <file>          write BAF regression estimates to a file [standard output]\n"
        "    -o, --output <file>             write VCF output to a file\n"
        "    -O, --output-type u|b|v|z[0-9]  u/b: un/compressed BCF, v/z: un/compressed VCF, 0-9: compression level [v]\n"
        "    -r, --regions <region>          restrict to comma-separated list of regions\n"
        "    -R, --regions-file <file>       restrict to regions listed in a file\n"
        "        --regions-overlap 0|1|2     Include if POS in the region (0), record overlaps (1), variant overlaps (2) [1]\n"
        "    -t, --targets [^]<region>       similar to -r but streams rather than index-jumps. Exclude regions with \"^\" prefix\n"
        "    -T, --targets-file [^]<file>    similar to -R but streams rather than index-jumps. Exclude regions with \"^\" prefix\n"
        "        --targets-overlap 0|1|2     Include if POS in the region (0), record overlaps (1), variant overlaps (2) [0]\n"
        "        --threads <int>             number of extra output compression threads [0]\n"
        "    -s, --samples [^]<list>         comma separated list of samples to include (or exclude with \"^\" prefix)\n"
        "    -S, --samples-file [^]<file>    file of samples to include (or exclude with \"^\" prefix)\n"
        "        --force-samples             only warn about unknown subset samples\n"
        "    -W, --write-index[=FMT]         Automatically index the output files [off]\n"
        "        --sources <file>            write each contaminated sample's likeliest source among the other samples to a file\n"
        "        --source-min <float>        minimum estimate for a sample to be given a source with --sources [0.02]\n"
        "        --no-progress               do not show progress on a terminal\n"
        "        --sums <file>               also write this run's per-sample partial sums, for --merge\n"
        "        --merge                     read sums files in place of an input and print the table of their union\n"
        "        --flagged <file>            with --sources or --sums: score the samples of this estimates table at or above --source-min (of a flagged list, with a reason column: every sample with an estimate) as contaminated, without a first pass\n"
        "        --B-freq                    the --tag frequency is of the B allele (INFO/ALLELE_B), not of ALT\n"
        "        --batches <file>            with --sources or --flagged: a sample sheet (sample_id, batch); a sample's candidate sources are the other samples of its batch\n"
        "        --spill-dir <dir>           with --sources: keep what the scores need in a file in this folder, not in the sources table's folder\n"
        "        --no-spill                  with --sources: read the input again for the scores instead of keeping what they need\n"
        "\n"
        "Example:\n"
        "    bcftools +Morvane file.bcf\n"
        "    bcftools +Morvane --tag AF file.bcf\n"
        "    bcftools +Morvane --af 1kGP_high_coverage_Illumina.sites.bcf file.bcf\n"
        "    bcftools +Morvane --af 1kGP_high_coverage_Illumina.sites.bcf --truncate-BAF --use-MAF file.bcf\n"
        "\n";
}

// Must run before parse_args, which writes only what the user gave and tests merge_refused_opt
// before setting it.
void settings_init(settings_t *args)
{
    // Zero bytes stand for "not given": text settings become NULL, flags 0 and merge_refused_opt
    // 0. check_settings relies on this when it tests pointers such as af_tag or sources_fname.
    memset(args, 0, sizeof(*args));
    args->af_threshold = 0.1f;
    args->adj_baf = 5;
    args->estimate_fname = "-";
    args->output_type = FILE_TYPE_VCF;
    // -1 lies outside the 0 to 9 that parse_level accepts, so it stays distinct from an explicit
    // level 0.
    args->clevel = -1;
    args->regions_overlap = 1;
    args->targets_overlap = 0;
    args->source_min = 0.02;
}

/* Codes of the long options without a short letter: small numbers, which
   no option letter is. */
enum option_code_t {
    // Counting starts at 1 because merge_refused_opt uses 0 for "none". The codes must also stay
    // below '?' (63), the lowest character parse_args handles; the last one here is 21.
    OPT_THRESHOLD = 1,
    OPT_TAG,
    OPT_ADJUST_BAF,
    OPT_TRUNCATE_BAF,
    OPT_USE_MAF,
    OPT_THREADS,
    OPT_REGIONS_OVERLAP,
    OPT_TARGETS_OVERLAP,
    OPT_FORCE_SAMPLES,
    OPT_STATS,
    OPT_SOURCES,
    OPT_SOURCE_MIN,
    OPT_BAF_OF_ALT,
    OPT_NO_PROGRESS,
    OPT_SUMS,
    OPT_MERGE,
    OPT_FLAGGED,
    OPT_B_FREQ,
    OPT_BATCHES,
    OPT_SPILL_DIR,
    OPT_NO_SPILL,
};

// The NULL in the third column makes getopt_long return the fourth, which is the case label in
// parse_args. A new option needs a row here, a case there, a line in the usage text and, if a
// merge may take it, a place in merge_takes. The all-zero last row ends the table for getopt_long
// and for option_name. Since getopt_long accepts unambiguous prefixes, a new name can make a
// shortened one ambiguous, as "--thr" is between threshold and threads.
static const struct option loptions[] = {
    {"threshold", required_argument, NULL, OPT_THRESHOLD},
    {"af", required_argument, NULL, 'a'},
    {"tag", required_argument, NULL, OPT_TAG},
    {"adjust-BAF", required_argument, NULL, OPT_ADJUST_BAF},
    {"truncate-BAF", no_argument, NULL, OPT_TRUNCATE_BAF},
    {"use-MAF", no_argument, NULL, OPT_USE_MAF},
    {"estimates", required_argument, NULL, 'e'},
    {"output", required_argument, NULL, 'o'},
    {"output-type", required_argument, NULL, 'O'},
    {"threads", required_argument, NULL, OPT_THREADS},
    {"regions", required_argument, NULL, 'r'},
    {"regions-file", required_argument, NULL, 'R'},
    {"regions-overlap", required_argument, NULL, OPT_REGIONS_OVERLAP},
    {"targets", required_argument, NULL, 't'},
    {"targets-file", required_argument, NULL, 'T'},
    {"targets-overlap", required_argument, NULL, OPT_TARGETS_OVERLAP},
    {"samples", required_argument, NULL, 's'},
    {"samples-file", required_argument, NULL, 'S'},
    {"force-samples", no_argument, NULL, OPT_FORCE_SAMPLES},
    {"write-index", optional_argument, NULL, 'W'},
    {"stats", no_argument, NULL, OPT_STATS},
    {"sources", required_argument, NULL, OPT_SOURCES},
    {"source-min", required_argument, NULL, OPT_SOURCE_MIN},
    {"BAF-of-ALT", no_argument, NULL, OPT_BAF_OF_ALT},
    {"no-progress", no_argument, NULL, OPT_NO_PROGRESS},
    {"sums", required_argument, NULL, OPT_SUMS},
    {"merge", no_argument, NULL, OPT_MERGE},
    {"flagged", required_argument, NULL, OPT_FLAGGED},
    {"B-freq", no_argument, NULL, OPT_B_FREQ},
    {"batches", required_argument, NULL, OPT_BATCHES},
    {"spill-dir", required_argument, NULL, OPT_SPILL_DIR},
    {"no-spill", no_argument, NULL, OPT_NO_SPILL},
    {NULL, 0, NULL, 0}};

/* A whole value read as an int, base 0; -1 when text remains or it does not
   fit an int. */
static int parse_int(const char *text, int *value)
{
    char *end;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    long l = strtol(text, &end, 0);
    // Both range tests are needed: where long is wider than int, 3000000000 converts without
    // ERANGE and only the INT_MAX test stops it; where they are equally wide, only ERANGE shows
    // the overflow. Base 0 means "0x10" gives 16 and "010" gives 8.
    if (*end || errno == ERANGE || l < INT_MIN || l > INT_MAX) return -1;
    *value = (int)l;
    return 0;
}

/* A whole value read as a base-10 level from 0 to 9; -1 otherwise. */
static int parse_level(const char *text, int *level)
{
    char *end;
    long l = strtol(text, &end, 10);
    // No errno test is needed: on overflow strtol returns the largest or smallest long, and both
    // fall outside 0 to 9.
    if (*end || l < 0 || l > 9) return -1;
    *level = (int)l;
    return 0;
}

static float parse_threshold(const char *text)
{
    char *end;
    float thr = strtof(text, &end);
    if (*end) error("Could not parse: --threshold %s\n", text);
    // Written as a negated conjunction so that NaN, which fails both comparisons, is refused too.
    // Both ends are excluded: 0 and 1 are errors.
    if (!(thr > 0.0f && thr < 1.0f)) error("--threshold must input a value between 0 and 1\n");
    return thr;
}

static double parse_source_min(const char *text)
{
    char *end;
    double v = strtod(text, &end);
    // The empty text needs its own test, because strtod then converts nothing and leaves end on
    // the terminator, just as after a full read. isfinite refuses "inf", "nan" and overflowing
    // values such as 1e999; negative numbers pass.
    if (!text[0] || *end || !isfinite(v)) error("Could not parse: --source-min %s\n", text);
    return v;
}

static int parse_overlap_digit(const char *text, const char *option)
{
    // The whole text is compared, so "01" or "1 " is refused rather than read as a number.
    if (strcasecmp(text, "0") == 0) return 0;
    if (strcasecmp(text, "1") == 0) return 1;
    if (strcasecmp(text, "2") == 0) return 2;
    error("Could not parse: %s %s\n", option, text);
}

/* -O: a format letter and an optional level, or a bare level. An empty value
   names neither and is refused. */
static void parse_output_type(const char *text, settings_t *args)
{
    // A letter sets the format only; clevel keeps its earlier value unless a digit follows. "b9"
    // gives compressed BCF here and level 9 from the last test.
    switch (text[0]) {
    case 'v': args->output_type = FILE_TYPE_VCF; break;
    case 'z': args->output_type = FILE_TYPE_VCF | FILE_TYPE_COMPRESSED; break;
    case 'u': args->output_type = FILE_TYPE_BCF; break;
    case 'b': args->output_type = FILE_TYPE_BCF | FILE_TYPE_COMPRESSED; break;
    default:
        // A bare level such as "6" changes clevel alone and leaves output_type as it was. The
        // empty text is tested first because parse_level would read it as 0.
        if (!text[0] || parse_level(text, &args->clevel) < 0)
            error("The output type \"%s\" not recognised\n", text);
    }
    // Looks at what follows the first character: "z6" reads "6", while "zx" is refused. The
    // text[1] test lets a lone letter or a single digit through without a level.
    if (text[0] && text[1] && parse_level(text + 1, &args->clevel) < 0)
        error("Could not parse argument: --compression-level %s\n", text + 1);
}

/* The options --merge takes: where the table goes and what it holds, and
   --no-progress, which scripts may give every run (a merge shows none).
   Every other one says how to read an input or what else to write from it,
   which a merge of sums files has no use for. */
static int merge_takes(int c)
{
    // This is a list of what is allowed, so an option added later is refused with --merge until it
    // is named here.
    return c == 'e' || c == OPT_STATS || c == OPT_MERGE || c == OPT_NO_PROGRESS;
}

/* An option's name as the user may have typed it: its long name. */
static const char *option_name(int c)
{
    // A short option is reported by its long name: 'r' finds "regions". This works because the
    // table gives each code a single row.
    for (const struct option *o = loptions; o->name; o++)
        if (o->val == c) return o->name;
    return "?";
}

// Options are read first and the positional arguments after them, since optind is final only when
// getopt_long has returned -1. Conflicts between options are left to check_settings, so they do
// not depend on the order typed.
void parse_args(int argc, char **argv, settings_t *args)
{
    int c;
    while ((c = getopt_long(argc, argv, "h?a:e:o:O:r:R:t:T:s:S:", loptions, NULL)) >= 0) {
        // The option is noted rather than refused, since --merge may come later on the line. Only
        // the first is kept: "--tag AF --stats --merge" records OPT_TAG, and check_settings then
        // names --tag.
        if (!merge_takes(c) && !args->merge_refused_opt) args->merge_refused_opt = c;
        switch (c) {
        case OPT_THRESHOLD: args->af_threshold = parse_threshold(optarg); break;
        case 'a': args->af_fname = optarg; break;
        case OPT_TAG: args->af_tag = optarg; break;
        case OPT_ADJUST_BAF:
            if (parse_int(optarg, &args->adj_baf) < 0)
                error("Could not parse: --adjust-BAF %s\n", optarg);
            break;
        case OPT_TRUNCATE_BAF: args->truncate_baf = 1; break;
        case OPT_USE_MAF: args->use_maf = 1; break;
        case 'e': args->estimate_fname = optarg; break;
        case 'o': args->output_fname = optarg; break;
        case 'O': parse_output_type(optarg, args); break;
        case OPT_THREADS:
            if (parse_int(optarg, &args->n_threads) < 0)
                error("Could not parse argument: --threads %s\n", optarg);
            break;
        case 'r': args->regions_list = optarg; break;
        // Shares regions_list with -r; the flag is what tells a file name from a list of regions.
        // -T and -S work the same way with their own flags.
        case 'R': args->regions_list = optarg; args->regions_is_file = 1; break;
        case OPT_REGIONS_OVERLAP:
            args->regions_overlap = parse_overlap_digit(optarg, "--regions-overlap");
            break;
        case 't': args->targets_list = optarg; break;
        case 'T': args->targets_list = optarg; args->targets_is_file = 1; break;
        case OPT_TARGETS_OVERLAP:
            args->targets_overlap = parse_overlap_digit(optarg, "--targets-overlap");
            break;
        case 's': args->sample_names = optarg; break;
        case 'S': args->sample_names = optarg; args->sample_is_file = 1; break;
        case OPT_FORCE_SAMPLES: args->force_samples = 1; break;
        case OPT_STATS: args->stats = 1; break;
        case 'W':
            // The argument is optional, so optarg is NULL for a bare --write-index; a format has
            // to be attached with "=", as a separate word would count as a positional argument. A
            // result of 0 means the format was refused.
            args->write_index = write_index_parse(optarg);
            if (!args->write_index) error("Unsupported index format '%s'\n", optarg);
            break;
        case OPT_SOURCES: args->sources_fname = optarg; break;
        case OPT_SOURCE_MIN: args->source_min = parse_source_min(optarg); break;
        case OPT_BAF_OF_ALT: args->baf_of_alt = 1; break;
        case OPT_NO_PROGRESS: args->no_progress = 1; break;
        case OPT_SUMS: args->sums_fname = optarg; break;
        case OPT_MERGE: args->merge = 1; break;
        case OPT_FLAGGED: args->flagged_fname = optarg; break;
        case OPT_B_FREQ: args->b_freq = 1; break;
        case OPT_BATCHES: args->batches_fname = optarg; break;
        case OPT_SPILL_DIR: args->spill_dir = optarg; break;
        case OPT_NO_SPILL: args->no_spill = 1; break;
        // Covers -h, as well as the '?' that getopt_long returns for an unknown option or a
        // missing value.
        default: error("%s", usage_text());
        }
    }

    // With --merge the remaining arguments are all sums files and input_fname stays NULL. An empty
    // list passes here and is refused in check_settings.
    if (args->merge) {
        args->merge_fnames = argv + optind;
        args->n_merge_fnames = argc - optind;
    } else if (optind == argc) {
        // Without a path the input is standard input, but only when it is piped or redirected; on
        // a terminal the program would just sit waiting for typed data, so the usage is shown.
        if (isatty(fileno(stdin))) error("%s", usage_text());
        args->input_fname = "-";
    } else if (optind + 1 == argc) {
        args->input_fname = argv[optind];
    } else {
        error("%s", usage_text());
    }
}

// Runs after parse_args and before loop_state_init, which copies settings such as adj_baf into the
// marker road and would miss a change made here.
void check_settings(settings_t *args)
{
    // The options tested further down are all ones merge_takes rejects, so a merge that passes
    // this block meets none of those errors.
    if (args->merge) {
        if (args->merge_refused_opt)
            error("Error: --merge reads sums files, not an input: --%s cannot be given with it\n",
                  option_name(args->merge_refused_opt));
        if (args->n_merge_fnames == 0) error("Error: --merge needs one or more sums files\n");
    }
    if (args->flagged_fname && args->output_fname)
        error("Error: --flagged reads the input for the sources only: -o cannot be given with "
              "it\n");
    if (args->flagged_fname && !args->sources_fname && !args->sums_fname)
        error("Error: --flagged needs --sources or --sums: it scores the table's samples in "
              "place of the estimates\n");
    if (args->b_freq && !args->af_tag)
        error("Error: --B-freq needs --tag: allele counts give the ALT allele's frequency\n");
    // --flagged is enough here even without --sources, since the rule above has already made sure
    // that it comes with --sources or --sums.
    if (args->batches_fname && !args->sources_fname && !args->flagged_fname)
        error("Error: --batches needs --sources or --flagged: it chooses the candidate sources "
              "of the flagged samples\n");
    // When both spill options are given without --sources, the message names --spill-dir.
    if ((args->spill_dir || args->no_spill) && !args->sources_fname)
        error("Error: --%s needs --sources: it says where the scores' spill goes\n",
              args->spill_dir ? "spill-dir" : "no-spill");
    if (args->spill_dir && args->no_spill)
        error("Error: --spill-dir and --no-spill cannot be given together\n");
    // Done after all options are read, so --truncate-BAF wins over --adjust-BAF in either order:
    // "--truncate-BAF --adjust-BAF 10" still ends with -1, no adjustment.
    if (args->truncate_baf) args->adj_baf = -1;
    // htslib takes a negative count as a thread-array size and asks malloc
    // for an absurd block (a sanitizer aborts there); the reader could only
    // refuse it.
    if (args->n_threads < 0) error("Failed to create threads\n");
}

} // namespace morvane
