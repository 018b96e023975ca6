/*  source_scores.cpp -- the source sums, fits, ranking and level
    (source_scores.h).
*/

#include "source_scores.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace morvane {

static void source_free_groups(source_sums_t *s)
{
    for (int g = 0; g < s->n_groups; g++) free(s->groups[g].sums);
    free(s->groups);
    s->groups = NULL;
    s->n_groups = 0;
}

/* The flagged samples in n_groups groups of consecutive samples (fewer
   when there are fewer samples). */
static int source_make_groups(source_sums_t *s, int n_groups)
{
    source_free_groups(s);
    if (n_groups > s->n_flagged) n_groups = s->n_flagged;
    if (n_groups < 1) n_groups = 1;
    s->groups = (source_group_t *)calloc((size_t)n_groups, sizeof(source_group_t));
    if (!s->groups) return -1;
    s->n_groups = n_groups;
    for (int g = 0; g < n_groups; g++) {
        source_group_t *grp = &s->groups[g];
        grp->s = s;
        grp->f0 = (int)((int64_t)s->n_flagged * g / n_groups);
        grp->f1 = (int)((int64_t)s->n_flagged * (g + 1) / n_groups);
        grp->sums = (double *)calloc(8 * 256, sizeof(double));
        if (!grp->sums) return -1;
    }
    return 0;
}

/* Lets go of the pool: its queue is destroyed, and a later block is scored
   on the calling thread alone. */
void source_sums_drop_pool(source_sums_t *s)
{
    if (s->queue) hts_tpool_process_destroy(s->queue);
    s->queue = NULL;
    s->pool = NULL;
}

void source_sums_free(source_sums_t *s)
{
    void *arrays[] = {s->syd,    s->n_half,  s->n_full,   s->n_miss,  s->miss_yy, s->miss_xy,
                      s->miss_xx, s->n,       s->syy,      s->sxy,     s->sxx,     s->pt_aa,
                      s->pt_bb,   s->gt_aa,   s->gt_ab,    s->gt_bb,   s->blk_gts, s->blk_y,
                      s->uncalled, s->batch,  s->cand,     s->cand_pos, s->lo,     s->hi,
                      s->pair_at};
    source_sums_drop_pool(s);
    for (void *p : arrays) free(p);
    source_free_groups(s);
    memset(s, 0, sizeof(*s));
}

/* The arrays of n_flagged flagged samples, n_cand candidates and pairs
   pairs, zeroed; 0, or -1 without memory (s freed). */
static int source_sums_alloc(source_sums_t *s, int n_flagged, int n_cand, size_t pairs)
{
    s->n_flagged = n_flagged;
    s->n_cand = n_cand;
    s->min_markers = SOURCE_MIN_MARKERS;
    s->n_pairs = (int64_t)pairs;
    const size_t f = n_flagged > 0 ? (size_t)n_flagged : 1, c = n_cand > 0 ? (size_t)n_cand : 1;
    if (pairs < 1) pairs = 1;
    s->syd = (double *)calloc(pairs, sizeof(double));
    s->n_half = (int32_t *)calloc(pairs, sizeof(int32_t));
    s->n_full = (int32_t *)calloc(pairs, sizeof(int32_t));
    s->n_miss = (int32_t *)calloc(pairs, sizeof(int32_t));
    s->miss_yy = (double *)calloc(pairs, sizeof(double));
    s->miss_xy = (double *)calloc(pairs, sizeof(double));
    s->miss_xx = (double *)calloc(pairs, sizeof(double));
    s->n = (int32_t *)calloc(f, sizeof(int32_t));
    s->syy = (double *)calloc(f, sizeof(double));
    s->sxy = (double *)calloc(f, sizeof(double));
    s->sxx = (double *)calloc(f, sizeof(double));
    s->pt_aa = (uint64_t *)calloc(f, sizeof(uint64_t));
    s->pt_bb = (uint64_t *)calloc(f, sizeof(uint64_t));
    s->gt_aa = (uint64_t *)calloc(c, sizeof(uint64_t));
    s->gt_ab = (uint64_t *)calloc(c, sizeof(uint64_t));
    s->gt_bb = (uint64_t *)calloc(c, sizeof(uint64_t));
    s->blk_gts = (uint8_t *)calloc(64 * c, 1);
    s->blk_y = (double *)calloc(64 * f, sizeof(double));

    s->uncalled = (int *)calloc(c, sizeof(int));
    s->isa = ISA_BASELINE;
    if (!s->syd || !s->n_half || !s->n_full || !s->n_miss || !s->miss_yy || !s->miss_xy ||
        !s->miss_xx || !s->n || !s->syy || !s->sxy || !s->sxx || !s->pt_aa || !s->pt_bb ||
        !s->gt_aa || !s->gt_ab || !s->gt_bb || !s->blk_gts || !s->blk_y || !s->uncalled ||
        source_make_groups(s, 1) < 0) {
        source_sums_free(s);
        return -1;
    }
    return 0;
}

int source_sums_init(source_sums_t *s, int n_flagged, int n_cand)
{
    memset(s, 0, sizeof(*s));
    const size_t f = n_flagged > 0 ? (size_t)n_flagged : 0, c = n_cand > 0 ? (size_t)n_cand : 0;
    return source_sums_alloc(s, n_flagged, n_cand, f * c);
}

/* The candidates placed batch by batch (in sample order within a batch,
   so that a batch is a run of positions and ties still go to the lower
   sample index), and each flagged sample's run and first pair. */
int source_sums_init_batches(source_sums_t *s, int n_flagged, int n_cand, const int *flagged,
                             const int32_t *batch)
{
    memset(s, 0, sizeof(*s));
    const size_t c = n_cand > 0 ? (size_t)n_cand : 1, f = n_flagged > 0 ? (size_t)n_flagged : 1;
    s->batch = (int32_t *)malloc(c * sizeof(int32_t));
    s->cand = (int *)malloc(c * sizeof(int));
    s->cand_pos = (int *)malloc(c * sizeof(int));
    s->lo = (int *)malloc(f * sizeof(int));
    s->hi = (int *)malloc(f * sizeof(int));
    s->pair_at = (int64_t *)malloc(f * sizeof(int64_t));
    // Where each batch's run starts: counted, then summed.
    int *start = (int *)calloc(c + 1, sizeof(int));
    if (!s->batch || !s->cand || !s->cand_pos || !s->lo || !s->hi || !s->pair_at || !start) {
        free(start);
        source_sums_free(s);
        return -1;
    }
    for (int j = 0; j < n_cand; j++) {
        s->batch[j] = batch[j];
        start[batch[j] + 1]++;
    }
    for (int b = 0; b < n_cand; b++) start[b + 1] += start[b];
    for (int j = 0; j < n_cand; j++) {
        const int p = start[batch[j]]++;
        s->cand[p] = j;
        s->cand_pos[j] = p;
    }
    // start[b] is now the end of batch b's run.
    int64_t pairs = 0;
    for (int k = 0; k < n_flagged; k++) {
        const int b = batch[flagged[k]];
        s->lo[k] = b > 0 ? start[b - 1] : 0;
        s->hi[k] = start[b];
        s->pair_at[k] = pairs;
        pairs += s->hi[k] - s->lo[k];
    }
    free(start);
    return source_sums_alloc(s, n_flagged, n_cand, (size_t)pairs);
}

static int source_popcount(uint64_t v)
{
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (int)((v * 0x0101010101010101ull) >> 56);
}

/* For each of the eight bytes of a block's 64 markers, the sum of y over
   every subset of its markers: sums[k * 256 + v] is the sum of y[8 k + i]
   over the set bits i of v, each built from the one without its lowest
   bit. */
static void source_byte_sums(const double *y, double *sums)
{
    for (int k = 0; k < 8; k++) {
        double *t = sums + k * 256;
        const double *yk = y + 8 * k;
        t[0] = 0.0;
        for (int v = 1; v < 256; v++) t[v] = t[v & (v - 1)] + yk[__builtin_ctz((unsigned)v)];
    }
}

/* The sum of y over the set bits of mask, from source_byte_sums. */
MORVANE_LOOP_BODY double source_mask_sum(const double *sums, uint64_t mask)
{
    double a = sums[mask & 255] + sums[256 + ((mask >> 8) & 255)];
    double b = sums[512 + ((mask >> 16) & 255)] + sums[768 + ((mask >> 24) & 255)];
    double c = sums[1024 + ((mask >> 32) & 255)] + sums[1280 + ((mask >> 40) & 255)];
    double d = sums[1536 + ((mask >> 48) & 255)] + sums[1792 + (mask >> 56)];
    return (a + b) + (c + d);
}

/* Adds the block's products and counts to the pairs of one group of
   flagged samples; popcount counts the bits of a mask. */
template <int (*popcount)(uint64_t)>
MORVANE_LOOP_BODY void source_group_pairs(const source_group_t *grp)
{
    source_sums_t *s = grp->s;
    const int nc = s->n_cand;
    for (int f = grp->f0; f < grp->f1; f++) {
        const uint64_t aa = s->pt_aa[f], bb = s->pt_bb[f], pt = aa | bb;
        if (!pt) continue;
        source_byte_sums(s->blk_y + (size_t)f * 64, grp->sums);
        // The masks are by position: with batches, f's run of them.
        const int lo = s->cand ? s->lo[f] : 0, n_j = s->cand ? s->hi[f] - lo : nc;
        const uint64_t *gt_aa = s->gt_aa + lo, *gt_ab = s->gt_ab + lo, *gt_bb = s->gt_bb + lo;
        const size_t base = s->cand ? (size_t)s->pair_at[f] : (size_t)f * nc;
        double *syd = s->syd + base;
        int32_t *half = s->n_half + base, *full = s->n_full + base;
        for (int j = 0; j < n_j; j++) {
            const uint64_t m_half = pt & gt_ab[j];
            // The lacking allele twice: B for an AA point, A for a BB one.
            const uint64_t m_full = (aa & gt_bb[j]) | (bb & gt_aa[j]);
            syd[j] += 0.5 * source_mask_sum(grp->sums, m_half) + source_mask_sum(grp->sums, m_full);
            half[j] += popcount(m_half);
            full[j] += popcount(m_full);
        }
    }
}

static void source_group_pairs_base(const source_group_t *grp)
{
    source_group_pairs<source_popcount>(grp);
}

#ifdef MORVANE_AVX2_CODE
/* The processor's own bit count: every processor with AVX2 has it. */
#define MORVANE_POPCNT_CODE __attribute__((target("popcnt")))
MORVANE_POPCNT_CODE static int source_popcount_hw(uint64_t v) { return __builtin_popcountll(v); }

/* The variant of ISA_AVX2 and up: only the bit count differs. */
MORVANE_POPCNT_CODE static void source_group_pairs_avx2(const source_group_t *grp)
{
    source_group_pairs<source_popcount_hw>(grp);
}
#endif

static void source_group_pairs_on(isa_t isa, const source_group_t *grp)
{
#ifdef MORVANE_AVX2_CODE
    if (isa >= ISA_AVX2) {
        source_group_pairs_avx2(grp);
        return;
    }
#endif
    (void)isa;
    source_group_pairs_base(grp);
}

static void *source_group_job(void *arg)
{
    const source_group_t *grp = (const source_group_t *)arg;
    source_group_pairs_on(grp->s->isa, grp);
    return NULL;
}

void source_class_planes(const uint8_t *row, uint64_t *lo_plane, uint64_t *hi_plane)
{
    uint64_t lo = 0, hi = 0;
#if defined(__x86_64__)
    for (int q = 0; q < 4; q++) {
        const __m128i v = _mm_loadu_si128((const __m128i *)(row + 16 * q));
        // Bit 0 (bit 1) of each byte moved to its top, which movemask takes.
        lo |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_slli_epi16(v, 7)) << (16 * q);
        hi |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_slli_epi16(v, 6)) << (16 * q);
    }
#else
    for (int t = 0; t < 64; t++) {
        lo |= (uint64_t)(row[t] & 1) << t;
        hi |= (uint64_t)((row[t] >> 1) & 1) << t;
    }
#endif
    *lo_plane = lo;
    *hi_plane = hi;
}

/* The candidates' masks of the block from their classes: bit t of gt_aa[j]
   (gt_ab, gt_bb) set when candidate j is AA (AB, BB) at marker t. A class
   is 0 to 3, its two bits read as planes (GT_AA 01, GT_AB 10, GT_BB 11);
   markers past the block's end hold GT_UNUSED. */
static void source_block_masks(source_sums_t *s)
{
    const int nc = s->n_cand;
    for (int j = 0; j < nc; j++) {
        // Position j's candidate: itself, or with batches cand[j].
        uint64_t lo, hi;
        source_class_planes(s->blk_gts + (size_t)(s->cand ? s->cand[j] : j) * 64, &lo, &hi);
        s->gt_aa[j] = lo & ~hi;
        s->gt_ab[j] = ~lo & hi;
        s->gt_bb[j] = lo & hi;
    }
}

/* Scores each full block on pool, the flagged samples in n_groups groups
   (the calling thread takes one of them). */
int source_sums_set_pool(source_sums_t *s, hts_tpool *pool, int n_groups)
{
    if (source_make_groups(s, n_groups) < 0) return -1;
    if (s->n_groups < 2) return 0;
    s->queue = hts_tpool_process_init(pool, s->n_groups, 1);
    if (!s->queue) return -1;
    s->pool = pool;
    return 0;
}

/* Adds the block's products and counts to every pair and starts a new
   block; 0, or -1 when the pool refused a job. */
int source_sums_end(source_sums_t *s)
{
    const int nc = s->n_cand;
    int ret = 0;
    source_block_masks(s);
    if (s->queue) {
        for (int g = 1; g < s->n_groups && ret == 0; g++)
            ret = hts_tpool_dispatch(s->pool, s->queue, source_group_job, &s->groups[g]);
        source_group_job(&s->groups[0]);
        if (hts_tpool_process_flush(s->queue) < 0) ret = -1;
    } else {
        source_group_job(&s->groups[0]);
    }
    memset(s->pt_aa, 0, (size_t)s->n_flagged * sizeof(uint64_t));
    memset(s->pt_bb, 0, (size_t)s->n_flagged * sizeof(uint64_t));
    memset(s->blk_y, 0, (size_t)s->n_flagged * 64 * sizeof(double));
    memset(s->blk_gts, 0, (size_t)nc * 64);
    s->n_block = 0;
    return ret;
}

/* The candidates without a call at one marker, in order, into s->uncalled;
   returns their number. Few are missing: the classes are looked at 16 at
   a step. */
static int source_uncalled(source_sums_t *s, const int8_t *gts)
{
    const int nc = s->n_cand;
    int n = 0, j = 0;
#if defined(__x86_64__)
    const __m128i three = _mm_set1_epi8(3), zero = _mm_setzero_si128();
    for (; j + 16 <= nc; j += 16) {
        const __m128i v = _mm_and_si128(_mm_loadu_si128((const __m128i *)(gts + j)), three);
        unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
        for (; m; m &= m - 1) s->uncalled[n++] = j + __builtin_ctz(m);
    }
#endif
    for (; j < nc; j++)
        if ((gts[j] & 3) == GT_UNUSED) s->uncalled[n++] = j;
    return n;
}

/* Flagged sample f's point (xf, yf) added to its pairs with the uncalled
   candidates of its batch, with batches. */
static void source_add_missing_batch(source_sums_t *s, int f, int n_uncalled, double xf, double yf)
{
    const int lo = s->lo[f], hi = s->hi[f];
    for (int u = 0; u < n_uncalled; u++) {
        const int p = s->cand_pos[s->uncalled[u]];
        if (p < lo || p >= hi) continue;
        const int64_t k = s->pair_at[f] + (p - lo);
        s->n_miss[k]++;
        s->miss_yy[k] += yf * yf;
        s->miss_xy[k] += xf * yf;
        s->miss_xx[k] += xf * xf;
    }
}

/* One marker: gts holds the candidates' classes, cls, x and y each flagged
   sample's class and point (only GT_AA and GT_BB entries are used). Returns
   what source_sums_end returns when the marker fills the block, else 0. */
int source_sums_add(source_sums_t *s, const int8_t *gts, const int8_t *cls, const double *x,
                    const double *y)
{
    const int nc = s->n_cand;
    const int t = s->n_block;
    // Kept as they come; the block's end makes the masks of them.
    uint8_t *col = s->blk_gts + t;
    for (int j = 0; j < nc; j++) col[(size_t)j * 64] = (uint8_t)(gts[j] & 3);
    const int n_uncalled = source_uncalled(s, gts);
    const uint64_t bit = (uint64_t)1 << t;
    for (int f = 0; f < s->n_flagged; f++) {
        if (cls[f] != GT_AA && cls[f] != GT_BB) continue;
        const double yf = y[f], xf = x[f];
        (cls[f] == GT_AA ? s->pt_aa : s->pt_bb)[f] |= bit;
        s->blk_y[(size_t)f * 64 + t] = yf;
        s->n[f]++;
        s->syy[f] += yf * yf;
        s->sxy[f] += xf * yf;
        s->sxx[f] += xf * xf;
        if (s->cand) {
            source_add_missing_batch(s, f, n_uncalled, xf, yf);
            continue;
        }
        const size_t base = (size_t)f * nc;
        for (int u = 0; u < n_uncalled; u++) {
            const size_t k = base + s->uncalled[u];
            s->n_miss[k]++;
            s->miss_yy[k] += yf * yf;
            s->miss_xy[k] += xf * yf;
            s->miss_xx[k] += xf * xf;
        }
    }
    return ++s->n_block == 64 ? source_sums_end(s) : 0;
}

/* Flagged sample f's points of one spilled block added to its own sums
   and to its pairs with the candidates (by position, as
   source_group_pairs), the candidates' classes read from their bit planes
   (planes[2 i], planes[2 i + 1] of sample i); a pair whose candidate has no
   call at a point takes it into its missing sums. Every sum takes the
   block's markers in order, as marker by marker; sums is the group's 8 x
   256 table. */
template <int (*popcount)(uint64_t)>
MORVANE_LOOP_BODY void source_flagged_spilled(source_sums_t *s, int f, const uint64_t *planes,
                                              uint64_t in_block, uint64_t aa, uint64_t bb,
                                              const double *x, const double *y, double *sums)
{
    aa &= in_block;
    bb &= in_block;
    const uint64_t pt = aa | bb;
    if (!pt) return;
    double *blk_y = s->blk_y + (size_t)f * 64;
    for (uint64_t m = pt; m; m &= m - 1) {
        const int t = __builtin_ctzll(m);
        blk_y[t] = y[t];
        s->n[f]++;
        s->syy[f] += y[t] * y[t];
        s->sxy[f] += x[t] * y[t];
        s->sxx[f] += x[t] * x[t];
    }
    source_byte_sums(blk_y, sums);
    const int lo = s->cand ? s->lo[f] : 0, n_j = s->cand ? s->hi[f] - lo : s->n_cand;
    const size_t base = s->cand ? (size_t)s->pair_at[f] : (size_t)f * s->n_cand;
    double *syd = s->syd + base;
    int32_t *half = s->n_half + base, *full = s->n_full + base;
    for (int j = 0; j < n_j; j++) {
        const size_t i = (size_t)(s->cand ? s->cand[lo + j] : j);
        const uint64_t pl = planes[2 * i], ph = planes[2 * i + 1];
        const uint64_t m_half = pt & ~pl & ph;
        // The lacking allele twice: B for an AA point, A for a BB one.
        const uint64_t m_full = (aa & pl & ph) | (bb & pl & ~ph);
        syd[j] += 0.5 * source_mask_sum(sums, m_half) + source_mask_sum(sums, m_full);
        half[j] += popcount(m_half);
        full[j] += popcount(m_full);
        uint64_t miss = pt & ~(pl | ph);
        if (__builtin_expect(miss != 0, 0)) {
            const size_t k = base + (size_t)j;
            for (; miss; miss &= miss - 1) {
                const int t = __builtin_ctzll(miss);
                s->n_miss[k]++;
                s->miss_yy[k] += y[t] * y[t];
                s->miss_xy[k] += x[t] * y[t];
                s->miss_xx[k] += x[t] * x[t];
            }
        }
    }
    for (uint64_t m = pt; m; m &= m - 1) blk_y[__builtin_ctzll(m)] = 0.0;
}

template <int (*popcount)(uint64_t)>
MORVANE_LOOP_BODY void source_group_spilled(const source_group_t *grp, const source_spilled_t *b)
{
    source_sums_t *s = grp->s;
    // A flagged sample's pairs stay in cache over the run of blocks.
    for (int f = grp->f0; f < grp->f1; f++) {
        for (int k = 0; k < b->n_blocks; k++) {
            const int nm = b->n_markers[k];
            const uint64_t in_block = nm >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << nm) - 1;
            const uint64_t *planes = b->planes + (size_t)k * b->planes_stride;
            const size_t at = (size_t)k * s->n_flagged + (size_t)f;
            source_flagged_spilled<popcount>(s, f, planes, in_block, b->pt_aa[at], b->pt_bb[at],
                                             b->x + at * 64, b->y + at * 64, grp->sums);
        }
    }
}

static void source_group_spilled_base(const source_group_t *grp, const source_spilled_t *b)
{
    source_group_spilled<source_popcount>(grp, b);
}

#ifdef MORVANE_AVX2_CODE
MORVANE_POPCNT_CODE static void source_group_spilled_avx2(const source_group_t *grp,
                                                          const source_spilled_t *b)
{
    source_group_spilled<source_popcount_hw>(grp, b);
}
#endif

static void source_group_spilled_on(isa_t isa, const source_group_t *grp,
                                    const source_spilled_t *b)
{
#ifdef MORVANE_AVX2_CODE
    if (isa >= ISA_AVX2) {
        source_group_spilled_avx2(grp, b);
        return;
    }
#endif
    (void)isa;
    source_group_spilled_base(grp, b);
}

static void *source_spilled_job(void *arg)
{
    const source_group_t *grp = (const source_group_t *)arg;
    source_group_spilled_on(grp->s->isa, grp, grp->spilled);
    return NULL;
}

int source_sums_spilled_start(source_sums_t *s, const source_spilled_t *b)
{
    // Between markers added one by one the sums would not be in order.
    if (s->n_block != 0) return -1;
    for (int g = 0; g < s->n_groups; g++) s->groups[g].spilled = b;
    if (!s->queue) {
        for (int g = 0; g < s->n_groups; g++) source_spilled_job(&s->groups[g]);
        return 0;
    }
    for (int g = 0; g < s->n_groups; g++)
        if (hts_tpool_dispatch(s->pool, s->queue, source_spilled_job, &s->groups[g]) < 0)
            return -1;
    return 0;
}

int source_sums_spilled_wait(source_sums_t *s)
{
    return s->queue && hts_tpool_process_flush(s->queue) < 0 ? -1 : 0;
}

/* Both fits for candidate j of flagged sample f, from the sums after
   source_sums_end. The improvement is NaN when either fit is undefined (no
   marker where j carries the lacking allele, x all 0, or Syy 0). Each
   residual sum is Syy less a share of it, both from sums of n rounded
   terms: a residue below n ulps of Syy is rounding, not a fit, and is
   taken at that floor. An exact fit of the source model (one shared
   marker always is one) then gives a finite improvement, at most
   n ln(1 / (n DBL_EPSILON)). */
static void source_fit_pair(const source_sums_t *s, int f, int64_t k, source_fit_t *fit)
{
    const int n = s->n[f] - s->n_miss[k];
    const double syy = s->syy[f] - s->miss_yy[k];
    const double sxy = s->sxy[f] - s->miss_xy[k];
    const double sxx = s->sxx[f] - s->miss_xx[k];
    const double syd = s->syd[k];
    const double sdd = 0.25 * s->n_half[k] + (double)s->n_full[k];
    fit->n = n;
    fit->fraction = sdd > 0.0 ? syd / sdd : NAN;
    fit->improvement = NAN;
    if (!(sdd > 0.0) || !(sxx > 0.0)) return;
    // Rounding can take a residual sum a hair below 0, or leave a hair
    // above it where the fit is exact.
    const double floor = syy > 0.0 ? (double)n * DBL_EPSILON * syy : 0.0;
    const double rss_src = fmax(syy - syd * syd / sdd, floor);
    const double rss_pop = fmax(syy - sxy * sxy / sxx, floor);
    fit->improvement = (double)n * log(rss_pop / rss_src);
}

/* Candidate j's pair with flagged sample f; with batches j must be of f's
   batch. */
static int64_t source_pair(const source_sums_t *s, int f, int j)
{
    if (!s->cand) return (int64_t)f * s->n_cand + j;
    return s->pair_at[f] + (s->cand_pos[j] - s->lo[f]);
}

void source_fit(const source_sums_t *s, int f, int j, source_fit_t *fit)
{
    source_fit_pair(s, f, source_pair(s, f, j), fit);
}

/* The two candidates of flagged sample f with the largest improvement,
   sample self left out, and so is a candidate that shares fewer than
   s->min_markers markers with f; ties go to the lower index. best and
   second are candidate indexes or -1 when there are not that many scored
   candidates. Returns the number of candidates scored. */
int source_rank(const source_sums_t *s, int f, int self, int *best, int *second)
{
    *best = *second = -1;
    double b = 0, c = 0;
    int n_scored = 0;
    // With batches, f's run of positions: its batch in sample order.
    const int lo = s->cand ? s->lo[f] : 0, hi = s->cand ? s->hi[f] : s->n_cand;
    for (int p = lo; p < hi; p++) {
        const int j = s->cand ? s->cand[p] : p;
        if (j == self) continue;
        source_fit_t fit;
        source_fit_pair(s, f, source_pair(s, f, j), &fit);
        if (isnan(fit.improvement) || fit.n < s->min_markers) continue;
        n_scored++;
        if (*best < 0 || fit.improvement > b) {
            *second = *best;
            c = b;
            *best = j;
            b = fit.improvement;
        } else if (*second < 0 || fit.improvement > c) {
            *second = j;
            c = fit.improvement;
        }
    }
    return n_scored;
}

/* Chance that chi-square(1) exceeds t. */
double chisq1_tail(double t)
{
    return t > 0.0 ? erfc(sqrt(0.5 * t)) : 1.0;
}

/* 1 when the best of n_scored candidates clears the level: its tail
   probability times n_scored below SOURCE_ALPHA. */
int source_significant(double improvement, int n_scored)
{
    return improvement > 0.0 && (double)n_scored * chisq1_tail(improvement) < SOURCE_ALPHA;
}

} // namespace morvane
