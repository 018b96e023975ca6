/*  markers.cpp -- the road of one marker (markers.h): selection,
    classification, centring and the points.
*/

#include "markers.h"

#include "fnv1a.h"
#include "rank_select.h"

#include "bcftools.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <htslib/vcfutils.h>

namespace morvane {

// hts_expand declares this at block scope; without a C-linkage declaration in
// sight, C++ would look for a mangled name that htslib does not have.
extern "C" size_t hts_realloc_or_die(size_t, size_t, size_t, size_t, int, void **, const char *);

/* ---------------------------------------------------------------------------
   Marker selection
   ------------------------------------------------------------------------ */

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

int raw_allele_freq(isa_t isa, bcf_hdr_t *ac_hdr, bcf1_t *af_line, int af_id, int **arr,
                    int *marr, double *af)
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
        if (count_gt_on(isa, gt, af_line->n_sample, &ac0, &ac1) < 0) return -1;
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
    default: return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------------------
   Cluster centring
   ------------------------------------------------------------------------ */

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

int fast_cluster_median(isa_t isa, float *vals, int s, float *median)
{
    // For an odd count the median is the value of rank s / 2, which any exact
    // selection finds; an even count needs ks_ksmall's own moves (the value
    // they leave below rank s / 2), and so does an odd one whose bits the
    // faster selection cannot vouch for.
    const int k = s / 2;
    if (s & 1) return select_rank_on(isa, vals, s, k, median);
    const float v = ksmall_same_moves_on(isa, vals, s, k);
    *median = (v + vals[k - 1]) * 0.5f;
    return 0;
}

void centre_clusters(isa_t isa, const void *baf, const int8_t *gts, int n_smpls, int n_aa,
                     int adj_baf, float *vals, float *adj_baf_aa, float *adj_baf_bb)
{
    int s_aa, s_bb;
    gather_clusters_on(isa, baf, gts, n_smpls, n_aa, vals, &s_aa, &s_bb);
    float *const aa_vals = vals, *const bb_vals = vals + n_aa + 1;
    const int centre_aa = s_aa > 0 && s_aa >= adj_baf, centre_bb = s_bb > 0 && s_bb >= adj_baf;
    *adj_baf_aa = *adj_baf_bb = 0.0f;
    float m;
    int again_aa = 0, again_bb = 0;
    if (centre_aa) {
        if (fast_cluster_median(isa, aa_vals, s_aa, &m) == 0)
            *adj_baf_aa = m;
        else
            again_aa = 1;
    }
    if (centre_bb) {
        if (fast_cluster_median(isa, bb_vals, s_bb, &m) == 0)
            *adj_baf_bb = m - 1.0f;
        else
            again_bb = 1;
    }
    if (again_aa || again_bb) {
        // A declined selection needs the values in their first order again.
        gather_clusters_on(isa, baf, gts, n_smpls, n_aa, vals, &s_aa, &s_bb);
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

/* ---------------------------------------------------------------------------
   The marker road
   ------------------------------------------------------------------------ */

void marker_scratch_free(marker_scratch_t *s)
{
    free(s->arr);
    free(s->baf_arr);
    memset(s, 0, sizeof(*s));
}

/* The A and B allele indexes of a marker: REF and ALT with --BAF-of-ALT,
   else its ALLELE_A and ALLELE_B. */
static int road_alleles(const marker_road_t *road, bcf1_t *line, marker_t *m)
{
    if (road->baf_of_alt) {
        m->allele_a = 0;
        m->allele_b = 1;
        return 0;
    }
    return marker_alleles(line, road->allele_a_id, road->allele_b_id, &m->allele_a, &m->allele_b);
}

int select_marker(const marker_road_t *road, bcf1_t *line, bcf1_t *af_line,
                  marker_scratch_t *scratch, marker_t *m)
{
    if (line->n_allele != 2 || !af_line || af_line->n_allele != 2) return -1;
    // bcf_unpack fails only when it cannot allocate; the getters would then
    // read a record half decoded.
    if (bcf_unpack(af_line, BCF_UN_INFO) < 0 || bcf_unpack(line, BCF_UN_INFO) < 0)
        error("Error: cannot allocate memory for a record of %s\n", road->input_fname);

    double af;
    if (raw_allele_freq(road->isa, road->ac_hdr, af_line, road->af_id, &scratch->arr,
                        &scratch->marr, &af) < 0)
        return -1;
    // A frequency of the B allele needs the alleles before the window, which
    // is ALT's; otherwise the cheaper window test goes first.
    if (road->b_freq) {
        if (road_alleles(road, line, m) < 0) return -1;
        if (m->allele_b == 0) af = 1.0 - af;
    }
    if (!af_in_window(af, road->af_threshold)) return -1;
    if (!road->b_freq && road_alleles(road, line, m) < 0) return -1;
    m->line = line;
    m->b_tag = m->allele_b == 0 ? 1.0 - af : af;
    m->af = b_allele_freq(af, road->use_maf, m->allele_b);
    return 0;
}

/* The BAF floats of a record, where bcf_get_format_values would hand out
   one float per sample: the field's own data when it holds floats, else
   (integers, which it hands out as int32 bits read as floats) the record's
   field rewritten as those floats. NULL when it would refuse the record
   (no BAF field, not one value per sample, no samples). A BCF record may
   store the field as characters under the header's Float, which htslib's
   record check lets through and bcf_get_format_values then ends the
   process on (status 1): the run ends here instead, on the reading thread,
   naming the record. */
static uint8_t *record_bafs(const marker_road_t *road, bcf1_t *line, marker_scratch_t *scratch)
{
    if (!road->baf_declared || road->n_smpls == 0) return NULL;
    bcf_fmt_t *fmt = bcf_get_fmt_id(line, road->baf_id);
    if (!fmt || !fmt->p) return NULL;
    if (fmt->type != BCF_BT_FLOAT && fmt->type != BCF_BT_INT8 && fmt->type != BCF_BT_INT16 &&
        fmt->type != BCF_BT_INT32) {
        if (fmt->type == BCF_BT_CHAR)
            error("Error: %s is corrupt: the record at %s:%" PRIhts_pos " stores BAF as characters\n",
                  road->input_fname, bcf_seqname_safe(road->hdr, line), line->pos + 1);
        error("Error: %s is corrupt: the record at %s:%" PRIhts_pos " stores BAF in type %d, "
              "which holds no number\n",
              road->input_fname, bcf_seqname_safe(road->hdr, line), line->pos + 1, fmt->type);
    }
    if (fmt->n != 1) return NULL;
    if (fmt->type == BCF_BT_FLOAT) return fmt->p;
    int nbaf = bcf_get_format_values(road->hdr, line, "BAF", (void **)&scratch->baf_arr,
                                     &scratch->nbaf_arr, BCF_HT_REAL);
    if (nbaf != road->n_smpls) return NULL;
    if (bcf_update_format_float(road->hdr, line, "BAF", scratch->baf_arr, nbaf) < 0)
        error("Error: cannot allocate memory for a record of %s\n", road->input_fname);
    fmt = bcf_get_fmt_id(line, road->baf_id);
    return fmt && fmt->type == BCF_BT_FLOAT && fmt->n == 1 ? fmt->p : NULL;
}

/* On the reading thread, where the process may end: the GT's storage type
   is checked here, so that centre_marker, on any thread, finds one it can
   classify. */
int start_marker_job(const marker_road_t *road, const marker_t *m, marker_job_t *job,
                     marker_scratch_t *scratch)
{
    bcf_fmt_t *gt = bcf_get_fmt_id(m->line, road->gt_id);
    if (!gt || gt->n != 2) return -1;
    if (gt->type != BCF_BT_INT8 && gt->type != BCF_BT_INT16 && gt->type != BCF_BT_INT32)
        error("Unexpected type %d\n", gt->type);
    job->af = m->af;
    job->b_tag = m->b_tag;
    job->allele_a = m->allele_a;
    job->allele_b = m->allele_b;
    job->baf = record_bafs(road, m->line, scratch);
    return 0;
}

/* The samples of class cls among n classes. */
static int count_class(const int8_t *gts, int n, int8_t cls)
{
    int k = 0;
    for (int i = 0; i < n; i++) k += gts[i] == cls;
    return k;
}

/* The steps of centre_marker before the centres: the classification and,
   without adjustment, the truncation. 1 when the marker's clusters are to be
   centred, with *n_aa its AA count; 0 when its centres stay at 0. */
static int classify_marker(const marker_road_t *road, bcf1_t *line, marker_job_t *job, int *n_aa)
{
    const int n_smpls = road->n_smpls;
    int8_t *const gts = job_gts(job);
    int n_bb;
    job->adj_baf_aa = job->adj_baf_bb = 0.0f;
    job->n_called = job->n_b = 0;
    // start_marker_job let through only a GT that classifies; should one
    // not, the marker gives no call and no point rather than end the
    // process from a worker.
    if (classify_genotypes(line, road->gt_id, n_smpls, job->allele_a, job->allele_b, gts, n_aa,
                           &n_bb) < 0) {
        memset(gts, GT_UNUSED, (size_t)n_smpls);
        job->baf = NULL;
        return 0;
    }
    if (road->af_id >= 0) {
        const int n_ab = count_class(gts, n_smpls, GT_AB);
        job->n_called = *n_aa + n_ab + n_bb;
        job->n_b = n_ab + 2 * n_bb;
    }
    if (!job->baf) return 0;
    if (road->adj_baf == -1) {
        if (road->truncate_baf) truncate_bafs(job->baf, n_smpls);
        return 0;
    }
    return 1;
}

/* The AA and BB samples with a finite BAF form the clusters: one too small
   for the threshold keeps its nominal centre. */
void centre_marker(const marker_road_t *road, bcf1_t *line, marker_job_t *job, float *vals)
{
    int n_aa;
    if (!classify_marker(road, line, job, &n_aa)) return;
    centre_clusters(road->isa, job->baf, job_gts(job), road->n_smpls, n_aa, road->adj_baf, vals,
                    &job->adj_baf_aa, &job->adj_baf_bb);
}

void centre_marker_known(const marker_road_t *road, bcf1_t *line, marker_job_t *job,
                         float adj_aa, float adj_bb)
{
    int n_aa;
    if (!classify_marker(road, line, job, &n_aa)) return;
    job->adj_baf_aa = adj_aa;
    job->adj_baf_bb = adj_bb;
}

void add_marker_points(isa_t isa, const marker_job_t *job, int lo, int hi, sample_sums_t *sums,
                       call_counts_t *calls)
{
    if (calls->called) count_calls(job_gts(job), lo, hi, calls);
    if (!job->baf) return;
    add_points_on(isa, job->baf, job_gts(job), lo, hi, job->af, job->adj_baf_aa, job->adj_baf_bb,
                  sums);
}

void add_tag_orientation(tag_orientation_t *o, const marker_job_t *job)
{
    if (job->n_called < ORIENTATION_MIN_CALLED) return;
    const int g = job->allele_b != 0;
    const double x = job->b_tag, y = (double)job->n_b / (2.0 * (double)job->n_called);
    o->n[g]++;
    o->sx[g] += x;
    o->sy[g] += y;
    o->sxx[g] += x * x;
    o->syy[g] += y * y;
    o->sxy[g] += x * y;
}

/* Group g's correlation of x and y, or 0 when the group has too few
   markers or either does not vary. */
static double group_correlation(const tag_orientation_t *o, int g)
{
    if (o->n[g] < ORIENTATION_MIN_MARKERS) return 0.0;
    const double n = (double)o->n[g];
    const double vx = n * o->sxx[g] - o->sx[g] * o->sx[g];
    const double vy = n * o->syy[g] - o->sy[g] * o->sy[g];
    const double cxy = n * o->sxy[g] - o->sx[g] * o->sy[g];
    if (!(vx > 0.0 && vy > 0.0)) return 0.0;
    return cxy / sqrt(vx * vy);
}

int tag_orientation_mismatch(const tag_orientation_t *o)
{
    // A tag of the other allele follows the genotypes closely in one group
    // and as closely upside down in the other; one that does not follow
    // them at all gives correlations near 0, of either sign.
    const double ref = group_correlation(o, 0), alt = group_correlation(o, 1);
    const double r = ORIENTATION_MIN_CORRELATION;
    if (ref <= -r && alt >= r) return 0;
    if (alt <= -r && ref >= r) return 1;
    return -1;
}

void add_marker_print(marker_print_t *print, const bcf_hdr_t *hdr, const marker_t *m)
{
    // Strings with their terminating NUL, so that fields cannot run into
    // each other; the first marker starts from FNV's offset basis.
    uint64_t h = print->n ? print->hash : FNV_OFFSET;
    const char *contig = bcf_seqname_safe(hdr, m->line);
    h = fnv1a(h, contig, strlen(contig) + 1);
    const int64_t pos = m->line->pos;
    h = fnv1a(h, &pos, sizeof(pos));
    for (int i = 0; i < m->line->n_allele; i++)
        h = fnv1a(h, m->line->d.allele[i], strlen(m->line->d.allele[i]) + 1);
    const int8_t ab[2] = {m->allele_a, m->allele_b};
    print->hash = fnv1a(h, ab, sizeof(ab));
    print->n++;
}

} // namespace morvane
