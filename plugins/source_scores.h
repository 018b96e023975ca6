/*  source_scores.h -- which sample of the cohort contaminated a sample.

    If sample j contaminated sample i by a fraction a, then at a marker where
    i is homozygous, i's BAF shift toward the allele it lacks (y, the y of
    the estimate) is about a times d, the share of that allele in j's
    genotype: 0, 1/2 or 1. For every flagged sample i and every candidate j,
    over the markers where i has a point and j a called genotype, these
    functions gather the sums of two least-squares fits:

        source model      y = a d    a = Syd / Sdd    RSS_src = Syy - Syd^2 / Sdd
        population model  y = b x    b = Sxy / Sxx    RSS_pop = Syy - Sxy^2 / Sxx

    x being the population frequency of the allele i lacks, as in the
    estimate. Neither fit has an intercept: a contaminant that carries none
    of the lacking allele (d = 0), or an allele absent from the population
    (x = 0), moves the BAF by nothing, and y is measured from the centre of
    i's own cluster, so clean markers sit at 0. The candidate's score is the
    likelihood-ratio statistic of the two fits with Gaussian errors of one
    unknown variance,

        improvement = n ln(RSS_pop / RSS_src),

    n the number of markers: positive when j's genotypes explain the shifts
    better than the population frequencies do.

    Significance. Both fits are restrictions of y = b x + a d, and
    RSS_src >= RSS_full, so the improvement never exceeds the statistic
    n ln(RSS_pop / RSS_full) that tests a = 0 in that model, which is
    chi-square with one degree of freedom when j's genotypes carry nothing
    about the shifts beyond x (j is not the source). A candidate is taken as
    the source when its chi-square(1) tail probability, times the number of
    candidates scored (Bonferroni), is below SOURCE_ALPHA: at most a 1%
    chance, per flagged sample, of naming a source when the contaminant is
    outside the cohort. Over 300 candidates that asks for an improvement
    above 17.2; over 2,000, above 20.8. Only candidates that share at least
    SOURCE_MIN_MARKERS markers with the flagged sample are scored, where
    chi-square(1) is close to the statistic's law; and a residual sum below
    the rounding of the sums (n DBL_EPSILON Syy over n markers) is taken at
    that floor, so that an exact fit is strong evidence, never infinite.

    Cost. d takes three values, so Syd = Y_half / 2 + Y_full and
    Sdd = n_half / 4 + n_full, with Y_half and n_half the sum of y and the
    number of markers where j carries the lacking allele once, Y_full and
    n_full where twice. The markers come in blocks of 64, each candidate's
    genotypes and each flagged sample's points as bit masks, so that a
    block's share of Y_half is the sum of i's y over the bits of one mask:
    eight lookups in tables of i's partial sums over each byte of the block
    (256 sums per byte, built once per block and flagged sample), and the
    counts are bit counts. Per (flagged sample, candidate) a block then
    costs some twenty lookups and adds, where one multiply-add per marker
    would sweep every pair's sum once per marker. The population model's
    sums over the same markers are i's own sums minus those over the
    markers where j has no call, which are few. All sums are in double
    precision and added in an order fixed by the markers alone; a thread
    pool may take the flagged samples of a block in groups, each with its own
    tables, which changes no sum. Memory: 44 bytes per (flagged sample,
    candidate) pair, and 64 bytes per candidate for the block's genotype
    classes, which are kept as they come and turned into the candidates'
    bit masks once per block (16 classes at a step).

    Use:
        source_sums_t s;
        source_sums_init(&s, n_flagged, n_cand)     0, or -1 without memory
        or source_sums_init_batches(&s, n_flagged, n_cand, flagged, batch):
            the candidates of flagged sample f (its sample index flagged[f]) are
            only the candidates of its batch, batch[j] being candidate j's batch
            (0 to n_cand - 1): its batch's size in pairs, not n_cand
        s.isa = isa                                 optional: ISA_AVX2 and up count bits with
                                                    the processor's instruction
        source_sums_set_pool(&s, pool, n_groups)    optional: 0, or -1
        for every marker: source_sums_add(&s, gts, cls, x, y), with
            gts      the n_cand candidates' genotype classes (GT_* codes)
            cls, x, y  per flagged sample: its class where it has a point
                       (GT_AA or GT_BB, else GT_UNUSED) and that point
        or for runs of blocks of 64: source_sums_spilled_start(&s, &blocks),
            then source_sums_spilled_wait(&s), the candidates' classes as bit
            planes (the spill's format)
        source_sums_end(&s)                         after the last marker
            (add and end return 0, or -1 when the pool refused a job)
        source_sums_drop_pool(&s)                   before the pool is destroyed
        source_fit(&s, f, j, &fit)                  candidate j of flagged f
        source_rank(&s, f, self, &best, &second)    the two best candidates
        source_significant(improvement, n_scored)
        source_sums_free(&s)
    The caller owns the struct; init allocates its arrays and free releases
    them. The pool stays the caller's; its queue, which set_pool makes, is
    destroyed by drop_pool (or free), and must be while the pool lives.
*/

#ifndef MORVANE_SOURCE_SCORES_H
#define MORVANE_SOURCE_SCORES_H

#include <stdint.h>

#include <htslib/thread_pool.h>

#include "kernels.h"

namespace morvane {

/* Family-wise chance, per flagged sample, of naming a source that is not. */
static const double SOURCE_ALPHA = 0.01;

/* The fewest markers a candidate must share with a flagged sample (markers
   where the flagged sample has a point and the candidate a call) to be
   scored. The level takes the improvement as chi-square(1), which it is
   only for many markers: with Gaussian errors the exact tail of the
   statistic comes from F(1, n - 2), and a candidate that is not the source
   clears the level over 2,000 candidates 1.3 times as often as the level
   says with 100 shared markers, 1.7 times with 50, 14 times with 10; one
   marker fits the source model exactly (an infinite improvement). */
static const int SOURCE_MIN_MARKERS = 100;

struct source_sums_t {
    int n_flagged, n_cand;
    int min_markers;           // SOURCE_MIN_MARKERS, set by init: fewer shared markers, not scored
    // Per (flagged f, candidate j), at f * n_cand + j:
    double *syd;               // sum of y d
    int32_t *n_half, *n_full;  // markers where j carries one or two copies of the lacking allele
    int32_t *n_miss;           // markers where f has a point and j no call
    double *miss_yy, *miss_xy, *miss_xx;
    // Per flagged sample, over all its points:
    int32_t *n;
    double *syy, *sxy, *sxx;
    // The current block of up to 64 markers, bit t for its marker t:
    uint64_t *pt_aa, *pt_bb;           // per flagged: a point as AA / as BB
    uint64_t *gt_aa, *gt_ab, *gt_bb;   // per candidate: called AA / AB / BB, made at the block's end
    uint8_t *blk_gts;                  // per candidate: its class at marker t, at j * 64 + t
    int n_block;
    isa_t isa;                         // ISA_BASELINE from init; the caller may raise it
    double *blk_y;                     // per flagged: y at marker t, at f * 64 + t (0 without a point)
    int *uncalled;                     // one marker's candidates without a call
    // The flagged samples in groups, each scored with tables of its own:
    // one group, or one per job of the pool.
    struct source_group_t *groups;
    int n_groups;
    hts_tpool *pool;
    hts_tpool_process *queue;
    // Candidates by batch (source_sums_init_batches); all NULL otherwise,
    // when every flagged sample's candidates are every sample, its pairs at
    // f * n_cand. Flagged f's candidates are the samples cand[lo[f]] to
    // cand[hi[f] - 1], the samples of its batch in sample order; its pairs
    // start at pair_at[f].
    int32_t *batch;      // per candidate: its batch
    int *cand;           // per position: a candidate, batch by batch
    int *cand_pos;       // per candidate: its position
    int *lo, *hi;        // per flagged
    int64_t *pair_at;    // per flagged
    int64_t n_pairs;     // pairs in all
};

struct source_group_t {
    source_sums_t *s;
    int f0, f1;
    double *sums;  // 8 x 256 partial sums of one flagged sample's block
    const struct source_spilled_t *spilled;  // the blocks of source_sums_spilled_start
};

struct source_fit_t {
    int n;               // markers of the fit
    double fraction;     // a
    double improvement;  // NaN when the fits are undefined
};

/* The interface, as the comment at the top says; the bodies are in
   source_scores.cpp. */
void source_sums_drop_pool(source_sums_t *s);

void source_sums_free(source_sums_t *s);

int source_sums_init(source_sums_t *s, int n_flagged, int n_cand);

int source_sums_init_batches(source_sums_t *s, int n_flagged, int n_cand, const int *flagged,
                             const int32_t *batch);

int source_sums_set_pool(source_sums_t *s, hts_tpool *pool, int n_groups);

int source_sums_end(source_sums_t *s);

int source_sums_add(source_sums_t *s, const int8_t *gts, const int8_t *cls, const double *x,
                    const double *y);

/* The two bit planes of a row of 64 classes (GT_* codes, a byte each, the
   top six bits 0): bit t of *lo and *hi are bits 0 and 1 of row[t]. */
void source_class_planes(const uint8_t *row, uint64_t *lo, uint64_t *hi);

/* Whole blocks of 64 markers at once, as the spill holds them (the last
   of a pass may be short): block k's n_markers[k] markers, the candidates'
   classes as bit planes (planes + k * planes_stride: the low and the high
   bit of sample i's class, GT_* codes, at 2 i and 2 i + 1, bit t for marker
   t, bits from n_markers[k] on zero), and per flagged sample f at
   k * n_flagged + f: its points as AA and as BB (pt_aa, pt_bb) and, at 64
   times that plus t, the point at marker t (x, y). */
struct source_spilled_t {
    int n_blocks;
    const int *n_markers;
    const uint64_t *planes;
    size_t planes_stride;
    const uint64_t *pt_aa, *pt_bb;
    const double *x, *y;
};

/* Adds the blocks as source_sums_add marker by marker would, to the same
   bits, each group of flagged samples over all the blocks: with a pool
   (source_sums_set_pool), each group in a job of its own, and start
   returns at once (the caller may read the next blocks meanwhile; b stays
   as it is until wait returns); without, here. Only between whole blocks
   (never after markers added one by one); source_sums_end after the last
   wait. 0, or -1 when the pool refused a job. */
int source_sums_spilled_start(source_sums_t *s, const source_spilled_t *b);
int source_sums_spilled_wait(source_sums_t *s);

void source_fit(const source_sums_t *s, int f, int j, source_fit_t *fit);

int source_rank(const source_sums_t *s, int f, int self, int *best, int *second);

double chisq1_tail(double t);

int source_significant(double improvement, int n_scored);

} // namespace morvane

#endif
