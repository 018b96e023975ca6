/*  Morvane.cpp -- sample contamination from genotyping-array BAF.

    For every sample, each homozygous call gives one point: x is the
    population frequency of the allele the sample lacks, y is how far its BAF
    has moved from its genotype cluster's centre toward that allele. The
    least-squares slope of y on x over the file estimates the share of the
    sample's DNA that comes from another person.
*/

#include "Morvane.h"
#include "lane_packs.h"
#include "rank_select.h"
#include "record_pipeline.h"

#include "bcftools.h"
#include "source_scores.h"
#include "student_t.h"

#include <errno.h>
#include <float.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>


#include <htslib/bgzf.h>
#include <htslib/synced_bcf_reader.h>
#include <htslib/vcfutils.h>

namespace morvane {

// hts_expand declares this at block scope; without a C-linkage declaration in
// sight, C++ would look for a mangled name that htslib does not have.
extern "C" size_t hts_realloc_or_die(size_t, size_t, size_t, size_t, int, void **, const char *);

#define MORVANE_URL "https://github.com/morvane/morvane"

static inline double sqr(double x) { return x * x; }

/* ---------------------------------------------------------------------------
   Instruction sets
   ------------------------------------------------------------------------ */

/* The hottest loops over a record's samples are built twice on x86-64: for
   the baseline (SSE2) and for AVX2, which takes twice as many samples a
   step, chosen at run time as htslib chooses its own; the regression sums
   once more for AVX-512 (eight samples a step). Both do the same IEEE
   operations on each sample, in the same order (no contraction:
   -ffp-contract=off), so they give the same bits; only where two NaNs meet
   in one addition may another of them come out, which the table prints as
   the same "nan". Where one variant is written by hand, a test holds it to
   the other. */
#define MORVANE_LOOP_BODY static inline __attribute__((always_inline))
#ifdef MORVANE_AVX2_CODE
#define MORVANE_AVX512_CODE __attribute__((target("avx512f")))
#endif

isa_t best_isa()
{
#ifdef MORVANE_AVX2_CODE
    // The flags are set only when the system also saves the registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return ISA_AVX512;
    if (__builtin_cpu_supports("avx2")) return ISA_AVX2;
#endif
    return ISA_BASELINE;
}

/* ---------------------------------------------------------------------------
   Settings and command line
   ------------------------------------------------------------------------ */

const char *usage_text(void)
{
    return "\n"
        "About: Detects and estimates sample contamination. (version 2025-08-19 " MORVANE_URL ")\n"
        "[ Jun G, Flickinger M, Hetrick KN, Romm JM, Doheny KF, Abecasis GR, Boehnke M, Kang HM. Detecting and estimating contamination of human DNA samples in sequencing and array-based genotype data.\n"
        "Am J Hum Genet 2012;91(5):839-848. https://doi.org/10.1016/j.ajhg.2012.09.004 ]\n"
        "\n"
        "Usage: bcftools +Morvane [options] <in.vcf.gz>\n"
        "\n"
        "Plugin options:\n"
        "        --threshold <float>         minimum allele frequency for BAF regression [0.1]\n"
        "    -a, --af <file>                 file with allele frequency information\n"
        "        --tag <string>              allele frequency INFO tag [AC/AN]\n"
        "        --adjust-BAF                minimum number of genotypes for a cluster to median adjust BAF (-1 for no adjustment) [5]\n"
        "        --truncate-BAF              truncates BAF values between 0 and 1 and turns off adjustment to recover original behavior\n"
        "        --use-MAF                   uses minor allele frequency rather than A/B allele frequency to recover original behavior\n"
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
        "\n"
        "Example:\n"
        "    bcftools +Morvane file.bcf\n"
        "    bcftools +Morvane --tag AF file.bcf\n"
        "    bcftools +Morvane --af 1kGP_high_coverage_Illumina.sites.bcf file.bcf\n"
        "    bcftools +Morvane --af 1kGP_high_coverage_Illumina.sites.bcf --truncate-BAF --use-MAF file.bcf\n"
        "\n";
}

void settings_init(settings_t *args)
{
    memset(args, 0, sizeof(*args));
    args->af_threshold = 0.1f;
    args->adj_baf = 5;
    args->estimate_fname = "-";
    args->output_type = FILE_TYPE_VCF;
    args->clevel = -1;
    args->regions_overlap = 1;
    args->targets_overlap = 0;
    args->source_min = 0.02;
}

static const struct option loptions[] = {
    {"threshold", required_argument, NULL, 1},
    {"af", required_argument, NULL, 'a'},
    {"tag", required_argument, NULL, 2},
    {"adjust-BAF", required_argument, NULL, 3},
    {"truncate-BAF", no_argument, NULL, 4},
    {"use-MAF", no_argument, NULL, 5},
    {"estimates", required_argument, NULL, 'e'},
    {"output", required_argument, NULL, 'o'},
    {"output-type", required_argument, NULL, 'O'},
    {"threads", required_argument, NULL, 6},
    {"regions", required_argument, NULL, 'r'},
    {"regions-file", required_argument, NULL, 'R'},
    {"regions-overlap", required_argument, NULL, 7},
    {"targets", required_argument, NULL, 't'},
    {"targets-file", required_argument, NULL, 'T'},
    {"targets-overlap", required_argument, NULL, 8},
    {"samples", required_argument, NULL, 's'},
    {"samples-file", required_argument, NULL, 'S'},
    {"force-samples", no_argument, NULL, 9},
    {"write-index", optional_argument, NULL, 'W'},
    {"stats", no_argument, NULL, 10},
    {"sources", required_argument, NULL, 11},
    {"source-min", required_argument, NULL, 12},
    {NULL, 0, NULL, 0}};

/* A whole value read as an int, base 0; -1 when text remains or it does not
   fit an int. */
static int parse_int(const char *text, int *value)
{
    char *end;
    errno = 0;
    long l = strtol(text, &end, 0);
    if (*end || errno == ERANGE || l < INT_MIN || l > INT_MAX) return -1;
    *value = (int)l;
    return 0;
}

/* A whole value read as a base-10 level from 0 to 9; -1 otherwise. */
static int parse_level(const char *text, int *level)
{
    char *end;
    long l = strtol(text, &end, 10);
    if (*end || l < 0 || l > 9) return -1;
    *level = (int)l;
    return 0;
}

static float parse_threshold(const char *text)
{
    char *end;
    float thr = strtof(text, &end);
    if (*end) error("Could not parse: --threshold %s\n", text);
    if (!(thr > 0.0f && thr < 1.0f)) error("--threshold must input a value between 0 and 1\n");
    return thr;
}

static double parse_source_min(const char *text)
{
    char *end;
    double v = strtod(text, &end);
    if (!text[0] || *end || !isfinite(v)) error("Could not parse: --source-min %s\n", text);
    return v;
}

static int parse_overlap_digit(const char *text, const char *option)
{
    if (strcasecmp(text, "0") == 0) return 0;
    if (strcasecmp(text, "1") == 0) return 1;
    if (strcasecmp(text, "2") == 0) return 2;
    error("Could not parse: %s %s\n", option, text);
}

/* -O: a format letter and an optional level, or a bare level. An empty value
   names neither and is refused. */
static void parse_output_type(const char *text, settings_t *args)
{
    switch (text[0]) {
    case 'v': args->output_type = FILE_TYPE_VCF; break;
    case 'z': args->output_type = FILE_TYPE_VCF | FILE_TYPE_COMPRESSED; break;
    case 'u': args->output_type = FILE_TYPE_BCF; break;
    case 'b': args->output_type = FILE_TYPE_BCF | FILE_TYPE_COMPRESSED; break;
    default:
        if (!text[0] || parse_level(text, &args->clevel) < 0)
            error("The output type \"%s\" not recognised\n", text);
    }
    if (text[0] && text[1] && parse_level(text + 1, &args->clevel) < 0)
        error("Could not parse argument: --compression-level %s\n", text + 1);
}

void parse_args(int argc, char **argv, settings_t *args)
{
    int c;
    while ((c = getopt_long(argc, argv, "h?a:e:o:O:r:R:t:T:s:S:", loptions, NULL)) >= 0) {
        switch (c) {
        case 1: args->af_threshold = parse_threshold(optarg); break;
        case 'a': args->af_fname = optarg; break;
        case 2: args->af_tag = optarg; break;
        case 3:
            if (parse_int(optarg, &args->adj_baf) < 0)
                error("Could not parse: --adjust-BAF %s\n", optarg);
            break;
        case 4: args->truncate_baf = 1; break;
        case 5: args->use_maf = 1; break;
        case 'e': args->estimate_fname = optarg; break;
        case 'o': args->output_fname = optarg; break;
        case 'O': parse_output_type(optarg, args); break;
        case 6:
            if (parse_int(optarg, &args->n_threads) < 0)
                error("Could not parse argument: --threads %s\n", optarg);
            break;
        case 'r': args->regions_list = optarg; break;
        case 'R': args->regions_list = optarg; args->regions_is_file = 1; break;
        case 7: args->regions_overlap = parse_overlap_digit(optarg, "--regions-overlap"); break;
        case 't': args->targets_list = optarg; break;
        case 'T': args->targets_list = optarg; args->targets_is_file = 1; break;
        case 8: args->targets_overlap = parse_overlap_digit(optarg, "--targets-overlap"); break;
        case 's': args->sample_names = optarg; break;
        case 'S': args->sample_names = optarg; args->sample_is_file = 1; break;
        case 9: args->force_samples = 1; break;
        case 10: args->stats = 1; break;
        case 'W':
            args->write_index = write_index_parse(optarg);
            if (!args->write_index) error("Unsupported index format '%s'\n", optarg);
            break;
        case 11: args->sources_fname = optarg; break;
        case 12: args->source_min = parse_source_min(optarg); break;
        default: error("%s", usage_text());
        }
    }
    if (args->truncate_baf) args->adj_baf = -1;

    if (optind == argc) {
        if (isatty(fileno(stdin))) error("%s", usage_text());
        args->input_fname = "-";
    } else if (optind + 1 == argc) {
        args->input_fname = argv[optind];
    } else {
        error("%s", usage_text());
    }
}

/* ---------------------------------------------------------------------------
   Marker selection
   ------------------------------------------------------------------------ */

/* One value of width T wherever it sits in the record: 16- and 32-bit values
   are often not aligned to their width (one plain load on the targets we
   build for). */
template <typename T> static inline T load_unaligned(const void *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <typename T>
static int gt_alleles_in_range(const bcf_fmt_t *gt, int n_sample, int n_allele, T vector_end)
{
    for (int i = 0; i < n_sample; i++) {
        const uint8_t *p = gt->p + (size_t)i * gt->size;
        for (int j = 0; j < gt->n; j++) {
            T v = load_unaligned<T>(p + (size_t)j * sizeof(T));
            if (v == vector_end) break;
            if (bcf_gt_is_missing(v)) continue;
            if ((v >> 1) < 1 || (v >> 1) > n_allele) return 0;
        }
    }
    return 1;
}

/* 1 when the record holds another INFO field with z's key after z. */
static int info_repeated(const bcf1_t *line, const bcf_info_t *z)
{
    for (const bcf_info_t *y = z + 1; y < line->d.info + line->n_info; y++)
        if (y->key == z->key) return 1;
    return 0;
}

/* Counts of alleles 0 and 1 in a diploid GT field of a biallelic record,
   as bcf_calc_ac counts them (a vector end ends a sample's values, a
   missing allele is skipped), in one pass that does not branch on the
   genotypes. -1 when bcf_calc_ac would refuse a value: an allele other
   than 0 and 1 that is not missing. */
template <typename T>
MORVANE_LOOP_BODY int count_biallelic_gt(const uint8_t *p, int n_sample, T vector_end, int *ac0,
                                         int *ac1)
{
    // Two values a sample, back to back (a diploid field's size): a stride
    // the compiler can see lets it vectorise the loop.
    int c0 = 0, c1 = 0, bad = 0;
    for (int i = 0; i < n_sample; i++) {
        const uint8_t *q = p + 2 * sizeof(T) * (size_t)i;
        const int v0 = load_unaligned<T>(q), v1 = load_unaligned<T>(q + sizeof(T));
        const int live0 = v0 != vector_end, live1 = live0 & (v1 != vector_end);
        const int a0 = v0 >> 1, a1 = v1 >> 1;
        c0 += (live0 & (a0 == 1)) + (live1 & (a1 == 1));
        c1 += (live0 & (a0 == 2)) + (live1 & (a1 == 2));
        bad |= (live0 & ((a0 < 0) | (a0 > 2))) | (live1 & ((a1 < 0) | (a1 > 2)));
    }
    *ac0 = c0;
    *ac1 = c1;
    return bad ? -1 : 0;
}

/* Where bcf_calc_ac would take a record's counts from. */
enum { COUNTS_NONE, COUNTS_INFO, COUNTS_GT };

/* Guards htslib 1.16's bcf_calc_ac, which ends the whole process with status
   1 on counts it finds inconsistent (INFO/AN below the sum of INFO/AC, an AC
   that is not an integer, a GT allele beyond the record's alleles, a GT that
   is not an integer), and writes before its buffer for a negative GT allele.
   It takes INFO/AC and AN when the header declares both and the record has
   AC and an AN of at least 0, else the first GT field. The same choice is
   made here: COUNTS_INFO when the INFO counts can be handed to bcf_calc_ac,
   COUNTS_GT with *gt when the GT field can (a biallelic diploid one is
   left to count_gt to check), COUNTS_NONE when the record
   offers no frequency (bcf_calc_ac would refuse it, or find nothing to
   count). Negative counts are refused too: they can only give a frequency
   outside every window, unless the sum overflows. bcf_calc_ac takes the last
   AN and AC of a record that repeats them, bcf_get_info_id the first: such
   a record states its counts twice and is refused. */
static int allele_count_source(bcf_hdr_t *hdr, bcf1_t *line, const bcf_fmt_t **gt_out)
{
    int an_id = bcf_hdr_id2int(hdr, BCF_DT_ID, "AN");
    int ac_id = bcf_hdr_id2int(hdr, BCF_DT_ID, "AC");
    if (an_id >= 0 && ac_id >= 0) {
        const bcf_info_t *an = bcf_get_info_id(line, an_id);
        const bcf_info_t *ac = bcf_get_info_id(line, ac_id);
        if ((an && info_repeated(line, an)) || (ac && info_repeated(line, ac))) return COUNTS_NONE;
        if (an && (int)an->v1.i >= 0 && ac) {
            // A count of the wrong length is refused by bcf_calc_ac itself.
            if (ac->len != line->n_allele - 1) return COUNTS_INFO;
            if (ac->type != BCF_BT_INT8 && ac->type != BCF_BT_INT16 && ac->type != BCF_BT_INT32)
                return COUNTS_NONE;
            const size_t width = ac->type == BCF_BT_INT8 ? 1 : ac->type == BCF_BT_INT16 ? 2 : 4;
            int64_t nac = 0;
            for (int i = 0; i < ac->len; i++) {
                const uint8_t *p = ac->vptr + (size_t)i * width;
                const int32_t v = ac->type == BCF_BT_INT8    ? load_unaligned<int8_t>(p)
                                  : ac->type == BCF_BT_INT16 ? load_unaligned<int16_t>(p)
                                                             : load_unaligned<int32_t>(p);
                if (v < 0) return COUNTS_NONE;
                nac += v;
            }
            return nac <= (int)an->v1.i ? COUNTS_INFO : COUNTS_NONE;
        }
    }
    int gt_id = bcf_hdr_id2int(hdr, BCF_DT_ID, "GT");
    if (gt_id < 0) return COUNTS_NONE;
    const bcf_fmt_t *gt = bcf_get_fmt_id(line, gt_id);
    if (!gt) return COUNTS_NONE;
    *gt_out = gt;
    // A biallelic diploid field is checked as it is counted (count_gt).
    if (line->n_allele == 2 && gt->n == 2) return COUNTS_GT;
    int usable;
    switch (gt->type) {
    case BCF_BT_INT8:
        usable = gt_alleles_in_range<int8_t>(gt, line->n_sample, line->n_allele, bcf_int8_vector_end);
        break;
    case BCF_BT_INT16:
        usable = gt_alleles_in_range<int16_t>(gt, line->n_sample, line->n_allele, bcf_int16_vector_end);
        break;
    case BCF_BT_INT32:
        usable = gt_alleles_in_range<int32_t>(gt, line->n_sample, line->n_allele, bcf_int32_vector_end);
        break;
    default: return COUNTS_NONE;
    }
    return usable ? COUNTS_GT : COUNTS_NONE;
}

template <typename T>
static int count_biallelic_gt_base(const uint8_t *p, int n_sample, T vector_end, int *ac0, int *ac1)
{
    return count_biallelic_gt<T>(p, n_sample, vector_end, ac0, ac1);
}

#ifdef MORVANE_AVX2_CODE
template <typename T>
MORVANE_AVX2_CODE static int count_biallelic_gt_avx2(const uint8_t *p, int n_sample, T vector_end,
                                                     int *ac0, int *ac1)
{
    return count_biallelic_gt<T>(p, n_sample, vector_end, ac0, ac1);
}
#endif

template <typename T>
static int count_biallelic_gt_on(isa_t isa, const uint8_t *p, int n_sample, T vector_end,
                                 int *ac0, int *ac1)
{
#ifdef MORVANE_AVX2_CODE
    if (isa >= ISA_AVX2) return count_biallelic_gt_avx2<T>(p, n_sample, vector_end, ac0, ac1);
#endif
    (void)isa;
    return count_biallelic_gt_base<T>(p, n_sample, vector_end, ac0, ac1);
}

int count_gt_on(isa_t isa, const bcf_fmt_t *gt, int n_sample, int *ac0, int *ac1)
{
    if (gt->n != 2) return -1;
    switch (gt->type) {
    case BCF_BT_INT8:
        return count_biallelic_gt_on<int8_t>(isa, gt->p, n_sample, bcf_int8_vector_end, ac0, ac1);
    case BCF_BT_INT16:
        return count_biallelic_gt_on<int16_t>(isa, gt->p, n_sample, bcf_int16_vector_end, ac0, ac1);
    case BCF_BT_INT32:
        return count_biallelic_gt_on<int32_t>(isa, gt->p, n_sample, bcf_int32_vector_end, ac0, ac1);
    default: return -1;
    }
}

int raw_allele_freq(bcf_hdr_t *ac_hdr, bcf1_t *af_line, int af_id, int **arr, int *marr,
                    double *af)
{
    if (af_id >= 0) {
        bcf_info_t *info = bcf_get_info_id(af_line, af_id);
        if (!info) return -1;
        *af = (double)info->v1.f;
        return 0;
    }
    const bcf_fmt_t *gt = NULL;
    int source = allele_count_source(ac_hdr, af_line, &gt);
    if (source == COUNTS_NONE) return -1;
    if (source == COUNTS_GT && af_line->n_allele == 2 && gt->n == 2) {
        int ac0, ac1;
        if (count_gt_on(best_isa(), gt, af_line->n_sample, &ac0, &ac1) < 0) return -1;
        *af = (double)ac1 / (double)(ac0 + ac1);
        return 0;
    }
    hts_expand(int, af_line->n_allele, *marr, *arr);
    if (bcf_calc_ac(ac_hdr, af_line, *arr, BCF_UN_INFO | BCF_UN_FMT) <= 0) return -1;
    int an = 0;
    for (int i = 0; i < af_line->n_allele; i++) an += (*arr)[i];
    *af = (double)(*arr)[1] / (double)an;
    return 0;
}

int af_in_window(double af, float af_threshold)
{
    double thr = (double)af_threshold;
    return !(isnan(af) || af < thr || af > 1.0 - thr);
}

int marker_alleles(bcf1_t *line, int allele_a_id, int allele_b_id, int8_t *allele_a,
                   int8_t *allele_b)
{
    bcf_info_t *a = bcf_get_info_id(line, allele_a_id);
    bcf_info_t *b = bcf_get_info_id(line, allele_b_id);
    if (!a || !b) return -1;
    *allele_a = (int8_t)a->v1.i;
    *allele_b = (int8_t)b->v1.i;
    if (*allele_a < 0 || *allele_b < 0 || *allele_a >= line->n_allele || *allele_b >= line->n_allele)
        return -1;
    return 0;
}

double b_allele_freq(double af, int use_maf, int8_t allele_b)
{
    if (use_maf && af > 0.5) af = 1.0 - af;
    if (allele_b == 0) af = 1.0 - af;
    return af;
}

/* ---------------------------------------------------------------------------
   Genotype classification
   ------------------------------------------------------------------------ */

/* Class of one diploid genotype for allele indexes allele_a, allele_b >= 0.
   A missing allele decodes to -1 and a vector end (or any negative raw value)
   to a negative index, so with non-negative alleles the equality tests alone
   decide the class, without a branch: the genotypes of a cohort are random
   from sample to sample and branches on them are mispredicted half the time.
   The AA test wins when allele_a equals allele_b. */
template <typename T> static inline int genotype_class(T v0, T v1, T allele_a, T allele_b)
{
    const T allele_0 = (T)bcf_gt_allele(v0), allele_1 = (T)bcf_gt_allele(v1);
    const int a0 = allele_0 == allele_a, a1 = allele_1 == allele_a;
    const int b0 = allele_0 == allele_b, b1 = allele_1 == allele_b;
    const int aa = a0 & a1, ab = (a0 & b1) | (b0 & a1), bb = b0 & b1;
    return aa | ((aa - 1) & (2 * ab + 3 * bb));
}

template <typename T>
static inline void classify_genotypes_of_width(const T *p, int n_smpls, int8_t allele_a8,
                                               int8_t allele_b8, int8_t *gts, int *n_aa,
                                               int *n_bb)
{
    const T allele_a = allele_a8, allele_b = allele_b8;
    int aa = 0, bb = 0;
    for (int i = 0; i < n_smpls; i++, p += 2) {
        int cls = genotype_class<T>(load_unaligned<T>(p), load_unaligned<T>(p + 1), allele_a,
                                    allele_b);
        gts[i] = (int8_t)cls;
        aa += cls == GT_AA;
        bb += cls == GT_BB;
    }
    *n_aa = aa;
    *n_bb = bb;
}

void classify_genotypes_int8(const int8_t *p, int n_smpls, int8_t allele_a, int8_t allele_b,
                             int8_t *gts, int *n_aa, int *n_bb)
{
    classify_genotypes_of_width<int8_t>(p, n_smpls, allele_a, allele_b, gts, n_aa, n_bb);
}

void classify_genotypes_int16(const int16_t *p, int n_smpls, int8_t allele_a, int8_t allele_b,
                              int8_t *gts, int *n_aa, int *n_bb)
{
    classify_genotypes_of_width<int16_t>(p, n_smpls, allele_a, allele_b, gts, n_aa, n_bb);
}

void classify_genotypes_int32(const int32_t *p, int n_smpls, int8_t allele_a, int8_t allele_b,
                              int8_t *gts, int *n_aa, int *n_bb)
{
    classify_genotypes_of_width<int32_t>(p, n_smpls, allele_a, allele_b, gts, n_aa, n_bb);
}

int classify_genotypes(bcf1_t *line, int gt_id, int n_smpls, int8_t allele_a, int8_t allele_b,
                       int8_t *gts, int *n_aa, int *n_bb)
{
    bcf_fmt_t *gt_fmt = bcf_get_fmt_id(line, gt_id);
    if (!gt_fmt || gt_fmt->n != 2) return -1;
    switch (gt_fmt->type) {
    case BCF_BT_INT8:
        classify_genotypes_int8((const int8_t *)gt_fmt->p, n_smpls, allele_a, allele_b, gts, n_aa,
                                n_bb);
        break;
    case BCF_BT_INT16:
        classify_genotypes_int16((const int16_t *)gt_fmt->p, n_smpls, allele_a, allele_b, gts,
                                 n_aa, n_bb);
        break;
    case BCF_BT_INT32:
        classify_genotypes_int32((const int32_t *)gt_fmt->p, n_smpls, allele_a, allele_b, gts,
                                 n_aa, n_bb);
        break;
    default: error("Unexpected type %d\n", gt_fmt->type);
    }
    return 0;
}

/* ---------------------------------------------------------------------------
   BAF centring and regression sums
   ------------------------------------------------------------------------ */

/* BAF value i of an array of floats that may sit unaligned in a record. */
static inline float baf_value(const void *baf, int i)
{
    return load_unaligned<float>((const uint8_t *)baf + (size_t)i * sizeof(float));
}

/* gather_clusters over the samples from .. n_smpls-1, the lists already
   holding aa and bb values. */
MORVANE_LOOP_BODY int gather_clusters_from(const void *baf, const int8_t *gts, int from,
                                           int n_smpls, int n_aa, float *vals, int aa, int bb,
                                           int *s_aa, int *s_bb)
{
    // Every value is stored in both lists and kept only by advancing a
    // count, so the pass does not branch on genotypes, which are random from
    // sample to sample. The slot past each list takes the values not kept.
    float *const bb_vals = vals + n_aa + 1;
    for (int i = from; i < n_smpls; i++) {
        const float b = baf_value(baf, i);
        const int finite = isfinite(b);
        vals[aa] = b;
        bb_vals[bb] = b;
        aa += (gts[i] == GT_AA) & finite;
        bb += (gts[i] == GT_BB) & finite;
    }
    *s_aa = aa;
    *s_bb = bb;
    return aa + bb;
}

static int gather_clusters_base(const void *baf, const int8_t *gts, int n_smpls, int n_aa,
                                float *vals, int *s_aa, int *s_bb)
{
    return gather_clusters_from(baf, gts, 0, n_smpls, n_aa, vals, 0, 0, s_aa, s_bb);
}

#ifdef MORVANE_AVX2_CODE
/* Appends the lanes of v set in mask to list at *n: all 8 lanes are
   stored, the kept ones first, so 8 slots must be free from *n. */
MORVANE_AVX2_CODE static inline void append_lanes(float *list, int *n, __m256 v, int mask)
{
    _mm256_storeu_ps(list + *n, _mm256_permutevar8x32_ps(v, packed_lanes(mask)));
    *n += lane_count(mask);
}

/* gather_clusters eight samples a step, each list's kept values packed to
   its front by a permutation: while each list has 8 slots free (its own
   values and the slot past it, so the other list is never written over);
   the samples after that go one at a time. The same values in the same
   order as the scalar pass. */
MORVANE_AVX2_CODE static int gather_clusters_avx2(const void *baf, const int8_t *gts, int n_smpls,
                                                  int n_aa, float *vals, int *s_aa, int *s_bb)
{
    float *const bb_vals = vals + n_aa + 1;
    const int aa_room = n_aa + 1, bb_room = n_smpls + 2 - aa_room;
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 flt_max = _mm256_set1_ps(FLT_MAX);
    const __m256i class_aa = _mm256_set1_epi32(GT_AA), class_bb = _mm256_set1_epi32(GT_BB);
    const uint8_t *bytes = (const uint8_t *)baf;
    int aa = 0, bb = 0, i = 0;
    for (; i + 8 <= n_smpls && aa + 8 <= aa_room && bb + 8 <= bb_room; i += 8) {
        const __m256 b = _mm256_loadu_ps((const float *)(bytes + (size_t)i * sizeof(float)));
        const __m256 finite = _mm256_cmp_ps(_mm256_and_ps(b, abs_mask), flt_max, _CMP_LE_OQ);
        const __m256i cls = _mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i *)(gts + i)));
        const __m256 is_aa = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(cls, class_aa)), finite);
        const __m256 is_bb = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(cls, class_bb)), finite);
        append_lanes(vals, &aa, b, _mm256_movemask_ps(is_aa));
        append_lanes(bb_vals, &bb, b, _mm256_movemask_ps(is_bb));
    }
    return gather_clusters_from(baf, gts, i, n_smpls, n_aa, vals, aa, bb, s_aa, s_bb);
}
#endif

int gather_clusters_on(isa_t isa, const void *baf, const int8_t *gts, int n_smpls, int n_aa,
                       float *vals, int *s_aa, int *s_bb)
{
#ifdef MORVANE_AVX2_CODE
    if (isa >= ISA_AVX2) return gather_clusters_avx2(baf, gts, n_smpls, n_aa, vals, s_aa, s_bb);
#endif
    (void)isa;
    return gather_clusters_base(baf, gts, n_smpls, n_aa, vals, s_aa, s_bb);
}

int gather_clusters(const void *baf, const int8_t *gts, int n_smpls, int n_aa, float *vals,
                    int *s_aa, int *s_bb)
{
    return gather_clusters_on(best_isa(), baf, gts, n_smpls, n_aa, vals, s_aa, s_bb);
}

float cluster_median(float *vals, int s)
{
    int k = s / 2;
    float v = ks_ksmall(float, (size_t)s, vals, (size_t)k);
    if (s & 1) return v;
    // Not the textbook median: the value ks_ksmall leaves just below rank k
    // is one of the k smallest, not always the largest of them.
    float w = vals[k - 1];
    return (v + w) * 0.5f;
}

int fast_cluster_median(float *vals, int s, float *median)
{
    // For an odd count the median is the value of rank s / 2, which any exact
    // selection finds; an even count needs ks_ksmall's own moves (the value
    // they leave below rank s / 2), and so does an odd one whose bits the
    // faster selection cannot vouch for.
    const int k = s / 2;
    const bool wide = best_isa() >= ISA_AVX2;
    if (s & 1) return select_rank_on(wide, vals, s, k, median);
    const float v = ksmall_same_moves_on(wide, vals, s, k);
    *median = (v + vals[k - 1]) * 0.5f;
    return 0;
}

void centre_clusters(const void *baf, const int8_t *gts, int n_smpls, int n_aa, int adj_baf,
                     float *vals, float *adj_baf_aa, float *adj_baf_bb)
{
    int s_aa, s_bb;
    gather_clusters(baf, gts, n_smpls, n_aa, vals, &s_aa, &s_bb);
    float *const aa_vals = vals, *const bb_vals = vals + n_aa + 1;
    const int centre_aa = s_aa > 0 && s_aa >= adj_baf, centre_bb = s_bb > 0 && s_bb >= adj_baf;
    *adj_baf_aa = *adj_baf_bb = 0.0f;
    float m;
    int again_aa = 0, again_bb = 0;
    if (centre_aa) {
        if (fast_cluster_median(aa_vals, s_aa, &m) == 0)
            *adj_baf_aa = m;
        else
            again_aa = 1;
    }
    if (centre_bb) {
        if (fast_cluster_median(bb_vals, s_bb, &m) == 0)
            *adj_baf_bb = m - 1.0f;
        else
            again_bb = 1;
    }
    if (again_aa || again_bb) {
        // A declined selection needs the values in their first order again.
        gather_clusters(baf, gts, n_smpls, n_aa, vals, &s_aa, &s_bb);
        if (again_aa) *adj_baf_aa = cluster_median(aa_vals, s_aa);
        if (again_bb) *adj_baf_bb = cluster_median(bb_vals, s_bb) - 1.0f;
    }
}

void truncate_bafs(void *baf, int n_smpls)
{
    // Infinite values count as missing and stay out of range, as NaN does.
    for (int i = 0; i < n_smpls; i++) {
        float v = baf_value(baf, i);
        if (!isfinite(v)) continue;
        if (v < 0.0f)
            v = 0.0f;
        else if (v > 1.0f)
            v = 1.0f;
        memcpy((uint8_t *)baf + (size_t)i * sizeof(float), &v, sizeof(v));
    }
}

/* y of a point: the shift of a BAF from its cluster's centre toward the
   allele the sample lacks, B for an AA call and A for a BB call. */
static inline double shift_aa(float baf, float adj_baf_aa) { return (double)(baf - adj_baf_aa); }
static inline double shift_bb(float baf, float adj_baf_bb)
{
    return 1.0 - (double)(baf - adj_baf_bb);
}

static inline int64_t bits_of(double v)
{
    int64_t u;
    memcpy(&u, &v, sizeof(u));
    return u;
}

static inline double double_of(int64_t u)
{
    double v;
    memcpy(&v, &u, sizeof(v));
    return v;
}

/* add_points over plain arrays, the double sums only with_stats: the
   compiler vectorises the loop only when the arrays come in as restrict
   arguments. */
template <bool with_stats>
MORVANE_LOOP_BODY void add_points_to(const void *baf, const int8_t *gts, int lo, int hi, double af,
                          float adj_baf_aa, float adj_baf_bb, float *__restrict sumx2,
                          float *__restrict sumxy, float *__restrict sumx, float *__restrict sumy,
                          int *__restrict n, double *__restrict sx, double *__restrict sy,
                          double *__restrict sxx, double *__restrict sxy, double *__restrict syy)
{
    // One pass over the samples without a branch on their genotypes: every
    // term is picked by a mask on its bits, and a sample without a point adds
    // -0.0 to each sum, which leaves any sum exactly as it is (-0.0
    // included), and 0 to its count.
    const int64_t neg_zero = bits_of(-0.0);
    const double x_aa = af, x_bb = 1.0 - af;
    for (int i = lo; i < hi; i++) {
        const float b = baf_value(baf, i);
        const int finite = fabsf(b) <= FLT_MAX;
        const int aa = (gts[i] == GT_AA) & finite, bb = (gts[i] == GT_BB) & finite;
        const int64_t mask_aa = -(int64_t)aa, mask_bb = -(int64_t)bb, mask = mask_aa | mask_bb;
        const double y_aa = shift_aa(b, adj_baf_aa), y_bb = shift_bb(b, adj_baf_bb);
        const double x = double_of((bits_of(x_aa) & mask_aa) | (bits_of(x_bb) & mask_bb));
        const double y = double_of((bits_of(y_aa) & mask_aa) | (bits_of(y_bb) & mask_bb));
        auto term = [mask, neg_zero](double v) {
            return double_of((bits_of(v) & mask) | (neg_zero & ~mask));
        };
        sumx2[i] += term(sqr(x));
        sumxy[i] += term(x * y);
        sumx[i] += term(x);
        sumy[i] += term(y);
        n[i] += aa | bb;
        if constexpr (with_stats) {
            sx[i] += term(x);
            sy[i] += term(y);
            sxx[i] += term(x * x);
            sxy[i] += term(x * y);
            syy[i] += term(y * y);
        }
    }
}

/* add_points on one instruction set. The double sums cost a run without
   --stats one test per marker. */
MORVANE_LOOP_BODY void add_points_body(const void *baf, const int8_t *gts, int lo, int hi,
                                       double af, float adj_baf_aa, float adj_baf_bb,
                                       const sample_sums_t *s)
{
    if (s->sxx)
        add_points_to<true>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s->sumx2, s->sumxy,
                            s->sumx, s->sumy, s->n, s->sx, s->sy, s->sxx, s->sxy, s->syy);
    else
        add_points_to<false>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s->sumx2, s->sumxy,
                             s->sumx, s->sumy, s->n, NULL, NULL, NULL, NULL, NULL);
}

static void add_points_base(const void *baf, const int8_t *gts, int lo, int hi, double af,
                            float adj_baf_aa, float adj_baf_bb, const sample_sums_t *s)
{
    add_points_body(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s);
}

#ifdef MORVANE_AVX2_CODE
/* Four float sums of four samples: each widened, the term added in double,
   the sum rounded back, as the scalar float += double does. */
MORVANE_AVX2_CODE static inline void add_to_floats(float *sum, __m256d term)
{
    const __m256d wide = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(sum)), term);
    _mm_storeu_ps(sum, _mm256_cvtpd_ps(wide));
}

/* v where the sample has a point, else -0.0, which adds nothing. */
MORVANE_AVX2_CODE static inline __m256d point_term(__m256d point, __m256d v)
{
    return _mm256_blendv_pd(_mm256_set1_pd(-0.0), v, point);
}

MORVANE_AVX2_CODE static inline void add_to_doubles(double *sum, __m256d term)
{
    _mm256_storeu_pd(sum, _mm256_add_pd(_mm256_loadu_pd(sum), term));
}

/* add_points_to four samples a step, by hand: the compiler widens the loop
   to 32 samples (one vector of classes) and runs out of registers. The same
   operations on each sample as add_points_to; the samples left over go
   through it. */
template <bool with_stats>
MORVANE_AVX2_CODE static void add_points_avx2_to(const void *baf, const int8_t *gts, int lo, int hi,
                                                 double af, float adj_baf_aa, float adj_baf_bb,
                                                 const sample_sums_t *s)
{
    const __m256d x_aa = _mm256_set1_pd(af),
                  x_bb = _mm256_set1_pd(1.0 - af), one = _mm256_set1_pd(1.0);
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 flt_max = _mm_set1_ps(FLT_MAX), adj_aa = _mm_set1_ps(adj_baf_aa),
                 adj_bb = _mm_set1_ps(adj_baf_bb);
    const __m128i class_aa = _mm_set1_epi32(GT_AA), class_bb = _mm_set1_epi32(GT_BB);
    const uint8_t *bytes = (const uint8_t *)baf;
    int i = lo;
    for (; i + 4 <= hi; i += 4) {
        const __m128 b = _mm_loadu_ps((const float *)(bytes + (size_t)i * sizeof(float)));
        const __m128i finite = _mm_castps_si128(_mm_cmple_ps(_mm_and_ps(b, abs_mask), flt_max));
        const __m128i cls = _mm_cvtepi8_epi32(_mm_cvtsi32_si128(load_unaligned<int32_t>(gts + i)));
        const __m128i aa4 = _mm_and_si128(_mm_cmpeq_epi32(cls, class_aa), finite);
        const __m128i bb4 = _mm_and_si128(_mm_cmpeq_epi32(cls, class_bb), finite);
        const __m256d aa = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(aa4));
        const __m256d bb = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(bb4));
        const __m256d point = _mm256_or_pd(aa, bb);
        const __m256d y_aa = _mm256_cvtps_pd(_mm_sub_ps(b, adj_aa));
        const __m256d y_bb = _mm256_sub_pd(one, _mm256_cvtps_pd(_mm_sub_ps(b, adj_bb)));
        const __m256d x = _mm256_or_pd(_mm256_and_pd(x_aa, aa), _mm256_and_pd(x_bb, bb));
        const __m256d y = _mm256_or_pd(_mm256_and_pd(y_aa, aa), _mm256_and_pd(y_bb, bb));
        const __m256d xy = _mm256_mul_pd(x, y);
        add_to_floats(s->sumx2 + i, point_term(point, _mm256_mul_pd(x, x)));
        add_to_floats(s->sumxy + i, point_term(point, xy));
        add_to_floats(s->sumx + i, point_term(point, x));
        add_to_floats(s->sumy + i, point_term(point, y));
        __m128i *n = (__m128i *)(s->n + i);
        _mm_storeu_si128(n, _mm_sub_epi32(_mm_loadu_si128(n), _mm_or_si128(aa4, bb4)));
        if constexpr (with_stats) {
            add_to_doubles(s->sx + i, point_term(point, x));
            add_to_doubles(s->sy + i, point_term(point, y));
            add_to_doubles(s->sxx + i, point_term(point, _mm256_mul_pd(x, x)));
            add_to_doubles(s->sxy + i, point_term(point, xy));
            add_to_doubles(s->syy + i, point_term(point, _mm256_mul_pd(y, y)));
        }
    }
    if (i < hi) add_points_base(baf, gts, i, hi, af, adj_baf_aa, adj_baf_bb, s);
}

MORVANE_AVX2_CODE static void add_points_avx2(const void *baf, const int8_t *gts, int lo, int hi,
                                              double af, float adj_baf_aa, float adj_baf_bb,
                                              const sample_sums_t *s)
{
    if (s->sxx)
        add_points_avx2_to<true>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s);
    else
        add_points_avx2_to<false>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s);
}
#endif

#ifdef MORVANE_AVX512_CODE
// GCC 12 takes the conversions' deliberately undefined pass-through
// operand for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
/* v where the sample has a point, else -0.0, which adds nothing. */
MORVANE_AVX512_CODE static inline __m512d point_term(__mmask8 point, __m512d v)
{
    return _mm512_mask_blend_pd(point, _mm512_set1_pd(-0.0), v);
}

MORVANE_AVX512_CODE static inline void add_to_floats(float *sum, __m512d term)
{
    const __m512d wide = _mm512_add_pd(_mm512_cvtps_pd(_mm256_loadu_ps(sum)), term);
    _mm256_storeu_ps(sum, _mm512_cvtpd_ps(wide));
}

MORVANE_AVX512_CODE static inline void add_to_doubles(double *sum, __m512d term)
{
    _mm512_storeu_pd(sum, _mm512_add_pd(_mm512_loadu_pd(sum), term));
}

/* add_points_avx2_to eight samples a step in double, each sum widened from
   and rounded back to float as there. */
template <bool with_stats>
MORVANE_AVX512_CODE static void add_points_avx512_to(const void *baf, const int8_t *gts, int lo,
                                                     int hi, double af, float adj_baf_aa,
                                                     float adj_baf_bb, const sample_sums_t *s)
{
    const __m512d x_aa = _mm512_set1_pd(af), x_bb = _mm512_set1_pd(1.0 - af),
                  one = _mm512_set1_pd(1.0);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 flt_max = _mm256_set1_ps(FLT_MAX), adj_aa = _mm256_set1_ps(adj_baf_aa),
                 adj_bb = _mm256_set1_ps(adj_baf_bb);
    const __m256i class_aa = _mm256_set1_epi32(GT_AA), class_bb = _mm256_set1_epi32(GT_BB);
    const uint8_t *bytes = (const uint8_t *)baf;
    int i = lo;
    for (; i + 8 <= hi; i += 8) {
        const __m256 b = _mm256_loadu_ps((const float *)(bytes + (size_t)i * sizeof(float)));
        const __m256i finite = _mm256_castps_si256(
            _mm256_cmp_ps(_mm256_and_ps(b, abs_mask), flt_max, _CMP_LE_OQ));
        const __m256i cls = _mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i *)(gts + i)));
        const __m256i aa8 = _mm256_and_si256(_mm256_cmpeq_epi32(cls, class_aa), finite);
        const __m256i bb8 = _mm256_and_si256(_mm256_cmpeq_epi32(cls, class_bb), finite);
        const __m256i point8 = _mm256_or_si256(aa8, bb8);
        const __mmask8 aa = (__mmask8)_mm256_movemask_ps(_mm256_castsi256_ps(aa8));
        const __mmask8 point = (__mmask8)_mm256_movemask_ps(_mm256_castsi256_ps(point8));
        const __m512d y_aa = _mm512_cvtps_pd(_mm256_sub_ps(b, adj_aa));
        const __m512d y_bb = _mm512_sub_pd(one, _mm512_cvtps_pd(_mm256_sub_ps(b, adj_bb)));
        // Where there is a point, it is one of the two.
        const __m512d x = _mm512_mask_blend_pd(aa, x_bb, x_aa);
        const __m512d y = _mm512_mask_blend_pd(aa, y_bb, y_aa);
        const __m512d xx = _mm512_mul_pd(x, x), xy = _mm512_mul_pd(x, y);
        add_to_floats(s->sumx2 + i, point_term(point, xx));
        add_to_floats(s->sumxy + i, point_term(point, xy));
        add_to_floats(s->sumx + i, point_term(point, x));
        add_to_floats(s->sumy + i, point_term(point, y));
        __m256i *n = (__m256i *)(s->n + i);
        _mm256_storeu_si256(n, _mm256_sub_epi32(_mm256_loadu_si256(n), point8));
        if constexpr (with_stats) {
            add_to_doubles(s->sx + i, point_term(point, x));
            add_to_doubles(s->sy + i, point_term(point, y));
            add_to_doubles(s->sxx + i, point_term(point, xx));
            add_to_doubles(s->sxy + i, point_term(point, xy));
            add_to_doubles(s->syy + i, point_term(point, _mm512_mul_pd(y, y)));
        }
    }
    if (i < hi) add_points_avx2(baf, gts, i, hi, af, adj_baf_aa, adj_baf_bb, s);
}

MORVANE_AVX512_CODE static void add_points_avx512(const void *baf, const int8_t *gts, int lo,
                                                  int hi, double af, float adj_baf_aa,
                                                  float adj_baf_bb, const sample_sums_t *s)
{
    if (s->sxx)
        add_points_avx512_to<true>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s);
    else
        add_points_avx512_to<false>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s);
}
#pragma GCC diagnostic pop
#endif

void add_points_on(isa_t isa, const void *baf, const int8_t *gts, int lo, int hi, double af,
                   float adj_baf_aa, float adj_baf_bb, sample_sums_t *sums)
{
#ifdef MORVANE_AVX512_CODE
    if (isa == ISA_AVX512)
        return add_points_avx512(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, sums);
#endif
#ifdef MORVANE_AVX2_CODE
    if (isa == ISA_AVX2) return add_points_avx2(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, sums);
#endif
    (void)isa;
    add_points_base(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, sums);
}

void add_points(const void *baf, const int8_t *gts, int lo, int hi, double af, float adj_baf_aa,
                float adj_baf_bb, sample_sums_t *sums)
{
    add_points_on(best_isa(), baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, sums);
}

void count_calls(const int8_t *gts, int lo, int hi, call_counts_t *calls)
{
    for (int i = lo; i < hi; i++) calls->called[i] += gts[i] != GT_UNUSED;
}

/* ---------------------------------------------------------------------------
   Estimates table
   ------------------------------------------------------------------------ */

/* NaN with its sign bit clear, which prints as "nan": x86 makes 0/0 and
   inf - inf a NaN with the sign bit set, which prints as "-nan". */
static inline double plain_nan(double v) { return isnan(v) ? NAN : v; }

double contamination_estimate(float sumx2, float sumxy, float sumx, float sumy, int n)
{
    double denom = (double)n * (double)sumx2 - sqr((double)sumx);
    if (denom == 0.0) return NAN;
    // Sums that overflowed the float range (BAF values near 1e38) give
    // inf - inf here.
    float num = (float)n * sumxy - sumx * sumy;
    return plain_nan((double)num / denom);
}

slope_stats_t slope_stats(int n, double sx, double sy, double sxx, double sxy, double syy)
{
    slope_stats_t r = {NAN, NAN, NAN};
    if (n < 3) return r;
    const double sxx_c = sxx - sx * sx / n, sxy_c = sxy - sx * sy / n, syy_c = syy - sy * sy / n;
    if (!(sxx_c > 0)) return r;
    const double b = sxy_c / sxx_c;
    double rss = syy_c - b * sxy_c;
    // Rounding can leave a perfect fit's residual slightly negative; a NaN
    // stays NaN.
    if (rss < 0) rss = 0;
    r.std_err = plain_nan(sqrt(rss / (n - 2) / sxx_c));
    r.tval = plain_nan(b / r.std_err);
    r.pval = plain_nan(student_t_upper(r.tval, n - 2));
    return r;
}

double call_rate(int called, int64_t n_markers)
{
    return n_markers > 0 ? (double)called / (double)n_markers : NAN;
}

int write_estimates(FILE *fh, bcf_hdr_t *hdr, const sample_sums_t *sums,
                    const call_counts_t *calls, int n_smpls)
{
    static const char header[] = "sample_id\tmorvane\tNhom\n";
    static const char stats_header[] = "sample_id\tmorvane\tNhom\tstderr\ttval\tpval\tcallrate\n";
    const char *head = calls ? stats_header : header;
    const size_t head_len = calls ? sizeof(stats_header) - 1 : sizeof(header) - 1;
    if (fwrite(head, 1, head_len, fh) != head_len) return -1;
    for (int i = 0; i < n_smpls; i++) {
        double m = contamination_estimate(sums->sumx2[i], sums->sumxy[i], sums->sumx[i],
                                          sums->sumy[i], sums->n[i]);
        if (!calls) {
            if (fprintf(fh, "%s\t%.4f\t%d\n", hdr->samples[i], m, sums->n[i]) < 0) return -1;
            continue;
        }
        slope_stats_t st = slope_stats(sums->n[i], sums->sx[i], sums->sy[i], sums->sxx[i],
                                       sums->sxy[i], sums->syy[i]);
        if (fprintf(fh, "%s\t%.4f\t%d\t%.3g\t%.3f\t%.3g\t%.4f\n", hdr->samples[i], m,
                    sums->n[i], st.std_err, st.tval, st.pval,
                    call_rate(calls->called[i], calls->n_markers)) < 0)
            return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------------------
   The run
   ------------------------------------------------------------------------ */

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
template <typename T> using c_array = std::unique_ptr<T[], free_deleter>;

struct srs_deleter {
    void operator()(bcf_srs_t *p) const { bcf_sr_destroy(p); }
};

/* A selected marker: the input's record, the indexes of its A and B alleles
   and the frequency of its B allele. */
struct marker_t {
    bcf1_t *line;
    int8_t allele_a, allele_b;
    double af;
};

/* Everything the record loop reads and updates for one run. The reading
   thread alone uses the scratch for allele counts and BAF conversion; the
   sums are updated by one thread per range of samples. */
struct loop_state_t {
    const settings_t *args;
    bcf_srs_t *srs;
    bcf_hdr_t *hdr;
    bcf_hdr_t *af_hdr;
    int gt_id, baf_id, allele_a_id, allele_b_id, af_id;
    int baf_declared;  // BAF is a FORMAT field of type Float in the header
    int n_smpls;
    htsFile *out_fh;
    sample_sums_t sums;
    call_counts_t calls;  // --stats only; called is NULL otherwise
    int *arr;
    int marr;
    float *baf_arr;
    int nbaf_arr;
    record_pipeline_t *pipeline; // NULL: every marker is done on the reading thread
};

/* One classified marker on its way to the sums: what the reading thread
   found, then what centring found. The samples' classes follow it in the
   same block (marker_job_size). */
struct marker_job_t {
    double af;
    int8_t allele_a, allele_b;
    uint8_t *baf; // the record's BAF floats, in place; NULL: no points
    float adj_baf_aa, adj_baf_bb;
};

static size_t marker_job_size(int n_smpls)
{
    return sizeof(marker_job_t) + (n_smpls > 0 ? (size_t)n_smpls : 1);
}

static int8_t *job_gts(marker_job_t *job) { return (int8_t *)(job + 1); }
static const int8_t *job_gts(const marker_job_t *job) { return (const int8_t *)(job + 1); }

/* The reader ends the process (status 1) when asked to seek past the
   coordinate limit of htslib's indexes: a CSI index of 2^14-base bins on
   10 levels below them. */
static const hts_pos_t max_index_coordinate = ((hts_pos_t)1 << 44) - 1;

/* Walks the regions of a list from where the reader stands: 0 when one of
   them ends before its contig's start ("1:-5", which the reader cannot seek
   to and stops on an assertion) or reaches past the index's limit. */
static int regions_in_reach(bcf_sr_regions_t *reg)
{
    while (bcf_sr_regions_next(reg) == 0)
        if (reg->end < -1 || reg->end >= max_index_coordinate) return 0;
    return 1;
}

/* htslib's reader accepts region lists that it then cannot use: one that
   names no region at all ("" or ","), whose empty list it later takes for a
   region file and reads through a null handle, and the ones that
   regions_in_reach refuses. The list the reader holds in memory is walked
   and then wound back (seeking a contig starts its regions afresh), so a
   list from a pipe is read once. A list read through its tabix index stays
   in its file, which can be opened again. */
static int regions_usable(bcf_sr_regions_t *reg, const char *list, int is_file)
{
    if (reg->nseqs <= 0 || !(reg->regs || reg->file)) return 0;
    if (reg->file) {
        bcf_sr_regions_t *again = bcf_sr_regions_init(list, is_file, 0, 1, -2);
        int ok = again && regions_in_reach(again);
        if (again) bcf_sr_regions_destroy(again);
        return ok;
    }
    const int iseq = reg->iseq, prev_seq = reg->prev_seq;
    const hts_pos_t start = reg->start, end = reg->end;
    const hts_pos_t prev_start = reg->prev_start, prev_end = reg->prev_end;
    int ok = regions_in_reach(reg);
    for (int i = 0; i < reg->nseqs; i++) bcf_sr_regions_seek(reg, reg->seq_names[i]);
    reg->iseq = iseq;
    reg->prev_seq = prev_seq;
    reg->start = start;
    reg->end = end;
    reg->prev_start = prev_start;
    reg->prev_end = prev_end;
    return ok;
}

/* Which file a name on the command line stands for: an existing file by its
   device and inode (so that every name of it compares equal), a file not yet
   there by its folder and last component, or unknown (a folder that is not
   there, a URL), which compares equal to nothing. */
struct file_id_t {
    enum { UNKNOWN, EXISTING, NEW } kind;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    const char *base;  // last component of a new file's name
};

static file_id_t file_id(const char *fname, int std_fd)
{
    file_id_t id = {file_id_t::UNKNOWN, 0, 0, 0, NULL};
    struct stat sb;
    if (strcmp(fname, "-") == 0 ? fstat(std_fd, &sb) == 0 : stat(fname, &sb) == 0) {
        id.kind = file_id_t::EXISTING;
        id.dev = sb.st_dev;
        id.ino = sb.st_ino;
        id.mode = sb.st_mode;
        return id;
    }
    if (errno != ENOENT) return id;
    const char *slash = strrchr(fname, '/');
    if (!slash) {
        if (stat(".", &sb) != 0) return id;
    } else {
        char *dir = strndup(fname, slash == fname ? 1 : (size_t)(slash - fname));
        if (!dir) error("Error: cannot allocate memory for a file name\n");
        int ret = stat(dir, &sb);
        free(dir);
        if (ret != 0) return id;
    }
    id.kind = file_id_t::NEW;
    id.dev = sb.st_dev;
    id.ino = sb.st_ino;
    id.base = slash ? slash + 1 : fname;
    return id;
}

/* 1 when writing to one would overwrite or interleave with the other. A
   character device (a terminal, /dev/null) holds nothing to overwrite. */
static int same_file(const file_id_t *a, const file_id_t *b)
{
    if (a->kind != b->kind || a->kind == file_id_t::UNKNOWN) return 0;
    if (a->dev != b->dev || a->ino != b->ino) return 0;
    if (a->kind == file_id_t::NEW) return strcmp(a->base, b->base) == 0;
    return !S_ISCHR(a->mode);
}

/* A region, target or sample list is read when the reader is set up, and
   read again by the second pass of --sources (a target list may be read
   as the records go): an output on it would be read in its place. */
static void refuse_list_output(const settings_t *args, const file_id_t *out, const char *what,
                               const char *fname)
{
    const struct {
        const char *list;
        int is_file, may_exclude;
        const char *name;
    } lists[] = {
        {args->regions_list, args->regions_is_file, 0, "regions"},
        {args->targets_list, args->targets_is_file, 1, "targets"},
        {args->sample_names, args->sample_is_file, 1, "samples"},
    };
    for (const auto &l : lists) {
        if (!l.list || !l.is_file) continue;
        const char *list_fname = l.may_exclude && l.list[0] == '^' ? l.list + 1 : l.list;
        const file_id_t id = file_id(list_fname, STDIN_FILENO);
        if (same_file(out, &id))
            error("Error: the %s %s is the %s file %s\n", what, fname, l.name, list_fname);
    }
}

/* The index that --write-index writes beside the VCF output, named as
   init_index2 names it: the part after "##idx##", else the output's name
   with .tbi (TBI asked for a VCF) or .csi. NULL without an index. */
static char *output_index_name(const settings_t *args)
{
    if (!args->write_index || !args->output_fname) return NULL;
    const char *delim = strstr(args->output_fname, "##idx##");
    if (delim) return strdup(delim + strlen("##idx##"));
    const int is_bcf = hts_bcf_wmode2(args->output_type, args->output_fname)[1] == 'b';
    const char *suffix = (args->write_index & 127) == HTS_FMT_TBI && !is_bcf ? "tbi" : "csi";
    char *name = (char *)malloc(strlen(args->output_fname) + 5);
    if (name) sprintf(name, "%s.%s", args->output_fname, suffix);
    return name;
}

/* One file the run writes, with the names its messages give it. */
struct output_file_t {
    const char *fname;
    const char *name;         // "the estimates file X ..."
    const char *stream_name;  // "the estimates and ... cannot both be written ..."
    file_id_t id;
};

/* Outputs are opened (and emptied) before the input is read: one that names
   an input would wipe it, and two outputs on one file, or both on standard
   output, would write into each other. Each output is checked against the
   files read and against the outputs before it. */
static void refuse_clobbering(const settings_t *args)
{
    const file_id_t input = file_id(args->input_fname, STDIN_FILENO);
    const file_id_t af = args->af_fname ? file_id(args->af_fname, STDIN_FILENO) : file_id_t();
    output_file_t outs[3];
    int n_outs = 0;
    outs[n_outs++] = {args->estimate_fname, "estimates file", "estimates", file_id_t()};
    if (args->sources_fname)
        outs[n_outs++] = {args->sources_fname, "sources file", "sources", file_id_t()};
    const int n_tables = n_outs;
    if (args->output_fname)
        outs[n_outs++] = {args->output_fname, "VCF output", "VCF output", file_id_t()};
    for (int k = 0; k < n_outs; k++) {
        output_file_t *o = &outs[k];
        for (int p = 0; p < k; p++)
            if (strcmp(o->fname, "-") == 0 && strcmp(outs[p].fname, "-") == 0)
                error("Error: the %s and the %s cannot both be written to standard output\n",
                      o->stream_name, outs[p].stream_name);
        o->id = file_id(o->fname, STDOUT_FILENO);
        if (same_file(&o->id, &input))
            error("Error: the %s %s is the input file %s\n", o->name, o->fname, args->input_fname);
        if (args->af_fname && same_file(&o->id, &af))
            error("Error: the %s %s is the allele frequency file %s\n", o->name, o->fname,
                  args->af_fname);
        for (int p = 0; p < k; p++)
            if (same_file(&o->id, &outs[p].id))
                error("Error: the %s %s and the %s %s are the same file\n", o->name, o->fname,
                      outs[p].name, outs[p].fname);
        refuse_list_output(args, &o->id, o->name, o->fname);
    }
    // The index is written once the output is closed, over whatever an open
    // table has put there, and the table is then written over the index.
    if (!args->output_fname || !args->write_index) return;
    char *index_fname = output_index_name(args);
    if (!index_fname) error("Error: cannot allocate memory for a file name\n");
    const file_id_t index = file_id(index_fname, STDOUT_FILENO);
    for (int k = 0; k < n_tables; k++)
        if (same_file(&outs[k].id, &index))
            error("Error: the %s %s is the index %s of the VCF output\n", outs[k].name,
                  outs[k].fname, index_fname);
    free(index_fname);
}

/* Opens one more reader. A seekable compressed file without its end-of-file
   marker has been cut short: htslib finds that on opening but only warns,
   and the run would read to the cut before saying so. */
static void add_reader(bcf_srs_t *srs, const char *fname)
{
    if (!bcf_sr_add_reader(srs, fname))
        error("Failed to open %s: %s\n", fname, bcf_sr_strerror(srs->errnum));
    BGZF *fp = hts_get_bgzfp(srs->readers[srs->nreaders - 1].file);
    if (fp && fp->no_eof_block) error("Failed to open %s: %s\n", fname, bcf_sr_strerror(no_eof));
}

static void configure_reader(bcf_srs_t *srs, const settings_t *args)
{
    // bcf_sr_set_opt fails only on an option this htslib does not know.
    if (args->af_fname && (bcf_sr_set_opt(srs, BCF_SR_REQUIRE_IDX) < 0 ||
                           bcf_sr_set_opt(srs, BCF_SR_PAIR_LOGIC, BCF_SR_PAIR_EXACT) < 0))
        error("Error: cannot set the reader's options\n");
    if (args->regions_list) {
        if (bcf_sr_set_opt(srs, BCF_SR_REGIONS_OVERLAP, args->regions_overlap) < 0)
            error("Error: cannot set the reader's options\n");
        if (bcf_sr_set_regions(srs, args->regions_list, args->regions_is_file) < 0 ||
            !regions_usable(srs->regions, args->regions_list, args->regions_is_file))
            error("Failed to read the regions: %s\n", args->regions_list);
    }
    if (args->targets_list) {
        if (bcf_sr_set_opt(srs, BCF_SR_TARGETS_OVERLAP, args->targets_overlap) < 0)
            error("Error: cannot set the reader's options\n");
        if (bcf_sr_set_targets(srs, args->targets_list, args->targets_is_file, 0) < 0)
            error("Failed to read the targets: %s\n", args->targets_list);
    }
    // htslib takes a negative count as a thread-array size and asks malloc
    // for an absurd block (a sanitizer aborts there); the reader can only
    // refuse it, so refuse it without the call.
    if (args->n_threads < 0 || bcf_sr_set_threads(srs, args->n_threads) < 0)
        error("Failed to create threads\n");
    add_reader(srs, args->input_fname);
    if (args->af_fname) add_reader(srs, args->af_fname);
}

static void subset_samples(bcf_hdr_t *hdr, const settings_t *args, int warn)
{
    int ret = bcf_hdr_set_samples(hdr, args->sample_names, args->sample_is_file);
    if (ret < 0) error("Error parsing the list of samples: %s\n", args->sample_names);
    if (ret > 0 && (warn || args->force_samples)) {
        if (args->force_samples)
            error("Sample name mismatch: sample #%d not found in the header\n", ret);
        // The run goes on with the samples that exist, but the user hears
        // that one asked for is not in the table.
        fprintf(stderr, "Warning: sample #%d of the list was not found in the header\n", ret);
    }
}

static int header_id(bcf_hdr_t *hdr, const char *name, const char *message)
{
    int id = bcf_hdr_id2int(hdr, BCF_DT_ID, name);
    if (id < 0) error("%s", message);
    return id;
}

static const char *header_type_name(int type)
{
    switch (type) {
    case BCF_HT_FLAG: return "Flag";
    case BCF_HT_INT: return "Integer";
    case BCF_HT_REAL: return "Float";
    default: return "String";
    }
}

/* The records' INFO values are read as the type the plugin needs: one
   declared otherwise would be read as bits of another type, or not at all,
   and every marker would silently fall out. Only an INFO declaration gives
   INFO values. */
static void require_info_type(bcf_hdr_t *hdr, int id, const char *name, int type,
                              const char *which_header, const char *role)
{
    if (!bcf_hdr_idinfo_exists(hdr, BCF_HL_INFO, id))
        error("Error: %s is not declared as an INFO field in the %s header\n", name, which_header);
    int declared = (int)bcf_hdr_id2type(hdr, BCF_HL_INFO, id);
    if (declared != type)
        error("Error: INFO/%s is declared as %s, but %s must be %s\n", name,
              header_type_name(declared), role, header_type_name(type));
}

/* Opens a table's stream: standard output for "-", else the file, emptied. */
static FILE *open_table(const char *fname)
{
    if (strcmp(fname, "-") == 0) return stdout;
    FILE *fh = fopen(fname, "w");
    if (!fh) error("Error: cannot write to %s\n", fname);
    return fh;
}

static htsFile *open_output(const settings_t *args, bcf_srs_t *srs, bcf_hdr_t *hdr,
                            char **index_fname)
{
    char wmode[8];
    set_wmode(wmode, args->output_type, args->output_fname, args->clevel);
    htsFile *out_fh = hts_open(args->output_fname, wmode);
    if (!out_fh)
        error("[%s] Error: cannot write to \"%s\": %s\n", "run", args->output_fname,
              strerror(errno));
    // This htslib builds an on-the-fly index from the writer's offsets, which
    // multi-threaded compression leaves stale: every record would point into
    // the block where indexing began. With an index the output is compressed
    // on the calling thread; the file itself is the same either way.
    // A writer that cannot take the pool compresses on the calling thread:
    // the same file, so its refusal needs no message.
    if (args->n_threads && !args->write_index)
        (void)hts_set_opt(out_fh, HTS_OPT_THREAD_POOL, srs->p);
    if (bcf_hdr_write(out_fh, hdr) < 0) error("Unable to write to output VCF file\n");
    if (init_index2(out_fh, hdr, args->output_fname, index_fname, args->write_index) < 0)
        error("Error: failed to initialise index for %s\n", args->output_fname);
    return out_fh;
}

static void close_output(htsFile *out_fh, const settings_t *args, char *index_fname)
{
    if (args->write_index) {
        if (bcf_idx_save(out_fh) < 0) {
            if (hts_close(out_fh) < 0) error("Close failed %s\n", args->output_fname);
            error("Error: cannot write to index %s\n", index_fname);
        }
        free(index_fname);
    }
    // The final close writes the last block and the end-of-file marker: a
    // failure here leaves a truncated file.
    if (hts_close(out_fh) < 0) error("Close failed %s\n", args->output_fname);
}

/* Closes a table's stream, flushing standard output instead of closing it. */
static void close_table(FILE *fh, const char *fname)
{
    if (fh == stdout) {
        if (fflush(fh) != 0 || ferror(fh)) error("Error: cannot write to %s\n", fname);
        return;
    }
    if (fclose(fh) != 0) error("Error: cannot write to %s\n", fname);
}

/* Why a reader did not read its file whole: 0 when it did, else -1 with
   the file (and, when the reader cannot tell which, the other file) and
   the reason. A damaged compressed block (checksum, deflate data, block
   header) is skipped by htslib with a message of its own, and the reader
   reads on or stops as if at the end, its error state clear: only the
   file's BGZF handle keeps the error. Read through a pipe, a file cut at a
   block boundary shows only once the last block has been read, by the
   missing end-of-file marker. */
struct read_failure_t {
    const char *fname, *other, *reason;
};

static int read_failure(bcf_srs_t *srs, const settings_t *args, read_failure_t *f)
{
    *f = read_failure_t{args->input_fname, NULL, NULL};
    for (int i = 0; i < srs->nreaders; i++) {
        BGZF *fp = hts_get_bgzfp(srs->readers[i].file);
        if (!fp) continue;
        f->fname = i == 0 ? args->input_fname : args->af_fname;
        if (fp->errcode & (BGZF_ERR_ZLIB | BGZF_ERR_HEADER | BGZF_ERR_CRC))
            f->reason = "the compressed data is corrupt";
        else if (fp->errcode)
            f->reason = "the file cannot be read whole";
        else if (fp->no_eof_block)
            f->reason = bcf_sr_strerror(no_eof);
        if (f->reason) return -1;
    }
    if (!srs->errnum) return 0;
    f->fname = args->input_fname;
    if (srs->nreaders > 1) f->other = args->af_fname;
    f->reason = bcf_sr_strerror(srs->errnum);
    return -1;
}

/* Ends the run when the reader did not read its files whole. */
static void stop_on_read_failure(bcf_srs_t *srs, const settings_t *args)
{
    read_failure_t f;
    if (read_failure(srs, args, &f) == 0) return;
    if (f.other) error("Error: failed to read %s or %s: %s\n", f.fname, f.other, f.reason);
    error("Error: failed to read %s: %s\n", f.fname, f.reason);
}

/* A BCF record carries its own count of sample columns, which htslib takes
   as it stands: every per-sample read of the header's count would run past
   a record with fewer, so such a file is corrupt. A VCF line that ends
   after INFO has no FORMAT fields and no sample columns: nothing to read. */
static void check_sample_columns(bcf_hdr_t *hdr, bcf1_t *line, const char *fname)
{
    if ((int)line->n_sample == bcf_hdr_nsamples(hdr) || (line->n_sample == 0 && line->n_fmt == 0))
        return;
    error("Error: %s is corrupt: the record at %s:%" PRIhts_pos " has %u sample columns, the "
          "header %d\n",
          fname, bcf_seqname_safe(hdr, line), line->pos + 1, line->n_sample, bcf_hdr_nsamples(hdr));
}

/* The marker at the reader's current position, whose input record is line:
   0 with its allele indexes and the frequency of its B allele, -1 when the
   position offers none (no frequency record with --af, not biallelic, no
   usable frequency or one outside the window, no usable ALLELE_A and
   ALLELE_B). Every pass over the input selects its markers here. */
static int select_marker(loop_state_t *st, bcf1_t *line, marker_t *m)
{
    bcf1_t *af_line = line;
    if (st->af_hdr) {
        if (!bcf_sr_has_line(st->srs, 1)) return -1;
        af_line = bcf_sr_get_line(st->srs, 1);
        if (af_line) check_sample_columns(st->af_hdr, af_line, st->args->af_fname);
    }
    if (line->n_allele != 2 || !af_line || af_line->n_allele != 2) return -1;
    // bcf_unpack fails only when it cannot allocate; the getters would then
    // read a record half decoded.
    if (bcf_unpack(af_line, BCF_UN_INFO) < 0 || bcf_unpack(line, BCF_UN_INFO) < 0)
        error("Error: cannot allocate memory for a record of %s\n", st->args->input_fname);

    double af;
    bcf_hdr_t *ac_hdr = st->af_hdr ? st->af_hdr : st->hdr;
    if (raw_allele_freq(ac_hdr, af_line, st->af_id, &st->arr, &st->marr, &af) < 0) return -1;
    if (!af_in_window(af, st->args->af_threshold)) return -1;
    if (marker_alleles(line, st->allele_a_id, st->allele_b_id, &m->allele_a, &m->allele_b) < 0)
        return -1;
    m->line = line;
    m->af = b_allele_freq(af, st->args->use_maf, m->allele_b);
    return 0;
}

/* The BAF floats of a record, where bcf_get_format_values would hand out
   one float per sample: the field's own data when it holds floats, else
   (integers, which it hands out as int32 bits read as floats) the record's
   field rewritten as those floats. NULL when it would refuse the record
   (no BAF field, not one value per sample, no samples). Other storage
   types end the process in bcf_get_format_values, as before. */
static uint8_t *record_bafs(loop_state_t *st, bcf1_t *line)
{
    if (!st->baf_declared || st->n_smpls == 0) return NULL;
    bcf_fmt_t *fmt = bcf_get_fmt_id(line, st->baf_id);
    if (!fmt || !fmt->p || fmt->n != 1) return NULL;
    if (fmt->type == BCF_BT_FLOAT) return fmt->p;
    int nbaf = bcf_get_format_values(st->hdr, line, "BAF", (void **)&st->baf_arr, &st->nbaf_arr,
                                     BCF_HT_REAL);
    if (nbaf != st->n_smpls) return NULL;
    if (bcf_update_format_float(st->hdr, line, "BAF", st->baf_arr, nbaf) < 0)
        error("Error: cannot allocate memory for a record of %s\n", st->args->input_fname);
    fmt = bcf_get_fmt_id(line, st->baf_id);
    return fmt && fmt->type == BCF_BT_FLOAT && fmt->n == 1 ? fmt->p : NULL;
}

/* On the reading thread: what a selected marker needs before its samples are
   looked at. -1 when the record has no diploid GT (the marker is not used);
   other GT storage types are fatal, as in the classification. */
static int start_marker_job(loop_state_t *st, const marker_t *m, marker_job_t *job)
{
    bcf_fmt_t *gt = bcf_get_fmt_id(m->line, st->gt_id);
    if (!gt || gt->n != 2) return -1;
    if (gt->type != BCF_BT_INT8 && gt->type != BCF_BT_INT16 && gt->type != BCF_BT_INT32)
        error("Unexpected type %d\n", gt->type);
    // A marker counts for the call rate once its genotypes are classified,
    // whatever its BAF: a call is a call.
    st->calls.n_markers++;
    job->af = m->af;
    job->allele_a = m->allele_a;
    job->allele_b = m->allele_b;
    job->baf = record_bafs(st, m->line);
    return 0;
}

/* Classifies one marker's genotypes and centres its homozygous clusters,
   the AA and BB samples with a finite BAF: one too small for the threshold
   keeps its nominal centre. vals: n_smpls + 2 floats of scratch. */
static void centre_marker(const loop_state_t *st, bcf1_t *line, marker_job_t *job, float *vals)
{
    const int n_smpls = st->n_smpls, adj_baf = st->args->adj_baf;
    int8_t *const gts = job_gts(job);
    int n_aa, n_bb;
    classify_genotypes(line, st->gt_id, n_smpls, job->allele_a, job->allele_b, gts, &n_aa, &n_bb);
    job->adj_baf_aa = job->adj_baf_bb = 0.0f;
    if (!job->baf) return;
    if (adj_baf == -1) {
        if (st->args->truncate_baf) truncate_bafs(job->baf, n_smpls);
        return;
    }
    centre_clusters(job->baf, gts, n_smpls, n_aa, adj_baf, vals, &job->adj_baf_aa,
                    &job->adj_baf_bb);
}

/* Adds one centred marker's points to the sums of the samples lo .. hi-1.
   Whatever else is summed per sample belongs here too, so that it sees the
   markers in the same order. */
static void add_marker_points(loop_state_t *st, const marker_job_t *job, int lo, int hi)
{
    if (st->calls.called) count_calls(job_gts(job), lo, hi, &st->calls);
    if (!job->baf) return;
    add_points(job->baf, job_gts(job), lo, hi, job->af, job->adj_baf_aa, job->adj_baf_bb,
               &st->sums);
}

static void pipeline_prepare(void *ctx, bcf1_t *rec, void *item, void *scratch)
{
    centre_marker((const loop_state_t *)ctx, rec, (marker_job_t *)item, (float *)scratch);
}

static void pipeline_add(void *ctx, const bcf1_t *, const void *item, int lo, int hi)
{
    add_marker_points((loop_state_t *)ctx, (const marker_job_t *)item, lo, hi);
}

/* The road of one position up to its marker, the same in both passes: the
   input's record (copied to the pass-through output when one is open) and
   the marker selected. 0 when the position is a marker, -1 when it is left
   out. */
static int position_marker(loop_state_t *st, marker_t *m)
{
    if (!bcf_sr_has_line(st->srs, 0)) return -1;
    bcf1_t *line = bcf_sr_get_line(st->srs, 0);
    if (!line) return -1;
    check_sample_columns(st->hdr, line, st->args->input_fname);
    if (st->out_fh && bcf_write(st->out_fh, st->hdr, line) != 0)
        error("[%s] Error: cannot write to %s\n", "run", st->args->output_fname);

    return select_marker(st, line, m);
}

/* The steps of one position in the first pass: its marker, then the
   classification, the centring and the points, done here or handed on
   with the record itself to the pipeline. */
static void process_position(loop_state_t *st, marker_job_t *job, float *vals)
{
    marker_t m;
    if (position_marker(st, &m) < 0) return;
    if (st->pipeline) {
        bcf1_t **spare;
        job = (marker_job_t *)record_pipeline_item(st->pipeline, &spare);
        if (!job) error("Error: cannot allocate memory for a record of %s\n", st->args->input_fname);
        if (start_marker_job(st, &m, job) < 0) return;
        bcf_sr_swap_line(st->srs, 0, *spare);
        record_pipeline_push(st->pipeline);
        return;
    }
    if (start_marker_job(st, &m, job) < 0) return;
    centre_marker(st, m.line, job, vals);
    add_marker_points(st, job, 0, st->n_smpls);
}

template <typename T> static T *alloc_per_sample(int n_smpls)
{
    // calloc(0) may give NULL; a run without samples still needs its arrays.
    T *p = (T *)calloc(n_smpls > 0 ? (size_t)n_smpls : 1, sizeof(T));
    if (!p) error("Error: cannot allocate memory for %d samples\n", n_smpls);
    return p;
}

/* Configures a fresh reader srs from the settings and opens the input (and
   the allele-frequency file) in it, with the sample subset applied and the
   header's ids and sample count in st. Both passes open theirs here, so
   they read the same records of the same samples; only the first warns
   about a subset sample that the input lacks. */
static void open_input(bcf_srs_t *srs, const settings_t *args, loop_state_t *st, int warn)
{
    if (!srs) error("Error: cannot allocate the reader\n");
    configure_reader(srs, args);

    st->args = args;
    st->srs = srs;
    st->hdr = bcf_sr_get_header(srs, 0);
    st->af_hdr = args->af_fname ? bcf_sr_get_header(srs, 1) : NULL;
    if (args->sample_names) subset_samples(st->hdr, args, warn);

    st->gt_id = header_id(st->hdr, "GT", "Format GT was not found in the input header\n");
    st->baf_id = header_id(st->hdr, "BAF", "Format BAF was not found in the input header\n");
    // What bcf_get_format_values asks of the header before it looks at a
    // record: without it, no record has a usable BAF.
    st->baf_declared = bcf_hdr_idinfo_exists(st->hdr, BCF_HL_FMT, st->baf_id) &&
                       bcf_hdr_id2type(st->hdr, BCF_HL_FMT, st->baf_id) == BCF_HT_REAL;
    st->allele_a_id = header_id(st->hdr, "ALLELE_A", "Format ALLELE_A was not found in the input header\n");
    st->allele_b_id = header_id(st->hdr, "ALLELE_B", "Format ALLELE_B was not found in the input header\n");
    require_info_type(st->hdr, st->allele_a_id, "ALLELE_A", BCF_HT_INT, "input", "an allele index");
    require_info_type(st->hdr, st->allele_b_id, "ALLELE_B", BCF_HT_INT, "input", "an allele index");
    st->af_id = -1;
    if (args->af_tag) {
        st->af_id = bcf_hdr_id2int(st->af_hdr ? st->af_hdr : st->hdr, BCF_DT_ID, args->af_tag);
        if (st->af_id < 0)
            error("Format %s was not found in the allele frequency header\n", args->af_tag);
        require_info_type(st->af_hdr ? st->af_hdr : st->hdr, st->af_id, args->af_tag, BCF_HT_REAL,
                          "allele frequency", "an allele frequency");
    }
    st->n_smpls = bcf_hdr_nsamples(st->hdr);
}

/* ---------------------------------------------------------------------------
   Sources of the contaminated samples
   ------------------------------------------------------------------------ */

/* The most samples --sources takes: its cost grows as flagged samples x
   samples x markers. */
static const int MAX_FLAGGED = 200;

/* The second pass opens the input again by its name, which standard input,
   a pipe or a terminal cannot give. */
static void check_rereadable(const char *fname)
{
    if (strcmp(fname, "-") == 0)
        error("Error: --sources reads the input twice, which standard input cannot give: name "
              "the input file\n");
    struct stat sb;
    if (stat(fname, &sb) == 0 && !S_ISREG(sb.st_mode))
        error("Error: --sources reads the input twice, which %s cannot give: it is not a "
              "regular file\n",
              fname);
}

/* The second pass reads the region, target and sample lists again too: one
   from a pipe would be empty by then, and the two passes would disagree. A
   list that names a file that is not there fails in the first pass. */
static void check_list_rereadable(const char *list, int is_file, int may_exclude,
                                  const char *what)
{
    if (!list || !is_file) return;
    // A target or sample file named after "^" is one to exclude.
    const char *fname = may_exclude && list[0] == '^' ? list + 1 : list;
    struct stat sb;
    if (strcmp(fname, "-") == 0 || (stat(fname, &sb) == 0 && !S_ISREG(sb.st_mode)))
        error("Error: --sources reads the %s list twice, which %s cannot give: it is not a "
              "regular file\n",
              what, fname);
}

static void check_sources_rereadable(const settings_t *args)
{
    check_rereadable(args->input_fname);
    check_list_rereadable(args->regions_list, args->regions_is_file, 0, "regions");
    check_list_rereadable(args->targets_list, args->targets_is_file, 1, "targets");
    check_list_rereadable(args->sample_names, args->sample_is_file, 1, "samples");
}

/* The samples whose estimate m[i] is at least source_min, in sample order;
   returns their number. m and flagged hold n_smpls elements. */
static int flag_samples(const sample_sums_t *sums, int n_smpls, double source_min, double *m,
                        int *flagged)
{
    int n_flagged = 0;
    for (int i = 0; i < n_smpls; i++) {
        m[i] = contamination_estimate(sums->sumx2[i], sums->sumxy[i], sums->sumx[i],
                                      sums->sumy[i], sums->n[i]);
        if (m[i] >= source_min) flagged[n_flagged++] = i;
    }
    return n_flagged;
}

/* The flagged samples' points at one centred marker, as the first pass adds
   them: cls GT_AA or GT_BB where the sample has a point, else GT_UNUSED. */
static void flagged_points(const marker_job_t *job, const int *flagged, int n_flagged,
                           int8_t *cls, double *x, double *y)
{
    const int8_t *gts = job_gts(job);
    for (int f = 0; f < n_flagged; f++) {
        const int i = flagged[f];
        const float b = baf_value(job->baf, i);
        cls[f] = GT_UNUSED;
        if (!isfinite(b)) continue;
        if (gts[i] == GT_AA) {
            cls[f] = GT_AA;
            x[f] = job->af;
            y[f] = shift_aa(b, job->adj_baf_aa);
        } else if (gts[i] == GT_BB) {
            cls[f] = GT_BB;
            x[f] = 1.0 - job->af;
            y[f] = shift_bb(b, job->adj_baf_bb);
        }
    }
}

/* The second pass: a reader of its own, set up as the first one and
   selecting and centring the same markers, adds the flagged samples' points
   and every sample's genotype class to the source sums. */
static void source_pass(const settings_t *args, int n_smpls, const int *flagged, int n_flagged,
                        source_sums_t *sums)
{
    loop_state_t st;
    memset(&st, 0, sizeof(st));
    std::unique_ptr<bcf_srs_t, srs_deleter> srs(bcf_sr_init());
    open_input(srs.get(), args, &st, 0);
    if (st.n_smpls != n_smpls) error("Error: the input changed between the two passes\n");
    c_array<uint8_t> job_block(alloc_per_sample<uint8_t>((int)marker_job_size(n_smpls)));
    c_array<float> vals(alloc_per_sample<float>(n_smpls + 2));
    c_array<int8_t> cls(alloc_per_sample<int8_t>(n_flagged));
    c_array<double> x(alloc_per_sample<double>(n_flagged));
    c_array<double> y(alloc_per_sample<double>(n_flagged));
    marker_job_t *const job = (marker_job_t *)job_block.get();
    // Each block of markers is scored by the calling thread and the reader's
    // worker threads together, the flagged samples split between them.
    if (args->n_threads > 0 && st.srs->p &&
        source_sums_set_pool(sums, st.srs->p->pool, args->n_threads + 1) < 0)
        error("Failed to create threads\n");

    while (bcf_sr_next_line(st.srs)) {
        marker_t m;
        if (position_marker(&st, &m) < 0 || start_marker_job(&st, &m, job) < 0) continue;
        centre_marker(&st, m.line, job, vals.get());
        if (!job->baf) continue;
        flagged_points(job, flagged, n_flagged, cls.get(), x.get(), y.get());
        if (source_sums_add(sums, job_gts(job), cls.get(), x.get(), y.get()) < 0)
            error("Failed to create threads\n");
    }
    stop_on_read_failure(st.srs, args);
    if (source_sums_end(sums) < 0) error("Failed to create threads\n");
    // The queue belongs to the reader's pool, which goes with the reader.
    source_sums_drop_pool(sums);
    free(st.arr);
    free(st.baf_arr);
}

/* One line per flagged sample: its estimate, the best candidate as its
   source when it clears the level (else "."), that candidate's
   improvement, and the runner-up. Returns 0, or -1 when a write failed. */
static int write_sources(FILE *fh, bcf_hdr_t *hdr, const source_sums_t *sums, const int *flagged,
                         const double *m)
{
    static const char header[] =
        "sample_id\tmorvane\tsource_id\tsource_fraction\timprovement\tsecond_id\tsecond_improvement\n";
    if (fwrite(header, 1, sizeof(header) - 1, fh) != sizeof(header) - 1) return -1;
    for (int f = 0; f < sums->n_flagged; f++) {
        const int i = flagged[f];
        int best, second;
        const int n_scored = source_rank(sums, f, i, &best, &second);
        if (fprintf(fh, "%s\t%.4f", hdr->samples[i], m[i]) < 0) return -1;
        source_fit_t fit;
        if (best >= 0) {
            source_fit(sums, f, best, &fit);
            int ret = source_significant(fit.improvement, n_scored)
                          ? fprintf(fh, "\t%s\t%.4f\t%.1f", hdr->samples[best], fit.fraction,
                                    fit.improvement)
                          : fprintf(fh, "\t.\t.\t%.1f", fit.improvement);
            if (ret < 0) return -1;
        } else if (fputs("\t.\t.\t.", fh) < 0) {
            return -1;
        }
        if (second >= 0) {
            source_fit(sums, f, second, &fit);
            if (fprintf(fh, "\t%s\t%.1f\n", hdr->samples[second], fit.improvement) < 0) return -1;
        } else if (fputs("\t.\t.\n", fh) < 0) {
            return -1;
        }
    }
    return 0;
}

/* --sources: flags the samples by their estimates from the first pass,
   scores every other sample as their source in a second pass and writes
   the table. */
static void find_sources(const settings_t *args, bcf_hdr_t *hdr, const sample_sums_t *sums,
                         int n_smpls, FILE *fh)
{
    c_array<double> m(alloc_per_sample<double>(n_smpls));
    c_array<int> flagged(alloc_per_sample<int>(n_smpls));
    const int n_flagged = flag_samples(sums, n_smpls, args->source_min, m.get(), flagged.get());
    if (n_flagged > MAX_FLAGGED)
        error("Error: %d samples have an estimate of at least %g, more than the %d that "
              "--sources takes (its cost grows as flagged samples x samples x markers): raise "
              "--source-min or choose a subset of the samples with -s/-S\n",
              n_flagged, args->source_min, MAX_FLAGGED);
    source_sums_t sums2;
    if (source_sums_init(&sums2, n_flagged, n_smpls) < 0)
        error("Error: cannot allocate memory for %d flagged samples\n", n_flagged);
    // Without a flagged sample the table is its header line: no second pass.
    if (n_flagged > 0) source_pass(args, n_smpls, flagged.get(), n_flagged, &sums2);
    int ret = write_sources(fh, hdr, &sums2, flagged.get(), m.get());
    source_sums_free(&sums2);
    if (ret < 0) error("Error: cannot write to %s\n", args->sources_fname);
    close_table(fh, args->sources_fname);
}

/* ---------------------------------------------------------------------------
   The run
   ------------------------------------------------------------------------ */

static int run_morvane(int argc, char **argv)
{
    settings_t args;
    settings_init(&args);
    parse_args(argc, argv, &args);
    refuse_clobbering(&args);
    if (args.sources_fname) check_sources_rereadable(&args);

    loop_state_t st;
    memset(&st, 0, sizeof(st));
    std::unique_ptr<bcf_srs_t, srs_deleter> srs(bcf_sr_init());
    open_input(srs.get(), &args, &st, 1);

    FILE *est_fh = open_table(args.estimate_fname);
    FILE *sources_fh = args.sources_fname ? open_table(args.sources_fname) : NULL;
    char *index_fname = NULL;
    if (args.output_fname) st.out_fh = open_output(&args, st.srs, st.hdr, &index_fname);

    if (!args.af_fname && !args.af_tag && st.n_smpls < 30)
        fprintf(stderr,
                "Input VCF only includes %d samples. We recommend using a separate VCF to infer "
                "marker allele frequency\n",
                st.n_smpls);

    c_array<float> tmp_arr(alloc_per_sample<float>(st.n_smpls + 2));
    c_array<uint8_t> job(alloc_per_sample<uint8_t>((int)marker_job_size(st.n_smpls)));
    c_array<float> sumx2(alloc_per_sample<float>(st.n_smpls));
    c_array<float> sumxy(alloc_per_sample<float>(st.n_smpls));
    c_array<float> sumx(alloc_per_sample<float>(st.n_smpls));
    c_array<float> sumy(alloc_per_sample<float>(st.n_smpls));
    c_array<int> n(alloc_per_sample<int>(st.n_smpls));
    st.sums = sample_sums_t{sumx2.get(), sumxy.get(), sumx.get(), sumy.get(), n.get(),
                            NULL, NULL, NULL, NULL, NULL};
    // The statistics' sums and counts exist only when asked for, so a run
    // without --stats does no more work than before.
    c_array<double> sx, sy, sxx, sxy, syy;
    c_array<int> called;
    if (args.stats) {
        sx.reset(alloc_per_sample<double>(st.n_smpls));
        sy.reset(alloc_per_sample<double>(st.n_smpls));
        sxx.reset(alloc_per_sample<double>(st.n_smpls));
        sxy.reset(alloc_per_sample<double>(st.n_smpls));
        syy.reset(alloc_per_sample<double>(st.n_smpls));
        called.reset(alloc_per_sample<int>(st.n_smpls));
        st.sums.sx = sx.get();
        st.sums.sy = sy.get();
        st.sums.sxx = sxx.get();
        st.sums.sxy = sxy.get();
        st.sums.syy = syy.get();
        st.calls.called = called.get();
    }

    // With threads, the reader's pool also classifies and centres the
    // markers and adds their points; the table is the same.
    record_pipeline_t pipeline;
    if (st.srs->p) {
        const record_pipeline_work_t work = {pipeline_prepare, pipeline_add, &st};
        if (record_pipeline_init(&pipeline, st.srs->p->pool, st.n_smpls,
                                 marker_job_size(st.n_smpls),
                                 ((size_t)st.n_smpls + 2) * sizeof(float),
                                 &work) < 0)
            error("Failed to create threads\n");
        st.pipeline = &pipeline;
    }
    while (bcf_sr_next_line(st.srs))
        process_position(&st, (marker_job_t *)job.get(), tmp_arr.get());
    if (st.pipeline) record_pipeline_destroy(st.pipeline);
    // A truncated or corrupt input ends the loop early or leaves records
    // out; estimates from part of the file must not pass for a result.
    stop_on_read_failure(st.srs, &args);

    // The output is complete only once closed and indexed: a table printed
    // before that would stand beside a run that then fails.
    if (st.out_fh) close_output(st.out_fh, &args, index_fname);
    if (write_estimates(est_fh, st.hdr, &st.sums, args.stats ? &st.calls : NULL, st.n_smpls) < 0)
        error("Error: cannot write to %s\n", args.estimate_fname);
    close_table(est_fh, args.estimate_fname);
    if (sources_fh) find_sources(&args, st.hdr, &st.sums, st.n_smpls, sources_fh);

    free(st.arr);
    free(st.baf_arr);
    return 0;
}

} // namespace morvane

extern "C" {

BCFTOOLS_EXPORT const char *about(void)
{
    return "Detects and estimates sample contamination using BAF intensity data.\n";
}

BCFTOOLS_EXPORT int run(int argc, char **argv)
{
    return morvane::run_morvane(argc, argv);
}

} // extern "C"
