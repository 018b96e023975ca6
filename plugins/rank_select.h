/*  rank_select.h -- the value of one rank among floats, as ks_ksmall finds it.

    int select_rank_base(float *a, int s, int k, float *value);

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

    int select_rank_avx2(float *a, int s, int k, float *value);
        The same result with AVX2, which the processor must have; it keeps
        only the values it still needs, so a is left in no given order and
        not always with all its values.

    float ksmall_same_moves_base(float *a, int s, int k);
    float ksmall_same_moves_avx2(float *a, int s, int k);
        ks_ksmall(float, s, a, k) with the very same moves of the values,
        for the even count, whose median also reads the value ks_ksmall
        leaves below rank k; the second lists with AVX2, which the
        processor must have.

    select_rank_on(isa, ...), ksmall_same_moves_on(isa, ...): the AVX2
    variant where isa (isa.h) has it, else the baseline one. Every variant
    is named as the kernels' are (kernels.h).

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

#include "isa.h"
#include "lane_packs.h"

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

/* Levels a selection of s values may take before it declines. */
static inline int selection_budget(int s)
{
    int budget = 8;
    for (int t = s; t > 1; t >>= 1) budget += 2;
    return budget;
}

/* The pivot of a[lo .. hi-1]: a median of three, of nine on long ranges. */
static inline int pick_pivot(const float *a, int lo, int hi)
{
    const int n = hi - lo, mid = lo + n / 2;
    if (n <= 128) return median_of_three(a, lo, mid, hi - 1);
    const int d = n / 8;
    return median_of_three(a, median_of_three(a, lo, lo + d, lo + 2 * d),
                           median_of_three(a, mid - d, mid, mid + d),
                           median_of_three(a, hi - 1 - 2 * d, hi - 1 - d, hi - 1));
}

/* The result of a selection that found v among the s values of a. Equal
   values other than the two zeros have the same bits; the values were only
   moved, so they still tell whether both zeros are there. */
static inline int vouch_for(const float *a, int s, float v, float *value)
{
    if (v == 0.0f && has_both_zeros(a, s)) return -1;
    *value = v;
    return 0;
}

static inline int select_rank_base(float *a, int s, int k, float *value)
{
    int budget = selection_budget(s);
    int lo = 0, hi = s;
    while (hi - lo > 24) {
        if (--budget < 0) return -1;
        const int pi = pick_pivot(a, lo, hi);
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
            return vouch_for(a, s, p, value);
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
            if (k < e) return vouch_for(a, s, p, value);
            lo = e;
        }
    }
    return vouch_for(a, s, ks_ksmall(float, (size_t)(hi - lo), a + lo, (size_t)(k - lo)), value);
}

#ifdef MORVANE_AVX2_CODE
/* The number of values of a[0 .. n-1] below p and not above p; with zeros,
   also whether both +0.0 and -0.0 are among them. Eight a step. */
template <bool zeros>
MORVANE_AVX2_CODE static inline void count_around(const float *a, int n, float p, int *below,
                                                  int *not_above, int *both_zeros)
{
    const __m256 pv = _mm256_set1_ps(p);
    const __m256i neg_zero = _mm256_set1_epi32((int)0x80000000u);
    __m256i lt = _mm256_setzero_si256(), le = lt, pos0 = lt, neg0 = lt;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(a + i);
        // A true compare is -1 in its lane.
        lt = _mm256_sub_epi32(lt, _mm256_castps_si256(_mm256_cmp_ps(v, pv, _CMP_LT_OQ)));
        le = _mm256_sub_epi32(le, _mm256_castps_si256(_mm256_cmp_ps(v, pv, _CMP_LE_OQ)));
        if constexpr (zeros) {
            const __m256i bits = _mm256_castps_si256(v);
            pos0 = _mm256_or_si256(pos0, _mm256_cmpeq_epi32(bits, _mm256_setzero_si256()));
            neg0 = _mm256_or_si256(neg0, _mm256_cmpeq_epi32(bits, neg_zero));
        }
    }
    int lanes_lt[8], lanes_le[8];
    _mm256_storeu_si256((__m256i *)lanes_lt, lt);
    _mm256_storeu_si256((__m256i *)lanes_le, le);
    int n_lt = 0, n_le = 0;
    for (int j = 0; j < 8; j++) n_lt += lanes_lt[j], n_le += lanes_le[j];
    int pos = !_mm256_testz_si256(pos0, pos0), neg = !_mm256_testz_si256(neg0, neg0);
    for (; i < n; i++) {
        n_lt += a[i] < p;
        n_le += !(p < a[i]);
        if constexpr (zeros) {
            uint32_t bits;
            memcpy(&bits, &a[i], sizeof(bits));
            pos |= bits == 0u;
            neg |= bits == 0x80000000u;
        }
    }
    *below = n_lt;
    *not_above = n_le;
    if constexpr (zeros) *both_zeros = pos & neg;
}

/* Moves the values of a[0 .. n-1] below p (above: above p) to the front,
   in their order, and returns how many there are; the values after them
   are left as they fall. Eight a step: a store reaches no further than the
   values already read. */
template <bool above>
MORVANE_AVX2_CODE static inline int keep_values(float *a, int n, float p)
{
    const __m256 pv = _mm256_set1_ps(p);
    int kept = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(a + i);
        const int mask =
            _mm256_movemask_ps(_mm256_cmp_ps(v, pv, above ? _CMP_GT_OQ : _CMP_LT_OQ));
        _mm256_storeu_ps(a + kept, _mm256_permutevar8x32_ps(v, packed_lanes(mask)));
        kept += lane_count(mask);
    }
    for (; i < n; i++) {
        const float x = a[i];
        a[kept] = x;
        kept += above ? p < x : x < p;
    }
    return kept;
}

/* select_rank_base with AVX2, which the processor must have: the same
   result, by three-way splits eight values a step. Each level counts the
   values below and not above the pivot, then keeps only the side that
   holds rank k, so the values of a are not only moved: a caller that falls
   back must gather them again. */
MORVANE_AVX2_CODE static int select_rank_avx2(float *a, int s, int k, float *value)
{
    int budget = selection_budget(s);
    int n = s, both_zeros = -1; // -1: not counted yet, the values all still there
    float v;
    while (n > 24) {
        if (--budget < 0) return -1;
        const float p = a[pick_pivot(a, 0, n)];
        int below, not_above;
        if (both_zeros < 0)
            count_around<true>(a, n, p, &below, &not_above, &both_zeros);
        else
            count_around<false>(a, n, p, &below, &not_above, NULL);
        if (k < below) {
            n = keep_values<false>(a, n, p);
        } else if (k < not_above) {
            v = p;
            goto found;
        } else {
            n = keep_values<true>(a, n, p);
            k -= not_above;
        }
    }
    if (both_zeros < 0) both_zeros = has_both_zeros(a, n);
    v = ks_ksmall(float, (size_t)n, a, (size_t)k);
found:
    // Equal values other than the two zeros have the same bits.
    if (v == 0.0f && both_zeros) return -1;
    *value = v;
    return 0;
}
#endif

/* select_rank_avx2 where isa has AVX2, else select_rank_base. */
static inline int select_rank_on(isa_t isa, float *a, int s, int k, float *value)
{
#ifdef MORVANE_AVX2_CODE
    if (isa >= ISA_AVX2) return select_rank_avx2(a, s, k, value);
#endif
    (void)isa;
    return select_rank_base(a, s, k, value);
}

/* The positions j from .. end-1 with !(a[j] < p), rising, to out; returns
   their number. */
static inline int list_not_below_base(const float *a, int from, int end, float p, int *out)
{
    int n = 0;
    for (int j = from; j < end; j++) {
        out[n] = j;
        n += !(a[j] < p);
    }
    return n;
}

/* The positions j from down to end+1 with !(p < a[j]), falling, to out;
   returns their number. */
static inline int list_not_above_base(const float *a, int from, int end, float p, int *out)
{
    int n = 0;
    for (int j = from; j > end; j--) {
        out[n] = j;
        n += !(p < a[j]);
    }
    return n;
}

#ifdef MORVANE_AVX2_CODE
/* list_not_below_base eight values a step; out has room for 8 past the last
   position listed. The same positions (the compares keep NaN's sense). */
MORVANE_AVX2_CODE static int list_not_below_avx2(const float *a, int from, int end, float p,
                                                 int *out)
{
    const __m256 pv = _mm256_set1_ps(p);
    const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int n = 0, j = from;
    for (; j + 8 <= end; j += 8) {
        const int mask =
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(a + j), pv, _CMP_NLT_UQ));
        const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(j), step);
        _mm256_storeu_si256((__m256i *)(out + n),
                            _mm256_permutevar8x32_epi32(at, packed_lanes(mask)));
        n += lane_count(mask);
    }
    return n + list_not_below_base(a, j, end, p, out + n);
}

/* list_not_above_base eight values a step, lane i holding position j - i. */
MORVANE_AVX2_CODE static int list_not_above_avx2(const float *a, int from, int end, float p,
                                                 int *out)
{
    const __m256 pv = _mm256_set1_ps(p);
    const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    int n = 0, j = from;
    for (; j - 8 >= end; j -= 8) {
        const __m256 v = _mm256_permutevar8x32_ps(_mm256_loadu_ps(a + j - 7), reverse);
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(v, pv, _CMP_NGT_UQ));
        const __m256i at = _mm256_sub_epi32(_mm256_set1_epi32(j), step);
        _mm256_storeu_si256((__m256i *)(out + n),
                            _mm256_permutevar8x32_epi32(at, packed_lanes(mask)));
        n += lane_count(mask);
    }
    return n + list_not_above_base(a, j, end, p, out + n);
}
#endif

/* The listings on AVX2 (wide) or on the baseline. */
template <bool wide>
static inline int list_not_below_with(const float *a, int from, int end, float p, int *out)
{
#ifdef MORVANE_AVX2_CODE
    if constexpr (wide) return list_not_below_avx2(a, from, end, p, out);
#endif
    return list_not_below_base(a, from, end, p, out);
}

template <bool wide>
static inline int list_not_above_with(const float *a, int from, int end, float p, int *out)
{
#ifdef MORVANE_AVX2_CODE
    if constexpr (wide) return list_not_above_avx2(a, from, end, p, out);
#endif
    return list_not_above_base(a, from, end, p, out);
}

/* One partition of ks_ksmall over a[low .. high] (high >= low + 2), its
   pivot at a[low], a[low + 1] <= pivot <= a[high]: the same swaps, found
   without branching on the values. ks_ksmall swaps the i-th value that is
   not below the pivot from the left with the i-th not above it from the
   right until the two scans cross; as no scan reads past a swapped
   position, the positions of both kinds can be listed from the values as
   they stand, a block at a time, and paired. A scan past the other side's
   last swap stops there, where the swapped value ends the scan in
   ks_ksmall too. Leaves ks_ksmall's ll and hh. wide: list with AVX2. */
template <bool wide>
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
            i_left = 0;
            n_left = list_not_below_with<wide>(a, left_next, end, p, left);
            left_next = end;
        }
        while (i_right == n_right && right_next > right_stop) {
            const int end = right_next - BLOCK > right_stop ? right_next - BLOCK : right_stop;
            i_right = 0;
            n_right = list_not_above_with<wide>(a, right_next, end, p, right);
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
   ranges long enough for the blocks to pay. Returns a[k]. wide: the
   partitions list with AVX2, which the processor must have. */
template <bool wide>
static inline float ksmall_same_moves_body(float *a, int s, int k)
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
        ksmall_partition<wide>(a, low, high, &ll, &hh);
        t = a[low], a[low] = a[hh], a[hh] = t;
        if (hh <= k) low = ll;
        if (hh >= k) high = hh - 1;
    }
    // ks_ksmall on a subrange makes the moves it would make there when
    // called on the whole: its state is the range and k alone.
    if (high < low) return a[k];
    return ks_ksmall(float, (size_t)(high - low + 1), a + low, (size_t)(k - low));
}

static inline float ksmall_same_moves_base(float *a, int s, int k)
{
    return ksmall_same_moves_body<false>(a, s, k);
}

/* The partitions list with AVX2, which the processor must have. */
static inline float ksmall_same_moves_avx2(float *a, int s, int k)
{
    return ksmall_same_moves_body<true>(a, s, k);
}

/* ksmall_same_moves_avx2 where isa has AVX2, else ksmall_same_moves_base. */
static inline float ksmall_same_moves_on(isa_t isa, float *a, int s, int k)
{
    return isa >= ISA_AVX2 ? ksmall_same_moves_avx2(a, s, k) : ksmall_same_moves_base(a, s, k);
}

} // namespace morvane

#endif
