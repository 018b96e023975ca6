/*  simulate-array.cpp -- a genotyping-array VCF/BCF with known contamination.

    Writes GT and BAF per sample, ALLELE_A/ALLELE_B per marker, in which
    chosen samples carry a known share of another person's DNA (someone
    outside the cohort, or one of its own samples), plus a truth table of
    those shares and sources.

    Model, per marker (biallelic SNP on one contig, positions 1000, 2000, ...;
    with --contigs the markers are dealt in order over several contigs, each
    starting again at 1000, and every draw stays as it was):
      - minor allele frequency m: with probability 0.7 uniform on [0.05, 0.5],
        else 0.5*u^2 for u uniform on [0, 1) (a skew toward rare alleles that
        makes the ALT frequency U-shaped); REF is the major allele with
        probability --ref-major, so the ALT frequency q is m or 1-m;
      - REF a random base, ALT one of the other three;
      - the array's A/B alleles are oriented by a fair coin: A=REF,B=ALT or
        A=ALT,B=REF (INFO/ALLELE_A, INFO/ALLELE_B hold the allele indexes);
      - one offset per genotype cluster (AA, AB, BB), each N(0, 0.02): array
        clusters rarely sit exactly on 0, 0.5 and 1, which is why centring on
        the cluster medians matters.
    Per sample and marker:
      - the sample's own genotype g under Hardy-Weinberg from q (ALT doses 0,
        1, 2), and an independent contaminant genotype g' from the same
        population (drawn for every sample, so that contaminating one sample
        leaves every other sample's data unchanged); a sample contaminated
        from within the cohort takes its source sample's own genotype g as
        g' instead, and every draw stays as it was;
      - B-allele fractions b = dose of B / 2 (computed from the REF dose when
        B is REF); the mixed fraction is (1-c)*b(g) + c*b(g') for the sample's
        contamination fraction c (0 for clean samples);
      - BAF = mixed fraction + the offset of g's cluster + N(0, 0.03) noise,
        rounded to 3 decimals (a step far below the noise that keeps VCF text
        compact), and not clamped (values slightly below 0 or above 1 occur,
        as on real arrays);
      - GT is g, unphased; with probability --missing-gt it is ./., with
        probability --missing-baf (independently) BAF is missing;
      - INFO/AC and INFO/AN count the written (non-missing) GTs.
    With --sheet the samples are laid out on plates in order, column by
    column as lab robots fill them (A01, B01, ..., H01, A02, ...), and a
    contamination may take its source from the next well down the same
    column (@well; the one above at the column's end, or where the well
    below holds no sample); the draws are those of the same source given
    by index.
    The output depends only on the options (not on --threads or the output
    format): a private PRNG (xoshiro256** seeded through splitmix64) and a
    polar-method Gaussian keep it the same across library versions.
*/

#include <htslib/hts.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

static const char *const usage_text =
    "Usage: simulate-array [options] -o <out.vcf|out.vcf.gz|out.bcf>\n"
    "Writes a simulated genotyping-array VCF/BCF (GT, BAF, ALLELE_A, ALLELE_B)\n"
    "with known per-sample contamination fractions.\n"
    "\n"
    "  -o, --output FILE        output; format from the name: .bcf BCF (compressed),\n"
    "                           .vcf.gz/.vcf.bgz bgzipped VCF, else plain VCF\n"
    "  -n, --samples INT        number of samples [200]\n"
    "  -m, --markers INT        number of markers [10000]\n"
    "  -s, --seed INT           random seed [1]\n"
    "  -c, --contaminate LIST   comma-separated INDEX=FRACTION[@SOURCE] items, 0-based\n"
    "                           sample index, e.g. 0=0.02,1=0.05,2=0.1; @SOURCE takes\n"
    "                           the DNA from sample SOURCE of the cohort (0-based\n"
    "                           index, or 'random' for a random other sample),\n"
    "                           e.g. 0=0.05@17,1=0.1@random; @well (with --sheet)\n"
    "                           takes it from the next well down the same column\n"
    "                           (the one above at the column's end)\n"
    "      --truth FILE         write the truth table (sample, fraction; and source\n"
    "                           when any item has @SOURCE); - for standard output\n"
    "      --missing-gt RATE    probability that a sample's GT is missing (./.) [0]\n"
    "      --missing-baf RATE   probability that a sample's BAF is missing (.) [0]\n"
    "      --ref-major RATE     share of markers where REF is the major allele [0.9]\n"
    "      --chrom NAME         contig name [1]; positions 1000, 2000, ...\n"
    "      --contigs INT        split the markers in order over INT contigs, named\n"
    "                           1, 2, ... (NAME1, NAME2, ... with --chrom NAME), each\n"
    "                           with positions 1000, 2000, ...; the draws are those\n"
    "                           of one contig [1]\n"
    "      --sheet FILE         write a sample sheet (sample_id, batch, plate, well):\n"
    "                           the samples in order, plate by plate, each plate\n"
    "                           filled column by column (A01, B01, ...), plates\n"
    "                           P001, P002, ..., batches B001, B002, ...\n"
    "      --plate-size INT     wells of a plate with --sheet: 96 or 384 [96]\n"
    "      --batch-plates INT   plates of a batch with --sheet [1]\n"
    "      --threads INT        extra compression threads for htslib [0]\n"
    "      --index              also write an index (CSI for BCF, TBI for .vcf.gz)\n"
    "  -h, --help               this text\n";

static const long long marker_spacing = 1000;
// Positions and the contig length stay within 32 bits so that every index
// kind (TBI included) can hold them.
static const long long max_markers = INT32_MAX / marker_spacing - 1;
static const long long max_samples = 10000000;
static const long long max_contigs = 100000;

static const double uniform_share = 0.7;  // markers whose MAF is uniform on [0.05, 0.5]
static const double cluster_sd = 0.02;    // per-marker offset of each genotype cluster
static const double noise_sd = 0.03;      // per-sample, per-marker BAF noise
static const double baf_scale = 1000.0;   // BAF reported to 3 decimals

/* ---------------------------------------------------------------------------
   Messages and option values
   ------------------------------------------------------------------------ */

[[noreturn]] static void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] static void usage_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("simulate-array: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\nTry 'simulate-array --help'.\n", stderr);
    exit(1);
}

[[noreturn]] static void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] static void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("simulate-array: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

static long long parse_int(const char *opt, const char *s, long long lo, long long hi)
{
    errno = 0;
    char *end = NULL;
    long long v = strtoll(s, &end, 10);
    if (*s == '\0' || *end != '\0' || errno == ERANGE)
        usage_error("%s: not an integer: '%s'", opt, s);
    if (v < lo || v > hi)
        usage_error("%s: %s is out of range [%lld, %lld]", opt, s, lo, hi);
    return v;
}

static uint64_t parse_seed(const char *s)
{
    errno = 0;
    char *end = NULL;
    if (*s == '-' || *s == '\0') usage_error("--seed: not a non-negative integer: '%s'", s);
    unsigned long long v = strtoull(s, &end, 10);
    if (*end != '\0' || errno == ERANGE) usage_error("--seed: not a non-negative integer: '%s'", s);
    return v;
}

static double parse_prob(const char *opt, const char *s)
{
    errno = 0;
    char *end = NULL;
    double v = strtod(s, &end);
    if (*s == '\0' || *end != '\0' || errno == ERANGE || !isfinite(v))
        usage_error("%s: not a number: '%s'", opt, s);
    if (v < 0.0 || v > 1.0) usage_error("%s: %s is not within [0, 1]", opt, s);
    return v;
}

/* A contaminant from outside the cohort, one drawn from it at random, and
   the sample of the next well down the same plate column. */
static const long long source_outside = -1;
static const long long source_random = -2;
static const long long source_well = -3;

struct contamination_t {
    long long index;
    double fraction;
    long long source;  // a sample index, source_outside, source_random or source_well
};

/* Parses "INDEX=FRACTION[@SOURCE][,...]" into out; indexes are checked
   against the sample count once all options are known. */
static void parse_contaminate(const char *s, std::vector<contamination_t> &out)
{
    std::string list(s);
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
            usage_error("--contaminate: expected INDEX=FRACTION, got '%s'", item.c_str());
        std::string idx = item.substr(0, eq), frac = item.substr(eq + 1);
        contamination_t c;
        c.index = parse_int("--contaminate", idx.c_str(), 0, max_samples - 1);
        c.source = source_outside;
        size_t at = frac.find('@');
        if (at != std::string::npos) {
            std::string src = frac.substr(at + 1);
            frac.resize(at);
            c.source = src == "random" ? source_random
                       : src == "well"   ? source_well
                                         : parse_int("--contaminate", src.c_str(), 0, max_samples - 1);
        }
        c.fraction = parse_prob("--contaminate", frac.c_str());
        out.push_back(c);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

static bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

/* Whether two names stand for one file, so that writing the second would
   overwrite the first: the same name, or an existing file under both
   (links included). "-" is standard output. */
static bool same_file(const std::string &a, const std::string &b)
{
    if (a == b) return true;
    struct stat sa, sb;
    if (a == "-" ? fstat(STDOUT_FILENO, &sa) != 0 : stat(a.c_str(), &sa) != 0) return false;
    if (b == "-" ? fstat(STDOUT_FILENO, &sb) != 0 : stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && !S_ISCHR(sa.st_mode);
}

/* ---------------------------------------------------------------------------
   Random numbers: xoshiro256** with splitmix64 seeding, small, fast, and
   fixed by its definition rather than by a library version.
   ------------------------------------------------------------------------ */

struct rng_t {
    uint64_t s[4];
    bool have_spare;
    double spare;
};

static void rng_init(rng_t *rng, uint64_t seed)
{
    uint64_t x = seed;
    for (uint64_t &w : rng->s) {
        x += 0x9e3779b97f4a7c15ULL;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        w = z ^ (z >> 31);
    }
    rng->have_spare = false;
    rng->spare = 0.0;
}

static inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

static uint64_t rng_next(rng_t *rng)
{
    uint64_t *s = rng->s;
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Uniform on [0, 1) with 53 random bits.
static double rng_uniform(rng_t *rng) { return (double)(rng_next(rng) >> 11) * 0x1.0p-53; }

// Uniform integer in [0, n) for small n (bias below 2^-60).
static unsigned rng_below(rng_t *rng, unsigned n) { return (unsigned)((rng_next(rng) >> 32) * n >> 32); }

// Standard normal by Marsaglia's polar method (only sqrt and log).
static double rng_normal(rng_t *rng)
{
    if (rng->have_spare) {
        rng->have_spare = false;
        return rng->spare;
    }
    double u, v, r2;
    do {
        u = 2.0 * rng_uniform(rng) - 1.0;
        v = 2.0 * rng_uniform(rng) - 1.0;
        r2 = u * u + v * v;
    } while (r2 >= 1.0 || r2 == 0.0);
    double f = sqrt(-2.0 * log(r2) / r2);
    rng->spare = v * f;
    rng->have_spare = true;
    return u * f;
}

// Hardy-Weinberg genotype (ALT dose 0, 1 or 2) from ALT frequency q.
static inline int hwe_genotype(double u, double q)
{
    double p = 1.0 - q;
    double p00 = p * p, p01 = 2.0 * p * q;
    return u < p00 ? 0 : (u < p00 + p01 ? 1 : 2);
}

/* ---------------------------------------------------------------------------
   Settings and command line
   ------------------------------------------------------------------------ */

struct sim_settings_t {
    std::string out_fname, truth_fname, chrom, sheet_fname;
    long long n_samples, n_markers, threads, n_contigs;
    long long plate_rows, plate_cols, batch_plates;  // the --sheet layout
    bool chrom_given;              // --chrom names the contigs' prefix with --contigs
    uint64_t seed;
    double missing_gt, missing_baf, ref_major;
    bool write_index;
    std::vector<double> fraction;  // per sample, 0 for clean ones
    std::vector<long long> source; // per sample: the source sample, or source_outside
    bool cohort_sources;           // some sample's source is in the cohort
};

/* Random sources: a stream of their own, so that the markers' draws are the
   same with and without them; drawn in sample order, never the sample
   itself. */
static void draw_random_sources(sim_settings_t *opts)
{
    rng_t rng;
    rng_init(&rng, opts->seed ^ 0x736f75726365ull);
    const long long n = opts->n_samples;
    for (long long i = 0; i < n; i++) {
        if (opts->source[(size_t)i] != source_random) continue;
        if (n < 2) usage_error("--contaminate: a random source needs a second sample");
        long long j = (long long)rng_below(&rng, (unsigned)(n - 1));
        opts->source[(size_t)i] = j >= i ? j + 1 : j;
    }
}

/* Sample i's place with --sheet: its plate (0-based), row and column
   (0-based) on it. Plates are filled in sample order, column by column. */
struct well_t {
    long long plate, row, col;
};

static well_t sample_well(const sim_settings_t *opts, long long i)
{
    const long long size = opts->plate_rows * opts->plate_cols, k = i % size;
    return {i / size, k % opts->plate_rows, k / opts->plate_rows};
}

/* @well sources: the sample of the next well down the same column; at the
   column's end, or where the well below holds no sample (the last plate
   need not be full), the one above. A sample alone in its column has
   none. */
static void resolve_well_sources(sim_settings_t *opts)
{
    for (long long i = 0; i < opts->n_samples; i++) {
        if (opts->source[(size_t)i] != source_well) continue;
        const well_t w = sample_well(opts, i);
        long long j = w.row + 1 < opts->plate_rows && i + 1 < opts->n_samples ? i + 1 : i - 1;
        if (j < 0 || sample_well(opts, j).col != w.col || sample_well(opts, j).plate != w.plate)
            usage_error("--contaminate: sample %lld is alone in its plate column: @well has no well to take", i);
        opts->source[(size_t)i] = j;
    }
}

/* Fills opts from the command line; ends the process with status 1 and a
   message on a bad option, with status 0 after --help. */
static void parse_options(int argc, char **argv, sim_settings_t *opts)
{
    opts->chrom = "1";
    opts->chrom_given = false;
    opts->n_contigs = 1;
    opts->n_samples = 200;
    opts->n_markers = 10000;
    opts->threads = 0;
    opts->seed = 1;
    opts->missing_gt = 0.0;
    opts->missing_baf = 0.0;
    opts->ref_major = 0.9;
    opts->write_index = false;
    opts->plate_rows = 8;
    opts->plate_cols = 12;
    opts->batch_plates = 1;
    bool layout_given = false;
    std::vector<contamination_t> contam;

    enum { OPT_TRUTH = 1000, OPT_MISSING_GT, OPT_MISSING_BAF, OPT_REF_MAJOR, OPT_CHROM, OPT_THREADS, OPT_INDEX,
           OPT_CONTIGS, OPT_SHEET, OPT_PLATE_SIZE, OPT_BATCH_PLATES };
    static const struct option loptions[] = {
        {"output", required_argument, NULL, 'o'},
        {"samples", required_argument, NULL, 'n'},
        {"markers", required_argument, NULL, 'm'},
        {"seed", required_argument, NULL, 's'},
        {"contaminate", required_argument, NULL, 'c'},
        {"truth", required_argument, NULL, OPT_TRUTH},
        {"missing-gt", required_argument, NULL, OPT_MISSING_GT},
        {"missing-baf", required_argument, NULL, OPT_MISSING_BAF},
        {"ref-major", required_argument, NULL, OPT_REF_MAJOR},
        {"chrom", required_argument, NULL, OPT_CHROM},
        {"contigs", required_argument, NULL, OPT_CONTIGS},
        {"threads", required_argument, NULL, OPT_THREADS},
        {"sheet", required_argument, NULL, OPT_SHEET},
        {"plate-size", required_argument, NULL, OPT_PLATE_SIZE},
        {"batch-plates", required_argument, NULL, OPT_BATCH_PLATES},
        {"index", no_argument, NULL, OPT_INDEX},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0}};
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":o:n:m:s:c:h", loptions, NULL)) != -1) {
        switch (c) {
        case 'o': opts->out_fname = optarg; break;
        case 'n': opts->n_samples = parse_int("--samples", optarg, 1, max_samples); break;
        case 'm': opts->n_markers = parse_int("--markers", optarg, 0, max_markers); break;
        case 's': opts->seed = parse_seed(optarg); break;
        case 'c': parse_contaminate(optarg, contam); break;
        case OPT_TRUTH: opts->truth_fname = optarg; break;
        case OPT_MISSING_GT: opts->missing_gt = parse_prob("--missing-gt", optarg); break;
        case OPT_MISSING_BAF: opts->missing_baf = parse_prob("--missing-baf", optarg); break;
        case OPT_REF_MAJOR: opts->ref_major = parse_prob("--ref-major", optarg); break;
        case OPT_CHROM: opts->chrom = optarg; opts->chrom_given = true; break;
        case OPT_CONTIGS: opts->n_contigs = parse_int("--contigs", optarg, 1, max_contigs); break;
        case OPT_THREADS: opts->threads = parse_int("--threads", optarg, 0, 1024); break;
        case OPT_INDEX: opts->write_index = true; break;
        case OPT_SHEET: opts->sheet_fname = optarg; break;
        case OPT_PLATE_SIZE: {
            long long size = parse_int("--plate-size", optarg, 96, 384);
            if (size != 96 && size != 384) usage_error("--plate-size: %s is neither 96 nor 384", optarg);
            opts->plate_rows = size == 96 ? 8 : 16;
            opts->plate_cols = size == 96 ? 12 : 24;
            layout_given = true;
            break;
        }
        case OPT_BATCH_PLATES:
            opts->batch_plates = parse_int("--batch-plates", optarg, 1, max_samples);
            layout_given = true;
            break;
        case 'h': fputs(usage_text, stdout); exit(0);
        case ':': usage_error("option '%s' needs a value", argv[optind - 1]);
        default: {
            // getopt_long names a long option it knows that was given a value
            // it takes none of by the option's code, not by a character.
            const char *arg = argv[optind - 1];
            const char *eq = strchr(arg, '=');
            if (strncmp(arg, "--", 2) == 0 && optopt && eq)
                usage_error("option '%.*s' takes no value", (int)(eq - arg), arg);
            if (strncmp(arg, "--", 2) != 0 && optopt) usage_error("unknown option '-%c'", optopt);
            usage_error("unknown option '%s'", arg);
        }
        }
    }
    if (optind < argc) usage_error("unexpected argument '%s'", argv[optind]);
    if (opts->out_fname.empty()) usage_error("no output file given (-o)");
    if (!opts->truth_fname.empty() && same_file(opts->truth_fname, opts->out_fname))
        usage_error("--truth and --output name the same file: '%s'", opts->truth_fname.c_str());
    if (opts->sheet_fname.empty() && layout_given)
        usage_error("--plate-size and --batch-plates lay out the plates of --sheet, which is not given");
    if (!opts->sheet_fname.empty() &&
        (same_file(opts->sheet_fname, opts->out_fname) ||
         (!opts->truth_fname.empty() && same_file(opts->sheet_fname, opts->truth_fname))))
        usage_error("--sheet names the same file as --output or --truth: '%s'", opts->sheet_fname.c_str());
    if (opts->chrom.empty() || opts->chrom.find_first_of(" \t\n,<>=") != std::string::npos)
        usage_error("--chrom: not a valid contig name: '%s'", opts->chrom.c_str());

    opts->fraction.assign((size_t)opts->n_samples, 0.0);
    opts->source.assign((size_t)opts->n_samples, source_outside);
    opts->cohort_sources = false;
    std::vector<bool> seen((size_t)opts->n_samples, false);
    for (const contamination_t &ct : contam) {
        if (ct.index >= opts->n_samples)
            usage_error("--contaminate: sample index %lld is beyond the last sample (%lld)", ct.index,
                        opts->n_samples - 1);
        if (seen[(size_t)ct.index]) usage_error("--contaminate: sample index %lld given twice", ct.index);
        seen[(size_t)ct.index] = true;
        opts->fraction[(size_t)ct.index] = ct.fraction;
        if (ct.source == source_outside) continue;
        if (ct.source == source_well && opts->sheet_fname.empty())
            usage_error("--contaminate: @well needs the plates of --sheet");
        if (ct.source >= opts->n_samples)
            usage_error("--contaminate: source sample %lld is beyond the last sample (%lld)", ct.source,
                        opts->n_samples - 1);
        if (ct.source == ct.index) usage_error("--contaminate: sample %lld cannot be its own source", ct.index);
        opts->source[(size_t)ct.index] = ct.source;
        opts->cohort_sources = true;
    }
    draw_random_sources(opts);
    resolve_well_sources(opts);
}

/* ---------------------------------------------------------------------------
   Output
   ------------------------------------------------------------------------ */

/* Contig j (0-based) of the output: its name and its first marker; markers
   are dealt in order, contig j holding [first(j), first(j + 1)). */
static std::string contig_name(const sim_settings_t *opts, long long j)
{
    if (opts->n_contigs == 1) return opts->chrom;
    return (opts->chrom_given ? opts->chrom : std::string()) + std::to_string(j + 1);
}

static long long contig_first_marker(const sim_settings_t *opts, long long j)
{
    return j * opts->n_markers / opts->n_contigs;
}

/* The header with the contigs, the INFO and FORMAT fields and the samples
   S00001, S00002, ... (wider when the count needs it); the caller destroys
   it. */
static bcf_hdr_t *make_header(const sim_settings_t *opts)
{
    int width = 5;
    for (long long v = opts->n_samples; v >= 100000; v /= 10) width++;

    bcf_hdr_t *hdr = bcf_hdr_init("w");  // brings ##fileformat=VCFv4.2
    if (!hdr) fail("cannot create the VCF header");
    for (long long j = 0; j < opts->n_contigs; j++) {
        long long n = contig_first_marker(opts, j + 1) - contig_first_marker(opts, j);
        std::string line = "##contig=<ID=" + contig_name(opts, j) + ",length=" +
                           std::to_string((n + 1) * marker_spacing) + ">";
        if (bcf_hdr_append(hdr, line.c_str()) < 0) fail("cannot add header line: %s", line.c_str());
    }
    const char *header_lines[] = {
        "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count in called genotypes, for each ALT allele\">",
        "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"Total number of alleles in called genotypes\">",
        "##INFO=<ID=ALLELE_A,Number=1,Type=Integer,Description=\"A allele of the array probe: 0 for REF, 1 for ALT\">",
        "##INFO=<ID=ALLELE_B,Number=1,Type=Integer,Description=\"B allele of the array probe: 0 for REF, 1 for ALT\">",
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
        "##FORMAT=<ID=BAF,Number=1,Type=Float,Description=\"B allele frequency: share of the signal from the B allele\">",
        "##source=simulate-array"};
    for (const char *h : header_lines)
        if (bcf_hdr_append(hdr, h) < 0) fail("cannot add header line: %s", h);
    for (long long i = 0; i < opts->n_samples; i++) {
        std::string digits = std::to_string(i + 1);
        std::string name = "S" + std::string((size_t)width - std::min((size_t)width, digits.size()), '0') + digits;
        if (bcf_hdr_add_sample(hdr, name.c_str()) < 0) fail("cannot add sample %s", name.c_str());
    }
    if (bcf_hdr_sync(hdr) < 0) fail("cannot build the VCF header");
    return hdr;
}

static void write_truth(const sim_settings_t *opts, const bcf_hdr_t *hdr)
{
    const char *fname = opts->truth_fname.c_str();
    const bool to_stdout = opts->truth_fname == "-";
    FILE *tf = to_stdout ? stdout : fopen(fname, "w");
    if (!tf) fail("cannot write %s: %s", fname, strerror(errno));
    fputs(opts->cohort_sources ? "sample\tfraction\tsource\n" : "sample\tfraction\n", tf);
    for (long long i = 0; i < opts->n_samples; i++) {
        fprintf(tf, "%s\t%g", hdr->samples[i], opts->fraction[(size_t)i]);
        if (opts->cohort_sources) {
            // A sample at fraction 0 is clean, whatever source it was given.
            long long j = opts->source[(size_t)i];
            fprintf(tf, "\t%s", j >= 0 && opts->fraction[(size_t)i] > 0 ? hdr->samples[j] : ".");
        }
        fputc('\n', tf);
    }
    if (to_stdout ? fflush(tf) != 0 || ferror(tf) : fclose(tf) != 0)
        fail("cannot write %s: %s", fname, strerror(errno));
}

/* The sample sheet: one row per sample in sample order, its batch, plate
   and well (A01, B01, ...: row letter, two-digit column). */
static void write_sheet(const sim_settings_t *opts, const bcf_hdr_t *hdr)
{
    const char *fname = opts->sheet_fname.c_str();
    const bool to_stdout = opts->sheet_fname == "-";
    FILE *sf = to_stdout ? stdout : fopen(fname, "w");
    if (!sf) fail("cannot write %s: %s", fname, strerror(errno));
    fputs("sample_id\tbatch\tplate\twell\n", sf);
    for (long long i = 0; i < opts->n_samples; i++) {
        const well_t w = sample_well(opts, i);
        fprintf(sf, "%s\tB%03lld\tP%03lld\t%c%02lld\n", hdr->samples[i], w.plate / opts->batch_plates + 1,
                w.plate + 1, (char)('A' + w.row), w.col + 1);
    }
    if (to_stdout ? fflush(sf) != 0 || ferror(sf) : fclose(sf) != 0)
        fail("cannot write %s: %s", fname, strerror(errno));
}

/* One marker's draws for every sample, taken before any BAF is made so that
   a sample can take its source's genotype. */
struct sample_draws_t {
    std::vector<int> g, gc;  // own and outside contaminant's ALT doses
    std::vector<double> noise;
    std::vector<char> gt_missing, baf_missing;
};

/* Draws marker k and its samples' GT and BAF, in a fixed order of draws, and
   fills rec with them as marker pos of contig rid; draws is scratch for
   n_samples samples. */
static void simulate_marker(const sim_settings_t *opts, bcf_hdr_t *hdr, rng_t *rng, int rid, long long pos,
                            sample_draws_t *draws, int32_t *gt, float *baf, bcf1_t *rec)
{
    static const char bases[4] = {'A', 'C', 'G', 'T'};
    const size_t n = (size_t)opts->n_samples;

    double maf;
    if (rng_uniform(rng) < uniform_share) {
        maf = 0.05 + 0.45 * rng_uniform(rng);
    } else {
        double u = rng_uniform(rng);
        maf = 0.5 * u * u;
    }
    bool ref_is_major = rng_uniform(rng) < opts->ref_major;
    double q = ref_is_major ? maf : 1.0 - maf;  // ALT frequency
    bool b_is_alt = rng_uniform(rng) < 0.5;
    unsigned ref_base = rng_below(rng, 4);
    unsigned alt_base = (ref_base + 1 + rng_below(rng, 3)) % 4;
    double offset[3];
    for (double &o : offset) o = cluster_sd * rng_normal(rng);

    for (size_t i = 0; i < n; i++) {
        draws->g[i] = hwe_genotype(rng_uniform(rng), q);
        draws->gc[i] = hwe_genotype(rng_uniform(rng), q);
        draws->noise[i] = noise_sd * rng_normal(rng);
        draws->gt_missing[i] = rng_uniform(rng) < opts->missing_gt;
        draws->baf_missing[i] = rng_uniform(rng) < opts->missing_baf;
    }

    int ac = 0, an = 0;
    for (size_t i = 0; i < n; i++) {
        const long long source = opts->source[i];
        const int g = draws->g[i];
        const int gc = source >= 0 ? draws->g[(size_t)source] : draws->gc[i];
        const double noise = draws->noise[i];
        const bool gt_missing = draws->gt_missing[i], baf_missing = draws->baf_missing[i];

        // B-allele fraction of each genotype: ALT dose / 2 when B is ALT,
        // REF dose / 2 when B is REF.
        double b_own = b_is_alt ? 0.5 * g : 0.5 * (2 - g);
        double b_con = b_is_alt ? 0.5 * gc : 0.5 * (2 - gc);
        double c = opts->fraction[i];
        double mixed = c > 0.0 ? (1.0 - c) * b_own + c * b_con : b_own;
        int cluster = b_is_alt ? g : 2 - g;  // 0 AA, 1 AB, 2 BB
        double value = mixed + offset[cluster] + noise;
        if (baf_missing)
            bcf_float_set_missing(baf[i]);
        else
            baf[i] = (float)(nearbyint(value * baf_scale) / baf_scale + 0.0);  // + 0.0: no "-0"

        if (gt_missing) {
            gt[2 * i] = gt[2 * i + 1] = bcf_gt_missing;
        } else {
            gt[2 * i] = bcf_gt_unphased(g == 2 ? 1 : 0);
            gt[2 * i + 1] = bcf_gt_unphased(g >= 1 ? 1 : 0);
            ac += g;
            an += 2;
        }
    }

    bcf_clear(rec);
    rec->rid = rid;
    rec->pos = (pos + 1) * marker_spacing - 1;  // 0-based
    char alleles[4] = {bases[ref_base], ',', bases[alt_base], '\0'};
    if (bcf_update_alleles_str(hdr, rec, alleles) < 0) fail("cannot set alleles");
    int32_t allele_a = b_is_alt ? 0 : 1, allele_b = b_is_alt ? 1 : 0;
    if (bcf_update_info_int32(hdr, rec, "AC", &ac, 1) < 0 || bcf_update_info_int32(hdr, rec, "AN", &an, 1) < 0 ||
        bcf_update_info_int32(hdr, rec, "ALLELE_A", &allele_a, 1) < 0 ||
        bcf_update_info_int32(hdr, rec, "ALLELE_B", &allele_b, 1) < 0)
        fail("cannot set INFO fields");
    if (bcf_update_genotypes(hdr, rec, gt, (int)(2 * n)) < 0) fail("cannot set GT");
    if (bcf_update_format_float(hdr, rec, "BAF", baf, (int)n) < 0) fail("cannot set BAF");
}

int main(int argc, char **argv)
{
    sim_settings_t opts;
    parse_options(argc, argv, &opts);
    const char *out_fname = opts.out_fname.c_str();

    bool is_bcf = ends_with(opts.out_fname, ".bcf");
    bool is_vcfgz = ends_with(opts.out_fname, ".vcf.gz") || ends_with(opts.out_fname, ".vcf.bgz");
    const char *mode = is_bcf ? "wb" : is_vcfgz ? "wz" : "w";
    if (opts.write_index && !is_bcf && !is_vcfgz)
        usage_error("--index needs a compressed output (.bcf, .vcf.gz or .vcf.bgz)");

    bcf_hdr_t *hdr = make_header(&opts);
    if (!opts.truth_fname.empty()) write_truth(&opts, hdr);
    if (!opts.sheet_fname.empty()) write_sheet(&opts, hdr);

    htsFile *fp = hts_open(out_fname, mode);
    if (!fp) fail("cannot open %s for writing: %s", out_fname, strerror(errno));
    if (opts.threads > 0 && hts_set_threads(fp, (int)opts.threads) < 0)
        fail("cannot start %lld compression threads", opts.threads);
    if (bcf_hdr_write(fp, hdr) < 0) fail("cannot write the header to %s", out_fname);

    rng_t rng;
    rng_init(&rng, opts.seed);
    std::vector<int32_t> gt(2 * (size_t)opts.n_samples);
    std::vector<float> baf((size_t)opts.n_samples);
    sample_draws_t draws;
    draws.g.resize((size_t)opts.n_samples);
    draws.gc.resize((size_t)opts.n_samples);
    draws.noise.resize((size_t)opts.n_samples);
    draws.gt_missing.resize((size_t)opts.n_samples);
    draws.baf_missing.resize((size_t)opts.n_samples);
    bcf1_t *rec = bcf_init();
    if (!rec) fail("out of memory");
    for (long long j = 0; j < opts.n_contigs; j++) {
        const long long first = contig_first_marker(&opts, j), end = contig_first_marker(&opts, j + 1);
        for (long long k = first; k < end; k++) {
            simulate_marker(&opts, hdr, &rng, (int)j, k - first, &draws, gt.data(), baf.data(), rec);
            if (bcf_write(fp, hdr, rec) < 0) fail("cannot write to %s", out_fname);
        }
    }

    bcf_destroy(rec);
    if (hts_close(fp) != 0) fail("cannot finish writing %s", out_fname);
    bcf_hdr_destroy(hdr);
    // Indexed from the finished file: htslib's index built as the records go
    // in takes the writer's offsets, which threaded compression leaves
    // stale, so that every record would point into the block where
    // indexing began and no query would find it.
    if (opts.write_index) {
        int ret = is_bcf ? bcf_index_build(out_fname, 14) : tbx_index_build(out_fname, 0, &tbx_conf_vcf);
        if (ret < 0) fail("cannot write the index of %s", out_fname);
    }
    return 0;
}
