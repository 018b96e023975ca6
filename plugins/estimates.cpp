/*  estimates.cpp -- the estimate, its statistics and the table
    (estimates.h).
*/

#include "estimates.h"

#include "student_t.h"

#include <inttypes.h>
#include <math.h>

namespace morvane {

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

double contamination_estimate_double(int64_t n, double sx, double sy, double sxx, double sxy)
{
    double denom = (double)n * sxx - sqr(sx);
    if (denom == 0.0) return NAN;
    double num = (double)n * sxy - sx * sy;
    return plain_nan(num / denom);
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

double call_rate(int64_t called, int64_t n_markers)
{
    return n_markers > 0 ? (double)called / (double)n_markers : NAN;
}

int write_estimates_header(FILE *fh, int stats)
{
    static const char header[] = "sample_id\tmorvane\tNhom\n";
    static const char stats_header[] = "sample_id\tmorvane\tNhom\tstderr\ttval\tpval\tcallrate\n";
    return fputs(stats ? stats_header : header, fh) < 0 ? -1 : 0;
}

int write_estimate_row(FILE *fh, const char *name, double m, int64_t nhom,
                       const slope_stats_t *st, double callrate)
{
    const int ret = st ? fprintf(fh, "%s\t%.4f\t%" PRId64 "\t%.3g\t%.3f\t%.3g\t%.4f\n", name, m,
                                 nhom, st->std_err, st->tval, st->pval, callrate)
                       : fprintf(fh, "%s\t%.4f\t%" PRId64 "\n", name, m, nhom);
    return ret < 0 ? -1 : 0;
}

int write_estimates(FILE *fh, bcf_hdr_t *hdr, const sample_sums_t *sums,
                    const call_counts_t *calls, int n_smpls)
{
    if (write_estimates_header(fh, calls != NULL) < 0) return -1;
    for (int i = 0; i < n_smpls; i++) {
        double m = contamination_estimate(sums->sumx2[i], sums->sumxy[i], sums->sumx[i],
                                          sums->sumy[i], sums->n[i]);
        if (!calls) {
            if (write_estimate_row(fh, hdr->samples[i], m, sums->n[i], NULL, 0) < 0) return -1;
            continue;
        }
        slope_stats_t st = slope_stats(sums->n[i], sums->sx[i], sums->sy[i], sums->sxx[i],
                                       sums->sxy[i], sums->syy[i]);
        if (write_estimate_row(fh, hdr->samples[i], m, sums->n[i], &st,
                               call_rate(calls->called[i], calls->n_markers)) < 0)
            return -1;
    }
    return 0;
}

} // namespace morvane
