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
    above 17.2; over 2,000, above 20.8.

    Cost. d takes three values, so Syd costs one multiply-add per (flagged
    sample, candidate, marker). Sdd = n_half / 4 + n_full comes from counts,
    kept as bit masks over blocks of 64 markers and counted once per block.
    The population model's sums over the same markers are i's own sums minus
    those over the markers where j has no call, which are few. All sums are
    in double precision and each is added to in marker order. Memory: 44
    bytes per (flagged sample, candidate) pair. (Splitting the candidates
    between threads gave no speed: the sums are bound by memory traffic.)

    Use:
        source_sums_t s;
        source_sums_init(&s, n_flagged, n_cand)     0, or -1 without memory
        for every marker: source_sums_add(&s, gts, cls, x, y), with
            gts      the n_cand candidates' genotype classes (GT_* codes)
            cls, x, y  per flagged sample: its class where it has a point
                       (GT_AA or GT_BB, else GT_UNUSED) and that point
        source_sums_end(&s)                         after the last marker
        source_fit(&s, f, j, &fit)                  candidate j of flagged f
        source_rank(&s, f, self, &best, &second)    the two best candidates
        source_significant(improvement, n_scored)
        source_sums_free(&s)
    The caller owns the struct; init allocates its arrays and free releases
    them.
*/

#ifndef MORVANE_SOURCE_SCORES_H
#define MORVANE_SOURCE_SCORES_H

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "Morvane.h"

namespace morvane {

/* Family-wise chance, per flagged sample, of naming a source that is not. */
static const double SOURCE_ALPHA = 0.01;

struct source_sums_t {
    int n_flagged, n_cand;
    int stride;                // n_cand rounded up to a multiple of 4
    double *syd;               // sum of y d, per (f, j) at f * stride + j
    // Per (flagged f, candidate j), at f * n_cand + j:
    int32_t *n_half, *n_full;  // markers where j carries one or two copies of the lacking allele
    int32_t *n_miss;           // markers where f has a point and j no call
    double *miss_yy, *miss_xy, *miss_xx;
    // Per flagged sample, over all its points:
    int32_t *n;
    double *syy, *sxy, *sxx;
    // The current block of up to 64 markers, bit t for its marker t:
    uint64_t *pt_aa, *pt_bb;           // per flagged: a point as AA / as BB
    uint64_t *gt_aa, *gt_ab, *gt_bb;   // per candidate: called AA / AB / BB
    int n_block;
    // Per marker: the share of B (d_b) and of A (d_a) in each candidate's
    // genotype, and the candidates without a call.
    double *d_b, *d_a;
    int *uncalled;
};

struct source_fit_t {
    int n;               // markers of the fit
    double fraction;     // a
    double improvement;  // NaN when the fits are undefined
};

static inline void source_sums_free(source_sums_t *s)
{
    void *arrays[] = {s->syd, s->n_half, s->n_full, s->n_miss, s->miss_yy, s->miss_xy, s->miss_xx,
                      s->n, s->syy, s->sxy, s->sxx, s->pt_aa, s->pt_bb, s->gt_aa, s->gt_ab,
                      s->gt_bb, s->d_b, s->d_a, s->uncalled};
    for (void *p : arrays) free(p);
    memset(s, 0, sizeof(*s));
}

static inline int source_sums_init(source_sums_t *s, int n_flagged, int n_cand)
{
    memset(s, 0, sizeof(*s));
    s->n_flagged = n_flagged;
    s->n_cand = n_cand;
    const size_t f = n_flagged > 0 ? (size_t)n_flagged : 1, c = n_cand > 0 ? (size_t)n_cand : 1;
    const size_t pairs = f * c;
    s->stride = (int)((c + 3) & ~(size_t)3);
    s->syd = (double *)calloc(f * (size_t)s->stride, sizeof(double));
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
    s->d_b = (double *)calloc((size_t)s->stride, sizeof(double));
    s->d_a = (double *)calloc((size_t)s->stride, sizeof(double));
    s->uncalled = (int *)calloc(c, sizeof(int));
    if (!s->syd || !s->n_half || !s->n_full || !s->n_miss || !s->miss_yy || !s->miss_xy ||
        !s->miss_xx || !s->n || !s->syy || !s->sxy || !s->sxx || !s->pt_aa || !s->pt_bb ||
        !s->gt_aa || !s->gt_ab || !s->gt_bb || !s->d_b || !s->d_a || !s->uncalled) {
        source_sums_free(s);
        return -1;
    }
    return 0;
}

static inline int source_popcount(uint64_t v)
{
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (int)((v * 0x0101010101010101ull) >> 56);
}

/* row[j] += y d[j] for j below n, a multiple of 4; written four at a time so
   that the compiler turns it into vector operations. Each row[j] gets the
   same one multiply and one add as in a plain loop. */
static inline void source_axpy(double *__restrict row, const double *__restrict d, double y, int n)
{
    for (int j = 0; j < n; j += 4) {
        row[j] += y * d[j];
        row[j + 1] += y * d[j + 1];
        row[j + 2] += y * d[j + 2];
        row[j + 3] += y * d[j + 3];
    }
}

/* Adds the block's counts to every pair and starts a new block. */
static inline void source_sums_end(source_sums_t *s)
{
    const int nc = s->n_cand;
    for (int f = 0; f < s->n_flagged; f++) {
        const uint64_t aa = s->pt_aa[f], bb = s->pt_bb[f], pt = aa | bb;
        if (!pt) continue;
        int32_t *half = s->n_half + (size_t)f * nc, *full = s->n_full + (size_t)f * nc;
        for (int j = 0; j < nc; j++) {
            half[j] += source_popcount(pt & s->gt_ab[j]);
            // The lacking allele twice: B for an AA point, A for a BB one.
            full[j] += source_popcount(aa & s->gt_bb[j]) + source_popcount(bb & s->gt_aa[j]);
        }
    }
    memset(s->pt_aa, 0, (size_t)s->n_flagged * sizeof(uint64_t));
    memset(s->pt_bb, 0, (size_t)s->n_flagged * sizeof(uint64_t));
    memset(s->gt_aa, 0, (size_t)nc * sizeof(uint64_t));
    memset(s->gt_ab, 0, (size_t)nc * sizeof(uint64_t));
    memset(s->gt_bb, 0, (size_t)nc * sizeof(uint64_t));
    s->n_block = 0;
}

/* One marker: gts holds the candidates' classes, cls, x and y each flagged
   sample's class and point (only GT_AA and GT_BB entries are used). */
static inline void source_sums_add(source_sums_t *s, const int8_t *gts, const int8_t *cls,
                                   const double *x, const double *y)
{
    static const double share_b[4] = {0.0, 0.0, 0.5, 1.0};  // by class: unused, AA, AB, BB
    static const double share_a[4] = {0.0, 1.0, 0.5, 0.0};
    const int nc = s->n_cand;
    const int t = s->n_block;
    const uint64_t bit = (uint64_t)1 << t;
    int n_uncalled = 0;
    // Without branches: genotypes are random from sample to sample.
    for (int j = 0; j < nc; j++) {
        const int g = gts[j] & 3;
        s->d_b[j] = share_b[g];
        s->d_a[j] = share_a[g];
        s->gt_aa[j] |= (uint64_t)(g == GT_AA) << t;
        s->gt_ab[j] |= (uint64_t)(g == GT_AB) << t;
        s->gt_bb[j] |= (uint64_t)(g == GT_BB) << t;
        s->uncalled[n_uncalled] = j;
        n_uncalled += g == GT_UNUSED;
    }
    for (int f = 0; f < s->n_flagged; f++) {
        if (cls[f] != GT_AA && cls[f] != GT_BB) continue;
        const double yf = y[f], xf = x[f];
        const double *d = cls[f] == GT_AA ? s->d_b : s->d_a;
        (cls[f] == GT_AA ? s->pt_aa : s->pt_bb)[f] |= bit;
        s->n[f]++;
        s->syy[f] += yf * yf;
        s->sxy[f] += xf * yf;
        s->sxx[f] += xf * xf;
        // The padding of d holds zeros.
        source_axpy(s->syd + (size_t)f * s->stride, d, yf, s->stride);
        const size_t base = (size_t)f * nc;
        for (int u = 0; u < n_uncalled; u++) {
            const size_t k = base + s->uncalled[u];
            s->n_miss[k]++;
            s->miss_yy[k] += yf * yf;
            s->miss_xy[k] += xf * yf;
            s->miss_xx[k] += xf * xf;
        }
    }
    if (++s->n_block == 64) source_sums_end(s);
}

/* Both fits for candidate j of flagged sample f, from the sums after
   source_sums_end. The improvement is NaN when either fit is undefined (no
   marker where j carries the lacking allele, x all 0, or both residual sums
   0); +inf when the source model fits exactly and the population one not. */
static inline void source_fit(const source_sums_t *s, int f, int j, source_fit_t *fit)
{
    const size_t k = (size_t)f * s->n_cand + j;
    const int n = s->n[f] - s->n_miss[k];
    const double syy = s->syy[f] - s->miss_yy[k];
    const double sxy = s->sxy[f] - s->miss_xy[k];
    const double sxx = s->sxx[f] - s->miss_xx[k];
    const double syd = s->syd[(size_t)f * s->stride + j];
    const double sdd = 0.25 * s->n_half[k] + (double)s->n_full[k];
    fit->n = n;
    fit->fraction = sdd > 0.0 ? syd / sdd : NAN;
    fit->improvement = NAN;
    if (!(sdd > 0.0) || !(sxx > 0.0)) return;
    // Rounding can take a residual sum a hair below 0.
    const double rss_src = fmax(syy - syd * syd / sdd, 0.0);
    const double rss_pop = fmax(syy - sxy * sxy / sxx, 0.0);
    fit->improvement = (double)n * log(rss_pop / rss_src);
}

/* The two candidates of flagged sample f with the largest improvement,
   sample self left out; ties go to the lower index. best and second are
   candidate indexes or -1 when there are not that many scored candidates.
   Returns the number of candidates scored. */
static inline int source_rank(const source_sums_t *s, int f, int self, int *best, int *second)
{
    *best = *second = -1;
    double b = 0, c = 0;
    int n_scored = 0;
    for (int j = 0; j < s->n_cand; j++) {
        if (j == self) continue;
        source_fit_t fit;
        source_fit(s, f, j, &fit);
        if (isnan(fit.improvement)) continue;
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
static inline double chisq1_tail(double t)
{
    return t > 0.0 ? erfc(sqrt(0.5 * t)) : 1.0;
}

/* 1 when the best of n_scored candidates clears the level: its tail
   probability times n_scored below SOURCE_ALPHA. */
static inline int source_significant(double improvement, int n_scored)
{
    return improvement > 0.0 && (double)n_scored * chisq1_tail(improvement) < SOURCE_ALPHA;
}

} // namespace morvane

#endif
