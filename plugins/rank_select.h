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

/* One partition of ks_ksmall over a[low .. high] (high >= low + 2), its
   pivot at a[low], a[low + 1] <= pivot <= a[high]: the same swaps, found
   without branching on the values. ks_ksmall swaps the i-th value that is
   not below the pivot from the left with the i-th not above it from the
   right until the two scans cross; as no scan reads past a swapped
   position, the positions of both kinds can be listed from the values as
   they stand, a block at a time, and paired. A scan past the other side's
   last swap stops there, where the swapped value ends the scan in
   ks_ksmall too. Leaves ks_ksmall's ll and hh. */
static inline void ksmall_partition(float *a, int low, int high, int *ll_out, int *hh_out)
{
    enum { BLOCK = 64 };
    const float p = a[low];
    int left[BLOCK], right[BLOCK];
    int n_left = 0, i_left = 0, n_right = 0, i_right = 0;
    int left_next = low + 2, right_next = high - 1; // next positions to list
    int left_stop = high, right_stop = low + 1;     // where each scan ends at the latest
    for (;;) {
        while (i_left == n_left && left_next < left_stop) {
            const int end = left_next + BLOCK < left_stop ? left_next + BLOCK : left_stop;
            n_left = i_left = 0;
            for (int j = left_next; j < end; j++) {
                left[n_left] = j;
                n_left += !(a[j] < p);
            }
            left_next = end;
        }
        while (i_right == n_right && right_next > right_stop) {
            const int end = right_next - BLOCK > right_stop ? right_next - BLOCK : right_stop;
            n_right = i_right = 0;
            for (int j = right_next; j > end; j--) {
                right[n_right] = j;
                n_right += !(p < a[j]);
            }
            right_next = end;
        }
        int ll = i_left < n_left ? left[i_left] : left_stop;
        int hh = i_right < n_right ? right[i_right] : right_stop;
        if (ll > left_stop) ll = left_stop;
        if (hh < right_stop) hh = right_stop;
        if (hh < ll) {
            *ll_out = ll;
            *hh_out = hh;
            return;
        }
        if (hh == ll) {
            // A value equal to the pivot stops both scans; swapped with
            // itself, the next scans stop on its neighbours and cross.
            *ll_out = ll + 1;
            *hh_out = ll - 1;
            return;
        }
        const float x = a[ll];
        a[ll] = a[hh];
        a[hh] = x;
        i_left++;
        i_right++;
        left_stop = hh;
        right_stop = ll;
    }
}

/* ks_ksmall(float, s, a, k), s > 0, 0 <= k < s, with the very same moves of
   the values (so a[k - 1] too is what ks_ksmall leaves there), faster on
   ranges long enough for the blocks to pay. Returns a[k]. */
static inline float ksmall_same_moves(float *a, int s, int k)
{
    int low = 0, high = s - 1;
    while (high - low > 48) {
        const int mid = low + (high - low) / 2;
        float t;
        if (a[high] < a[mid]) t = a[mid], a[mid] = a[high], a[high] = t;
        if (a[high] < a[low]) t = a[low], a[low] = a[high], a[high] = t;
        if (a[low] < a[mid]) t = a[mid], a[mid] = a[low], a[low] = t;
        t = a[mid], a[mid] = a[low + 1], a[low + 1] = t;
        int ll, hh;
        ksmall_partition(a, low, high, &ll, &hh);
        t = a[low], a[low] = a[hh], a[hh] = t;
        if (hh <= k) low = ll;
        if (hh >= k) high = hh - 1;
    }
    // ks_ksmall on a subrange makes the moves it would make there when
    // called on the whole: its state is the range and k alone.
    if (high < low) return a[k];
    return ks_ksmall(float, (size_t)(high - low + 1), a + low, (size_t)(k - low));
}

} // namespace morvane

#endif
