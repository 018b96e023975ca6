/*  sample_sums.h -- what a pass sums for each sample, and the y of a point.

    The float sums and n give the estimate; the double sums of x, y, x*x,
    x*y and y*y over the same points give its standard error (--stats) and
    are what a sums file keeps (--sums). The call counts give the call rate.
    kernels add to them, estimates read them.

    int sample_sums_init(sample_sums_t *s, int n_smpls, int with_doubles);
        Zeroed arrays of n_smpls elements (at least one); the double sums
        only with with_doubles (else NULL). 0, or -1 without memory (what
        was allocated is freed).
    void sample_sums_free(sample_sums_t *s);
    int call_counts_init(call_counts_t *c, int n_smpls);
    void call_counts_free(call_counts_t *c);
        The same for the call counts.
*/

#ifndef MORVANE_SAMPLE_SUMS_H
#define MORVANE_SAMPLE_SUMS_H

#include <stdint.h>

namespace morvane {

/* Per-sample regression sums over the whole run, one element per sample.
   The double sums are NULL when not kept. */
struct sample_sums_t {
    float *sumx2;
    float *sumxy;
    float *sumx;
    float *sumy;
    int *n;
    double *sx;
    double *sy;
    double *sxx;
    double *sxy;
    double *syy;
};

/* The call rate's counts (--stats, --sums): n_markers markers had their
   genotypes classified; called[i] of them gave sample i an AA, AB or BB
   call. called is NULL when not kept. */
struct call_counts_t {
    int *called;
    int64_t n_markers;
};

int sample_sums_init(sample_sums_t *s, int n_smpls, int with_doubles);
void sample_sums_free(sample_sums_t *s);
int call_counts_init(call_counts_t *c, int n_smpls);
void call_counts_free(call_counts_t *c);

static inline double sqr(double x) { return x * x; }

/* y of a point: the shift of a BAF from its cluster's centre toward the
   allele the sample lacks, B for an AA call and A for a BB call. */
static inline double shift_aa(float baf, float adj_baf_aa) { return (double)(baf - adj_baf_aa); }
static inline double shift_bb(float baf, float adj_baf_bb)
{
    return 1.0 - (double)(baf - adj_baf_bb);
}

} // namespace morvane

#endif
