/*  kernels.cpp -- every variant of the loops over a record's samples
    (kernels.h): the GT allele count, the cluster gathering and the adding
    of points, each kernel's baseline first, then its AVX2 and AVX-512
    variants, then the dispatch on the run's instruction set.
*/

#include "kernels.h"
#include "lane_packs.h"

#include <float.h>
#include <math.h>

namespace morvane {

isa_t best_isa()
{
#ifdef MORVANE_AVX2_CODE
    // The flags are set only when the system also saves the registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return ISA_AVX512;
    if (__builtin_cpu_supports("avx2")) return ISA_AVX2;
#endif
    return ISA_BASELINE;
}

/* ---------------------------------------------------------------------------
   GT allele counts
   ------------------------------------------------------------------------ */

/* Counts of alleles 0 and 1 in a diploid GT field of a biallelic record,
   as bcf_calc_ac counts them (a vector end ends a sample's values, a
   missing allele is skipped), in one pass that does not branch on the
   genotypes. -1 when bcf_calc_ac would refuse a value: an allele other
   than 0 and 1 that is not missing. */
template <typename T>
MORVANE_LOOP_BODY int count_gt_body(const uint8_t *p, int n_sample, T vector_end, int *ac0,
                                    int *ac1)
{
    // Two values a sample, back to back (a diploid field's size): a stride
    // the compiler can see lets it vectorise the loop.
    int c0 = 0, c1 = 0, bad = 0;
    for (int i = 0; i < n_sample; i++) {
        const uint8_t *q = p + 2 * sizeof(T) * (size_t)i;
        const int v0 = load_unaligned<T>(q), v1 = load_unaligned<T>(q + sizeof(T));
        const int live0 = v0 != vector_end, live1 = live0 & (v1 != vector_end);
        const int a0 = v0 >> 1, a1 = v1 >> 1;
        c0 += (live0 & (a0 == 1)) + (live1 & (a1 == 1));
        c1 += (live0 & (a0 == 2)) + (live1 & (a1 == 2));
        bad |= (live0 & ((a0 < 0) | (a0 > 2))) | (live1 & ((a1 < 0) | (a1 > 2)));
    }
    *ac0 = c0;
    *ac1 = c1;
    return bad ? -1 : 0;
}

template <typename T>
static int count_gt_base(const uint8_t *p, int n_sample, T vector_end, int *ac0, int *ac1)
{
    return count_gt_body<T>(p, n_sample, vector_end, ac0, ac1);
}

#ifdef MORVANE_AVX2_CODE
template <typename T>
MORVANE_AVX2_CODE static int count_gt_avx2(const uint8_t *p, int n_sample, T vector_end,
                                                     int *ac0, int *ac1)
{
    return count_gt_body<T>(p, n_sample, vector_end, ac0, ac1);
}
#endif

template <typename T>
static int count_gt_of_width(isa_t isa, const uint8_t *p, int n_sample, T vector_end,
                                 int *ac0, int *ac1)
{
#ifdef MORVANE_AVX2_CODE
    if (isa >= ISA_AVX2) return count_gt_avx2<T>(p, n_sample, vector_end, ac0, ac1);
#endif
    (void)isa;
    return count_gt_base<T>(p, n_sample, vector_end, ac0, ac1);
}

int count_gt_on(isa_t isa, const bcf_fmt_t *gt, int n_sample, int *ac0, int *ac1)
{
    if (gt->n != 2) return -1;
    switch (gt->type) {
    case BCF_BT_INT8:
        return count_gt_of_width<int8_t>(isa, gt->p, n_sample, bcf_int8_vector_end, ac0, ac1);
    case BCF_BT_INT16:
        return count_gt_of_width<int16_t>(isa, gt->p, n_sample, bcf_int16_vector_end, ac0, ac1);
    case BCF_BT_INT32:
        return count_gt_of_width<int32_t>(isa, gt->p, n_sample, bcf_int32_vector_end, ac0, ac1);
    default: return -1;
    }
}

/* ---------------------------------------------------------------------------
   Cluster gathering
   ------------------------------------------------------------------------ */

/* gather_clusters over the samples from .. n_smpls-1, the lists already
   holding aa and bb values. */
MORVANE_LOOP_BODY int gather_clusters_from(const void *baf, const int8_t *gts, int from,
                                           int n_smpls, int n_aa, float *vals, int aa, int bb,
                                           int *s_aa, int *s_bb)
{
    // Every value is stored in both lists and kept only by advancing a
    // count, so the pass does not branch on genotypes, which are random from
    // sample to sample. The slot past each list takes the values not kept.
    float *const bb_vals = vals + n_aa + 1;
    for (int i = from; i < n_smpls; i++) {
        const float b = baf_value(baf, i);
        const int finite = isfinite(b);
        vals[aa] = b;
        bb_vals[bb] = b;
        aa += (gts[i] == GT_AA) & finite;
        bb += (gts[i] == GT_BB) & finite;
    }
    *s_aa = aa;
    *s_bb = bb;
    return aa + bb;
}

static int gather_clusters_base(const void *baf, const int8_t *gts, int n_smpls, int n_aa,
                                float *vals, int *s_aa, int *s_bb)
{
    return gather_clusters_from(baf, gts, 0, n_smpls, n_aa, vals, 0, 0, s_aa, s_bb);
}

#ifdef MORVANE_AVX2_CODE
/* Appends the lanes of v set in mask to list at *n: all 8 lanes are
   stored, the kept ones first, so 8 slots must be free from *n. */
MORVANE_AVX2_CODE static inline void append_lanes(float *list, int *n, __m256 v, int mask)
{
    _mm256_storeu_ps(list + *n, _mm256_permutevar8x32_ps(v, packed_lanes(mask)));
    *n += lane_count(mask);
}

/* gather_clusters eight samples a step, each list's kept values packed to
   its front by a permutation: while each list has 8 slots free (its own
   values and the slot past it, so the other list is never written over);
   the samples after that go one at a time. The same values in the same
   order as the scalar pass. */
MORVANE_AVX2_CODE static int gather_clusters_avx2(const void *baf, const int8_t *gts, int n_smpls,
                                                  int n_aa, float *vals, int *s_aa, int *s_bb)
{
    float *const bb_vals = vals + n_aa + 1;
    const int aa_room = n_aa + 1, bb_room = n_smpls + 2 - aa_room;
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 flt_max = _mm256_set1_ps(FLT_MAX);
    const __m256i class_aa = _mm256_set1_epi32(GT_AA), class_bb = _mm256_set1_epi32(GT_BB);
    const uint8_t *bytes = (const uint8_t *)baf;
    int aa = 0, bb = 0, i = 0;
    for (; i + 8 <= n_smpls && aa + 8 <= aa_room && bb + 8 <= bb_room; i += 8) {
        const __m256 b = _mm256_loadu_ps((const float *)(bytes + (size_t)i * sizeof(float)));
        const __m256 finite = _mm256_cmp_ps(_mm256_and_ps(b, abs_mask), flt_max, _CMP_LE_OQ);
        const __m256i cls = _mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i *)(gts + i)));
        const __m256 is_aa = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(cls, class_aa)), finite);
        const __m256 is_bb = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(cls, class_bb)), finite);
        append_lanes(vals, &aa, b, _mm256_movemask_ps(is_aa));
        append_lanes(bb_vals, &bb, b, _mm256_movemask_ps(is_bb));
    }
    return gather_clusters_from(baf, gts, i, n_smpls, n_aa, vals, aa, bb, s_aa, s_bb);
}
#endif

int gather_clusters_on(isa_t isa, const void *baf, const int8_t *gts, int n_smpls, int n_aa,
                       float *vals, int *s_aa, int *s_bb)
{
#ifdef MORVANE_AVX2_CODE
    if (isa >= ISA_AVX2) return gather_clusters_avx2(baf, gts, n_smpls, n_aa, vals, s_aa, s_bb);
#endif
    (void)isa;
    return gather_clusters_base(baf, gts, n_smpls, n_aa, vals, s_aa, s_bb);
}

/* ---------------------------------------------------------------------------
   Adding points
   ------------------------------------------------------------------------ */

static inline int64_t bits_of(double v)
{
    int64_t u;
    memcpy(&u, &v, sizeof(u));
    return u;
}

static inline double double_of(int64_t u)
{
    double v;
    memcpy(&v, &u, sizeof(v));
    return v;
}

/* add_points over plain arrays, the double sums only with_stats: the
   compiler vectorises the loop only when the arrays come in as restrict
   arguments. */
template <bool with_stats>
MORVANE_LOOP_BODY void add_points_to(const void *baf, const int8_t *gts, int lo, int hi, double af,
                          float adj_baf_aa, float adj_baf_bb, float *__restrict sumx2,
                          float *__restrict sumxy, float *__restrict sumx, float *__restrict sumy,
                          int *__restrict n, double *__restrict sx, double *__restrict sy,
                          double *__restrict sxx, double *__restrict sxy, double *__restrict syy)
{
    // One pass over the samples without a branch on their genotypes: every
    // term is picked by a mask on its bits, and a sample without a point adds
    // -0.0 to each sum, which leaves any sum exactly as it is (-0.0
    // included), and 0 to its count.
    const int64_t neg_zero = bits_of(-0.0);
    const double x_aa = af, x_bb = 1.0 - af;
    for (int i = lo; i < hi; i++) {
        const float b = baf_value(baf, i);
        const int finite = fabsf(b) <= FLT_MAX;
        const int aa = (gts[i] == GT_AA) & finite, bb = (gts[i] == GT_BB) & finite;
        const int64_t mask_aa = -(int64_t)aa, mask_bb = -(int64_t)bb, mask = mask_aa | mask_bb;
        const double y_aa = shift_aa(b, adj_baf_aa), y_bb = shift_bb(b, adj_baf_bb);
        const double x = double_of((bits_of(x_aa) & mask_aa) | (bits_of(x_bb) & mask_bb));
        const double y = double_of((bits_of(y_aa) & mask_aa) | (bits_of(y_bb) & mask_bb));
        auto term = [mask, neg_zero](double v) {
            return double_of((bits_of(v) & mask) | (neg_zero & ~mask));
        };
        sumx2[i] += term(sqr(x));
        sumxy[i] += term(x * y);
        sumx[i] += term(x);
        sumy[i] += term(y);
        n[i] += aa | bb;
        if constexpr (with_stats) {
            sx[i] += term(x);
            sy[i] += term(y);
            sxx[i] += term(x * x);
            sxy[i] += term(x * y);
            syy[i] += term(y * y);
        }
    }
}

/* add_points on one instruction set. The double sums cost a run without
   --stats one test per marker. */
MORVANE_LOOP_BODY void add_points_body(const void *baf, const int8_t *gts, int lo, int hi,
                                       double af, float adj_baf_aa, float adj_baf_bb,
                                       const sample_sums_t *s)
{
    if (s->sxx)
        add_points_to<true>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s->sumx2, s->sumxy,
                            s->sumx, s->sumy, s->n, s->sx, s->sy, s->sxx, s->sxy, s->syy);
    else
        add_points_to<false>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s->sumx2, s->sumxy,
                             s->sumx, s->sumy, s->n, NULL, NULL, NULL, NULL, NULL);
}

static void add_points_base(const void *baf, const int8_t *gts, int lo, int hi, double af,
                            float adj_baf_aa, float adj_baf_bb, const sample_sums_t *s)
{
    add_points_body(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s);
}

#ifdef MORVANE_AVX2_CODE
/* Four float sums of four samples: each widened, the term added in double,
   the sum rounded back, as the scalar float += double does. */
MORVANE_AVX2_CODE static inline void add_to_floats(float *sum, __m256d term)
{
    const __m256d wide = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(sum)), term);
    _mm_storeu_ps(sum, _mm256_cvtpd_ps(wide));
}

/* v where the sample has a point, else -0.0, which adds nothing. */
MORVANE_AVX2_CODE static inline __m256d point_term(__m256d point, __m256d v)
{
    return _mm256_blendv_pd(_mm256_set1_pd(-0.0), v, point);
}

MORVANE_AVX2_CODE static inline void add_to_doubles(double *sum, __m256d term)
{
    _mm256_storeu_pd(sum, _mm256_add_pd(_mm256_loadu_pd(sum), term));
}

/* add_points_to four samples a step, by hand: the compiler widens the loop
   to 32 samples (one vector of classes) and runs out of registers. The same
   operations on each sample as add_points_to; the samples left over go
   through it. */
template <bool with_stats>
MORVANE_AVX2_CODE static void add_points_avx2_to(const void *baf, const int8_t *gts, int lo, int hi,
                                                 double af, float adj_baf_aa, float adj_baf_bb,
                                                 const sample_sums_t *s)
{
    const __m256d x_aa = _mm256_set1_pd(af),
                  x_bb = _mm256_set1_pd(1.0 - af), one = _mm256_set1_pd(1.0);
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 flt_max = _mm_set1_ps(FLT_MAX), adj_aa = _mm_set1_ps(adj_baf_aa),
                 adj_bb = _mm_set1_ps(adj_baf_bb);
    const __m128i class_aa = _mm_set1_epi32(GT_AA), class_bb = _mm_set1_epi32(GT_BB);
    const uint8_t *bytes = (const uint8_t *)baf;
    int i = lo;
    for (; i + 4 <= hi; i += 4) {
        const __m128 b = _mm_loadu_ps((const float *)(bytes + (size_t)i * sizeof(float)));
        const __m128i finite = _mm_castps_si128(_mm_cmple_ps(_mm_and_ps(b, abs_mask), flt_max));
        const __m128i cls = _mm_cvtepi8_epi32(_mm_cvtsi32_si128(load_unaligned<int32_t>(gts + i)));
        const __m128i aa4 = _mm_and_si128(_mm_cmpeq_epi32(cls, class_aa), finite);
        const __m128i bb4 = _mm_and_si128(_mm_cmpeq_epi32(cls, class_bb), finite);
        const __m256d aa = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(aa4));
        const __m256d bb = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(bb4));
        const __m256d point = _mm256_or_pd(aa, bb);
        const __m256d y_aa = _mm256_cvtps_pd(_mm_sub_ps(b, adj_aa));
        const __m256d y_bb = _mm256_sub_pd(one, _mm256_cvtps_pd(_mm_sub_ps(b, adj_bb)));
        const __m256d x = _mm256_or_pd(_mm256_and_pd(x_aa, aa), _mm256_and_pd(x_bb, bb));
        const __m256d y = _mm256_or_pd(_mm256_and_pd(y_aa, aa), _mm256_and_pd(y_bb, bb));
        const __m256d xy = _mm256_mul_pd(x, y);
        add_to_floats(s->sumx2 + i, point_term(point, _mm256_mul_pd(x, x)));
        add_to_floats(s->sumxy + i, point_term(point, xy));
        add_to_floats(s->sumx + i, point_term(point, x));
        add_to_floats(s->sumy + i, point_term(point, y));
        __m128i *n = (__m128i *)(s->n + i);
        _mm_storeu_si128(n, _mm_sub_epi32(_mm_loadu_si128(n), _mm_or_si128(aa4, bb4)));
        if constexpr (with_stats) {
            add_to_doubles(s->sx + i, point_term(point, x));
            add_to_doubles(s->sy + i, point_term(point, y));
            add_to_doubles(s->sxx + i, point_term(point, _mm256_mul_pd(x, x)));
            add_to_doubles(s->sxy + i, point_term(point, xy));
            add_to_doubles(s->syy + i, point_term(point, _mm256_mul_pd(y, y)));
        }
    }
    if (i < hi) add_points_base(baf, gts, i, hi, af, adj_baf_aa, adj_baf_bb, s);
}

MORVANE_AVX2_CODE static void add_points_avx2(const void *baf, const int8_t *gts, int lo, int hi,
                                              double af, float adj_baf_aa, float adj_baf_bb,
                                              const sample_sums_t *s)
{
    if (s->sxx)
        add_points_avx2_to<true>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s);
    else
        add_points_avx2_to<false>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s);
}
#endif

#ifdef MORVANE_AVX512_CODE
// GCC 12 takes the conversions' deliberately undefined pass-through
// operand for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
/* v where the sample has a point, else -0.0, which adds nothing. */
MORVANE_AVX512_CODE static inline __m512d point_term(__mmask8 point, __m512d v)
{
    return _mm512_mask_blend_pd(point, _mm512_set1_pd(-0.0), v);
}

MORVANE_AVX512_CODE static inline void add_to_floats(float *sum, __m512d term)
{
    const __m512d wide = _mm512_add_pd(_mm512_cvtps_pd(_mm256_loadu_ps(sum)), term);
    _mm256_storeu_ps(sum, _mm512_cvtpd_ps(wide));
}

MORVANE_AVX512_CODE static inline void add_to_doubles(double *sum, __m512d term)
{
    _mm512_storeu_pd(sum, _mm512_add_pd(_mm512_loadu_pd(sum), term));
}

/* add_points_avx2_to eight samples a step in double, each sum widened from
   and rounded back to float as there. */
template <bool with_stats>
MORVANE_AVX512_CODE static void add_points_avx512_to(const void *baf, const int8_t *gts, int lo,
                                                     int hi, double af, float adj_baf_aa,
                                                     float adj_baf_bb, const sample_sums_t *s)
{
    const __m512d x_aa = _mm512_set1_pd(af), x_bb = _mm512_set1_pd(1.0 - af),
                  one = _mm512_set1_pd(1.0);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 flt_max = _mm256_set1_ps(FLT_MAX), adj_aa = _mm256_set1_ps(adj_baf_aa),
                 adj_bb = _mm256_set1_ps(adj_baf_bb);
    const __m256i class_aa = _mm256_set1_epi32(GT_AA), class_bb = _mm256_set1_epi32(GT_BB);
    const uint8_t *bytes = (const uint8_t *)baf;
    int i = lo;
    for (; i + 8 <= hi; i += 8) {
        const __m256 b = _mm256_loadu_ps((const float *)(bytes + (size_t)i * sizeof(float)));
        const __m256i finite = _mm256_castps_si256(
            _mm256_cmp_ps(_mm256_and_ps(b, abs_mask), flt_max, _CMP_LE_OQ));
        const __m256i cls = _mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i *)(gts + i)));
        const __m256i aa8 = _mm256_and_si256(_mm256_cmpeq_epi32(cls, class_aa), finite);
        const __m256i bb8 = _mm256_and_si256(_mm256_cmpeq_epi32(cls, class_bb), finite);
        const __m256i point8 = _mm256_or_si256(aa8, bb8);
        const __mmask8 aa = (__mmask8)_mm256_movemask_ps(_mm256_castsi256_ps(aa8));
        const __mmask8 point = (__mmask8)_mm256_movemask_ps(_mm256_castsi256_ps(point8));
        const __m512d y_aa = _mm512_cvtps_pd(_mm256_sub_ps(b, adj_aa));
        const __m512d y_bb = _mm512_sub_pd(one, _mm512_cvtps_pd(_mm256_sub_ps(b, adj_bb)));
        // Where there is a point, it is one of the two.
        const __m512d x = _mm512_mask_blend_pd(aa, x_bb, x_aa);
        const __m512d y = _mm512_mask_blend_pd(aa, y_bb, y_aa);
        const __m512d xx = _mm512_mul_pd(x, x), xy = _mm512_mul_pd(x, y);
        add_to_floats(s->sumx2 + i, point_term(point, xx));
        add_to_floats(s->sumxy + i, point_term(point, xy));
        add_to_floats(s->sumx + i, point_term(point, x));
        add_to_floats(s->sumy + i, point_term(point, y));
        __m256i *n = (__m256i *)(s->n + i);
        _mm256_storeu_si256(n, _mm256_sub_epi32(_mm256_loadu_si256(n), point8));
        if constexpr (with_stats) {
            add_to_doubles(s->sx + i, point_term(point, x));
            add_to_doubles(s->sy + i, point_term(point, y));
            add_to_doubles(s->sxx + i, point_term(point, xx));
            add_to_doubles(s->sxy + i, point_term(point, xy));
            add_to_doubles(s->syy + i, point_term(point, _mm512_mul_pd(y, y)));
        }
    }
    if (i < hi) add_points_avx2(baf, gts, i, hi, af, adj_baf_aa, adj_baf_bb, s);
}

MORVANE_AVX512_CODE static void add_points_avx512(const void *baf, const int8_t *gts, int lo,
                                                  int hi, double af, float adj_baf_aa,
                                                  float adj_baf_bb, const sample_sums_t *s)
{
    if (s->sxx)
        add_points_avx512_to<true>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s);
    else
        add_points_avx512_to<false>(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, s);
}
#pragma GCC diagnostic pop
#endif

void add_points_on(isa_t isa, const void *baf, const int8_t *gts, int lo, int hi, double af,
                   float adj_baf_aa, float adj_baf_bb, sample_sums_t *sums)
{
#ifdef MORVANE_AVX512_CODE
    if (isa == ISA_AVX512)
        return add_points_avx512(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, sums);
#endif
#ifdef MORVANE_AVX2_CODE
    if (isa == ISA_AVX2) return add_points_avx2(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, sums);
#endif
    (void)isa;
    add_points_base(baf, gts, lo, hi, af, adj_baf_aa, adj_baf_bb, sums);
}

void count_calls(const int8_t *gts, int lo, int hi, call_counts_t *calls)
{
    for (int i = lo; i < hi; i++) calls->called[i] += gts[i] != GT_UNUSED;
}

} // namespace morvane
