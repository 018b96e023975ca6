/*  student_t.h -- the upper tail of Student's t distribution, through the
    regularised incomplete beta function.

    log_beta(a, b)
        ln B(a, b) for a, b > 0. When an argument is 10 or more, the large
        terms of ln Gamma(q) - ln Gamma(p + q) are cancelled by hand (Stirling
        series), so the result keeps its digits when one argument is large and
        the other small, as in the t tail with many degrees of freedom.

    incomplete_beta(a, b, x, y)
        I_x(a, b), the regularised incomplete beta function, for a, b > 0,
        0 <= x <= 1 and y = 1 - x. The caller passes both x and y so that
        either can be close to 0 without losing digits to a subtraction. The
        continued fraction (modified Lentz) is evaluated on the side of the
        distribution's bulk where it converges, until a step changes it by
        less than the double epsilon. With b <= 1 (the t tail has b = 1/2) the result keeps nearly every
        digit; with a and b both large, x^a y^b / B(a, b) is the exponential
        of a difference of large terms and about log10(a + b) digits are
        lost. Returns NaN when an argument lies outside the domain.

    student_t_upper(t, df)
        P(T >= t) for Student's t with df > 0 degrees of freedom: exact up to
        rounding, not a normal approximation. 0.5 at t = 0, 0 at t = +inf, 1
        at t = -inf; NaN when t is NaN or df is NaN or not positive. A tail
        below the smallest double comes out as 0 or a subnormal value.
        Relative error about 1e-14 at worst (a few units of the last place
        times the tail's own sensitivity to t).

    Plain functions of their arguments: no state, no allocation. They call
    log, log1p, exp and lgamma of the C maths library.
*/

#ifndef MORVANE_STUDENT_T_H
#define MORVANE_STUDENT_T_H

#include <float.h>
#include <math.h>

namespace morvane {

/* ln Gamma(z) - ((z - 0.5) ln z - z + 0.5 ln(2 pi)), for z >= 10: seven
   terms of the Stirling series leave an error below 1e-16 there. */
static inline double stirling_correction(double z)
{
    const double r = 1.0 / z, r2 = r * r;
    return r * (1.0 / 12 + r2 * (-1.0 / 360 + r2 * (1.0 / 1260 + r2 * (-1.0 / 1680 +
           r2 * (1.0 / 1188 + r2 * (-691.0 / 360360 + r2 * (1.0 / 156)))))));
}

static inline double log_beta(double a, double b)
{
    const double p = a < b ? a : b, q = a < b ? b : a;
    if (q < 10) return lgamma(p) + lgamma(q) - lgamma(p + q);
    const double corr = stirling_correction(q) - stirling_correction(p + q);
    if (p < 10) {
        // ln Gamma(q) - ln Gamma(p + q) = -p ln q - (p + q - 0.5) ln(1 + p/q) + p
        // + the corrections: lgamma of both would lose digits to the size of
        // each.
        return lgamma(p) + corr - p * log(q) - (p + q - 0.5) * log1p(p / q) + p;
    }
    // 0.918938533204672742 is ln(2 pi) / 2.
    return 0.918938533204672742 - 0.5 * log(q) + (p - 0.5) * log(p / (p + q)) -
           q * log1p(p / q) + stirling_correction(p) + corr;
}

/* 1 + d(2m+1), the odd partial numerator of the continued fraction below
   plus one, d(2m+1) = -(a+m)(a+b+m)x / ((a+2m)(a+2m+1)). Near the switch
   point with a large and b < 1, d(2m+1) is close to -1; written with y it is
   a sum of terms >= 0 and keeps its digits. */
static inline double incomplete_beta_odd_plus_one(double a, double b, double x, double y, int m)
{
    const double den = (a + 2.0 * m) * (a + 2.0 * m + 1.0);
    if (b > 1) return 1.0 - (a + m) * (a + b + m) * x / den;
    return (a * (2.0 * m + 1.0 - b) + m * (3.0 * m + 2.0 - b) + (a + m) * (a + b + m) * y) / den;
}

/* The continued fraction of I_x(a, b) / (x^a y^b / (a B(a, b))),
   1 / (1 + d1 / (1 + d2 / (1 + ...))), by the modified Lentz method; it
   converges fast for x < (a + 1) / (a + b + 2), in about sqrt(max(a, b))
   steps at worst. The even partial numerators are small, the odd ones can
   be close to -1: the Lentz factors after an even step are kept as their
   distance from 1 so that the odd step's 1 + d D and 1 + d / C are formed
   without cancellation. */
static inline double incomplete_beta_cf(double a, double b, double x, double y)
{
    const double tiny = 1e-300;
    double d = incomplete_beta_odd_plus_one(a, b, x, y, 0);
    if (fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double c = 1.0, h = d;
    for (int m = 1; m <= 1000000; m++) {
        const double m2 = 2.0 * m;
        // Even step: d and c stay near 1; dm1 = d - 1, cm1 = c - 1.
        double aa = m * (b - m) * x / ((a - 1.0 + m2) * (a + m2));
        double q = aa * d;
        if (fabs(1.0 + q) < tiny) q = tiny - 1.0;
        d = 1.0 / (1.0 + q);
        const double dm1 = -q * d;
        const double cm1 = aa / c;
        c = 1.0 + cm1;
        if (fabs(c) < tiny) c = tiny;
        h *= d * c;
        // Odd step: 1 + aa (1 + dm1) and 1 + aa / (1 + cm1), each with 1 + aa
        // formed exactly.
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1.0 + m2));
        const double one_plus = incomplete_beta_odd_plus_one(a, b, x, y, m);
        d = one_plus + aa * dm1;
        if (fabs(d) < tiny) d = tiny;
        d = 1.0 / d;
        c = one_plus - aa * cm1 / c;
        if (fabs(c) < tiny) c = tiny;
        const double del = d * c;
        h *= del;
        if (fabs(del - 1.0) <= DBL_EPSILON) break;
    }
    return h;
}

/* ln of x given also y = 1 - x: near 1, through y. */
static inline double log_with_complement(double x, double y)
{
    return x < 0.5 ? log(x) : log1p(-y);
}

static inline double incomplete_beta(double a, double b, double x, double y)
{
    if (!(a > 0) || !(b > 0) || !(x >= 0) || !(y >= 0) || x > 1 || y > 1) return NAN;
    if (x == 0) return 0.0;
    if (y == 0) return 1.0;
    const double front = exp(a * log_with_complement(x, y) + b * log_with_complement(y, x) -
                             log_beta(a, b));
    if (x < (a + 1.0) / (a + b + 2.0)) return front * incomplete_beta_cf(a, b, x, y) / a;
    return 1.0 - front * incomplete_beta_cf(b, a, y, x) / b;
}

static inline double student_t_upper(double t, double df)
{
    if (isnan(t) || !(df > 0)) return NAN;
    if (t == 0) return 0.5;
    if (isinf(t)) return t > 0 ? 0.0 : 1.0;
    // P(|T| >= |t|) = I_x(df/2, 1/2) with x = df / (df + t^2); x and 1 - x are
    // each formed from one ratio, so neither loses digits near 0.
    const double at = fabs(t), r = df / at / at;
    double x, y;
    if (r < 1e-280) {
        // t^2 overflows or nearly: x = df / t^2 to 1e-280, 1 - x is 1 and
        // the continued fraction 1, so I_x = x^a / (a B(a, 1/2)), with ln x
        // taken from t itself.
        const double a = 0.5 * df;
        const double tail = 0.5 * exp(a * (log(df) - 2.0 * log(at)) - log(a) - log_beta(a, 0.5));
        return t > 0 ? tail : 1.0 - tail;
    }
    if (r < 1) {
        x = r / (1.0 + r);
        y = 1.0 / (1.0 + r);
    } else {
        const double q = at * at / df;
        x = 1.0 / (1.0 + q);
        y = q / (1.0 + q);
    }
    const double two_sided = incomplete_beta(0.5 * df, 0.5, x, y);
    return t > 0 ? 0.5 * two_sided : 1.0 - 0.5 * two_sided;
}

} // namespace morvane

#endif
