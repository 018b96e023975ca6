/*  estimates.h -- each sample's estimate from its sums, the slope's
    statistics (--stats), the call rate, and the estimates table.
*/

#ifndef MORVANE_ESTIMATES_H
#define MORVANE_ESTIMATES_H

#include <stdint.h>
#include <stdio.h>

#include <htslib/vcf.h>

#include "sample_sums.h"

namespace morvane {

/* Standard error, t statistic and one-sided p-value of a least-squares
   slope. */
struct slope_stats_t {
    double std_err;
    double tval;
    double pval;
};

/* Least-squares slope of one sample's points; NaN when the denominator is 0. */
double contamination_estimate(float sumx2, float sumxy, float sumx, float sumy, int n);

/* The slope b = Sxy_c / Sxx_c of n points given their double sums, with
   centred sums Sxx_c = sxx - sx^2/n and the like: std_err =
   sqrt(rss / (n - 2) / Sxx_c) with rss = max(Syy_c - b Sxy_c, 0),
   tval = b / std_err and pval = P(T >= tval) for Student's t with n - 2
   degrees of freedom. All three are NaN when n < 3 or Sxx_c is not
   positive; a perfect fit (rss 0) gives tval +-inf and pval 0 or 1, or NaN
   for a slope of 0. NaN results have their sign bit clear. */
slope_stats_t slope_stats(int n, double sx, double sy, double sxx, double sxy, double syy);

/* contamination_estimate's formula in double precision throughout, from
   the double sums of n points (--merge, whose sums come from several runs):
   (n sxy - sx sy) / (n sxx - sx^2), NaN when the denominator is 0. */
double contamination_estimate_double(int64_t n, double sx, double sy, double sxx, double sxy);

/* called / n_markers; NaN when no marker was classified. */
double call_rate(int64_t called, int64_t n_markers);

/* The estimates table's header line, with the --stats columns when stats
   is set, and one row: st NULL without --stats (callrate then unused). The
   one table format of a single pass and of --merge. Return 0, or -1 when a
   write failed. */
int write_estimates_header(FILE *fh, int stats);
int write_estimate_row(FILE *fh, const char *name, double m, int64_t nhom,
                       const slope_stats_t *st, double callrate);

/* Writes the estimates table; with calls (--stats) also each slope's
   statistics from the double sums and the call rate. Returns 0, or -1 when a
   write failed. */
int write_estimates(FILE *fh, bcf_hdr_t *hdr, const sample_sums_t *sums,
                    const call_counts_t *calls, int n_smpls);

} // namespace morvane

#endif
