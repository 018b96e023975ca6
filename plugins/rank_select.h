/*  rank_select.h -- the value of one rank among floats, as ks_ksmall finds it.

    int select_rank_in_place(float *a, int s, int k, float *value);

    Finds the value of rank k (counted from 0) among the s values a[0 .. s-1]
    faster than htslib's ks_ksmall does on genotyping-array BAF: its
    partition does not branch on the data, where ks_ksmall mispredicts about
    every other comparison on such values.

    Arguments: a holds s > 0 values, none of them NaN; 0 <= k < s.

    Result: 0 with *value bit for bit what ks_ksmall(float, s, a, k) returns
    for the values as they stood; -1 when the selection cannot vouch for
    those bits: both +0.0 and -0.0 are among the values and the value found
    is a zero (they compare equal, so the rank alone does not say which of
    the two ks_ksmall returns), or the values defeat its pivots (a level
    budget bounds adversarial inputs). Then only ks_ksmall on the values in
    their first order gives the bits.

    Ownership: the values are moved within a, never changed (a caller that
    falls back gathers them again). Nothing is allocated; no state is kept.

    The values left at other ranks are not those ks_ksmall leaves, so this
    serves a median only where one rank decides it (an odd count).

    Including this header instantiates htslib's ks_ksmall for float as
    static functions (KSORT_INIT_STATIC_GENERIC(float)), which the small
    ranges at the end of the selection use: include it instead of
    instantiating ksort for float again.
*/

#ifndef MORVANE_RANK_SELECT_H
#define MORVANE_RANK_SELECT_H

#include <stdint.h>
#include <string.h>

#include <htslib/ksort.h>

// Only ks_ksmall is used; static keeps the other sorts (and their calls into
// htslib) out of the shared object.
KSORT_INIT_STATIC_GENERIC(float)

namespace morvane {

/* Index of the median of a[i], a[j], a[l]. */
static inline int median_of_three(const float *a, int i, int j, int l)
{
    if (a[i] < a[j]) return a[j] < a[l] ? j : (a[i] < a[l] ? l : i);
    return a[i] < a[l] ? i : (a[j] < a[l] ? l : j);
}

/* 1 when both +0.0 and -0.0 are among the s values. */
static inline int has_both_zeros(const float *vals, int s)
{
    int pos = 0, neg = 0;
    for (int i = 0; i < s; i++) {
        uint32_t bits;
        memcpy(&bits, &vals[i], sizeof(bits));
        pos |= bits == 0u;
        neg |= bits == 0x80000000u;
    }
    return pos & neg;
}

static inline int select_rank_in_place(float *a, int s, int k, float *value)
{
    int budget = 8;
    for (int t = s; t > 1; t >>= 1) budget += 2;
    int lo = 0, hi = s;
    float v;
    while (hi - lo > 24) {
        if (--budget < 0) return -1;
        const int n = hi - lo, mid = lo + n / 2;
        int pi;
        if (n > 128) {
            const int d = n / 8;
            pi = median_of_three(a, median_of_three(a, lo, lo + d, lo + 2 * d),
                                 median_of_three(a, mid - d, mid, mid + d),
                                 median_of_three(a, hi - 1 - 2 * d, hi - 1 - d, hi - 1));
        } else {
            pi = median_of_three(a, lo, mid, hi - 1);
        }
        const float p = a[pi];
        a[pi] = a[lo];
        a[lo] = p;
        // [lo + 1, j) < p <= [j, i)
        int j = lo + 1;
        for (int i = lo + 1; i < hi; i++) {
            const float x = a[i];
            a[i] = a[j];
            a[j] = x;
            j += x < p;
        }
        const int r = j - 1;
        a[lo] = a[r];
        a[r] = p;
        if (k < r) {
            hi = r;
        } else if (k == r) {
            v = p;
            goto done;
        } else if (r > lo) {
            lo = j;
        } else {
            // p is the least value left: split off its copies, which can
            // be most of the range (BAF is written with few decimals).
            int e = j;
            for (int i = j; i < hi; i++) {
                const float x = a[i];
                a[i] = a[e];
                a[e] = x;
                e += !(p < x);
            }
            if (k < e) {
                v = p;
                goto done;
            }
            lo = e;
        }
    }
    v = ks_ksmall(float, (size_t)(hi - lo), a + lo, (size_t)(k - lo));
done:
    // Equal values other than the two zeros have the same bits. The values
    // were only moved, so they still tell whether both zeros are there.
    if (v == 0.0f && has_both_zeros(a, s)) return -1;
    *value = v;
    return 0;
}

} // namespace morvane

#endif
