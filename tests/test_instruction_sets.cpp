/*  The per-sample loops built for AVX2 (and the sums for AVX-512) against
    the baseline ones: on the same inputs they must leave the very same bits
    (every sum, count and cluster list; of a NaN only that it is one), since
    a run's table may not depend on the processor it ran on. The other
    tests pin the baseline's values by hand; these feed
    both variants random records with every awkward value a BAF or a sum
    can hold (htslib's missing and vector-end NaNs, infinities, both zeros,
    subnormals, values near the float limit) at every length and offset, so
    that the vector steps, their scalar tails and the guards between them
    all run. Skipped where the processor has no AVX2 (or AVX-512). */

#include "plugins/kernels.h"

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <htslib/vcf.h>

#include <random>
#include <type_traits>
#include <vector>

using namespace morvane;

namespace {

float float_of_bits(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

/* A BAF as the plugin may meet it: mostly plausible values, now and then
   one of the awkward ones. */
float random_baf(std::mt19937 &rng)
{
    static const float awkward[] = {
        float_of_bits(0x7F800001), // htslib's missing
        float_of_bits(0x7F800002), // htslib's vector end
        NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1.0f, FLT_MIN / 4, -FLT_MIN / 4,
        FLT_MAX, -FLT_MAX, 3e38f, 1e-30f, 1.0f + FLT_EPSILON};
    const int n_awkward = sizeof(awkward) / sizeof(awkward[0]);
    std::uniform_int_distribution<int> pick(0, 15);
    if (pick(rng) == 0) return awkward[std::uniform_int_distribution<int>(0, n_awkward - 1)(rng)];
    return std::uniform_real_distribution<float>(-0.1f, 1.1f)(rng);
}

/* Classes with weights drawn afresh for each record, from all-AA or
   all-BB to none homozygous. */
std::vector<int8_t> random_classes(std::mt19937 &rng, int n)
{
    std::uniform_int_distribution<int> weight(0, 4);
    const int w[4] = {weight(rng), weight(rng), weight(rng), weight(rng)};
    std::discrete_distribution<int> cls(w, w + 4);
    const int all_zero = w[0] + w[1] + w[2] + w[3] == 0;
    std::vector<int8_t> gts(n);
    for (int8_t &g : gts) g = all_zero ? (int8_t)GT_AA : (int8_t)cls(rng);
    return gts;
}

bool have_avx2() { return best_isa() >= ISA_AVX2; }

/* One run's per-sample sums, with or without the double sums. */
struct sums_copy {
    std::vector<float> sumx2, sumxy, sumx, sumy;
    std::vector<int> n;
    std::vector<double> sx, sy, sxx, sxy, syy;
    bool stats;

    sample_sums_t view()
    {
        sample_sums_t v = {sumx2.data(), sumxy.data(), sumx.data(), sumy.data(), n.data(),
                           NULL, NULL, NULL, NULL, NULL};
        if (stats) {
            v.sx = sx.data();
            v.sy = sy.data();
            v.sxx = sxx.data();
            v.sxy = sxy.data();
            v.syy = syy.data();
        }
        return v;
    }
};

/* The same bits, element by element, or NaN in both: where two NaNs meet
   in one addition, which of them comes out is the compiler's choice of
   operand order in either build (it takes the addition as commutative), and
   the table prints every NaN as "nan". */
template <typename T> bool same_bits(const std::vector<T> &a, const std::vector<T> &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (memcmp(&a[i], &b[i], sizeof(T)) == 0) continue;
        if constexpr (std::is_floating_point<T>::value)
            if (isnan(a[i]) && isnan(b[i])) continue;
        return false;
    }
    return true;
}

/* Sums that already hold a few markers, and now and then a value that
   rounding or an overflow can leave: both zeros, an infinity, a NaN. */
sums_copy random_sums(std::mt19937 &rng, int n, bool stats)
{
    sums_copy s;
    s.stats = stats;
    auto value = [&rng]() -> double {
        std::uniform_int_distribution<int> pick(0, 19);
        switch (pick(rng)) {
        case 0: return -0.0;
        case 1: return 0.0;
        case 2: return INFINITY;
        case 3: return NAN;
        case 4: return 3.4e38;
        default: return std::uniform_real_distribution<double>(-50.0, 50.0)(rng);
        }
    };
    for (int i = 0; i < n; i++) {
        s.sumx2.push_back((float)value());
        s.sumxy.push_back((float)value());
        s.sumx.push_back((float)value());
        s.sumy.push_back((float)value());
        s.n.push_back(std::uniform_int_distribution<int>(0, 1000)(rng));
        s.sx.push_back(value());
        s.sy.push_back(value());
        s.sxx.push_back(value());
        s.sxy.push_back(value());
        s.syy.push_back(value());
    }
    return s;
}

} // namespace

// Every sum of every sample in [lo, hi), and none outside it, ends with the
// baseline's bits: at lengths around the four- and eight-sample steps, with
// ranges that start anywhere (the threads' ranges), BAF at an odd byte
// offset as inside a record, and af at its edges.
static void expect_add_points_like_baseline(isa_t isa)
{
    std::mt19937 rng(20261224);
    const double edge_afs[] = {0.0, 1.0, 0.5, 1e-300, 0.9999999999};
    for (int trial = 0; trial < 4000; trial++) {
        const int n = std::uniform_int_distribution<int>(0, 70)(rng);
        const int lo = n ? std::uniform_int_distribution<int>(0, n)(rng) : 0;
        const int hi = std::uniform_int_distribution<int>(lo, n)(rng);
        const bool stats = trial % 2;
        std::vector<int8_t> gts = random_classes(rng, n);
        std::vector<uint8_t> bytes(1 + (size_t)n * sizeof(float));
        for (int i = 0; i < n; i++) {
            const float b = random_baf(rng);
            memcpy(bytes.data() + 1 + (size_t)i * sizeof(float), &b, sizeof(b));
        }
        const double af = trial % 7 == 0 ? edge_afs[trial / 7 % 5]
                                         : std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        const float adj_aa = random_baf(rng) * 0.1f, adj_bb = random_baf(rng) * 0.1f;
        sums_copy base = random_sums(rng, n, stats), wide = base;
        sample_sums_t vb = base.view(), vw = wide.view();
        add_points_on(ISA_BASELINE, bytes.data() + 1, gts.data(), lo, hi, af, adj_aa, adj_bb, &vb);
        add_points_on(isa, bytes.data() + 1, gts.data(), lo, hi, af, adj_aa, adj_bb, &vw);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ": n " << n << ", [" << lo << ", "
                                        << hi << "), stats " << stats << ", af " << af);
        EXPECT_TRUE(same_bits(base.sumx2, wide.sumx2));
        EXPECT_TRUE(same_bits(base.sumxy, wide.sumxy));
        EXPECT_TRUE(same_bits(base.sumx, wide.sumx));
        EXPECT_TRUE(same_bits(base.sumy, wide.sumy));
        EXPECT_TRUE(same_bits(base.n, wide.n));
        EXPECT_TRUE(same_bits(base.sx, wide.sx));
        EXPECT_TRUE(same_bits(base.sy, wide.sy));
        EXPECT_TRUE(same_bits(base.sxx, wide.sxx));
        EXPECT_TRUE(same_bits(base.sxy, wide.sxy));
        EXPECT_TRUE(same_bits(base.syy, wide.syy));
        if (testing::Test::HasFailure()) break;
    }
}

TEST(InstructionSets, AddPointsGivesTheBaselineBits)
{
    if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    expect_add_points_like_baseline(ISA_AVX2);
}

TEST(InstructionSets, AddPointsOnAvx512GivesTheBaselineBits)
{
    if (best_isa() < ISA_AVX512) GTEST_SKIP() << "no AVX-512 on this processor";
    expect_add_points_like_baseline(ISA_AVX512);
}

// Both cluster lists hold the baseline's values in the baseline's order,
// with the scratch exactly as large as promised (n + 2 floats, on the heap,
// so that the sanitizer build catches a step that writes past it): lists
// that fill their room to the last slot (all AA, all BB) included.
TEST(InstructionSets, GatherClustersGivesTheBaselineLists)
{
    if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(6);
    for (int trial = 0; trial < 4000; trial++) {
        const int n = std::uniform_int_distribution<int>(0, 90)(rng);
        std::vector<int8_t> gts = random_classes(rng, n);
        std::vector<uint8_t> bytes(3 + (size_t)n * sizeof(float));
        for (int i = 0; i < n; i++) {
            const float b = random_baf(rng);
            memcpy(bytes.data() + 3 + (size_t)i * sizeof(float), &b, sizeof(b));
        }
        int n_aa = 0;
        for (int8_t g : gts) n_aa += g == GT_AA;
        float *base = (float *)malloc(((size_t)n + 2) * sizeof(float));
        float *avx2 = (float *)malloc(((size_t)n + 2) * sizeof(float));
        ASSERT_TRUE(base && avx2);
        int b_aa, b_bb, a_aa, a_bb;
        const int b_all = gather_clusters_on(ISA_BASELINE, bytes.data() + 3, gts.data(), n, n_aa,
                                             base, &b_aa, &b_bb);
        const int a_all = gather_clusters_on(ISA_AVX2, bytes.data() + 3, gts.data(), n, n_aa, avx2,
                                             &a_aa, &a_bb);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ": n " << n << ", n_aa " << n_aa);
        EXPECT_EQ(a_all, b_all);
        EXPECT_EQ(a_aa, b_aa);
        EXPECT_EQ(a_bb, b_bb);
        if (a_aa == b_aa && a_bb == b_bb) {
            EXPECT_EQ(memcmp(base, avx2, (size_t)b_aa * sizeof(float)), 0) << "AA list";
            EXPECT_EQ(memcmp(base + n_aa + 1, avx2 + n_aa + 1, (size_t)b_bb * sizeof(float)), 0)
                << "BB list";
        }
        free(base);
        free(avx2);
        if (HasFailure()) break;
    }
}

// The allele counts of a biallelic diploid GT field, and the refusal of a
// value bcf_calc_ac would refuse, are the baseline's for each storage width:
// alleles 0 to 3, missing ones, vector ends in either place, negative values.
TEST(InstructionSets, CountGtGivesTheBaselineCounts)
{
    if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(11);
    const int types[] = {BCF_BT_INT8, BCF_BT_INT16, BCF_BT_INT32};
    for (int trial = 0; trial < 3000; trial++) {
        const int type = types[trial % 3];
        const int width = type == BCF_BT_INT8 ? 1 : type == BCF_BT_INT16 ? 2 : 4;
        const int32_t vector_end = type == BCF_BT_INT8    ? bcf_int8_vector_end
                                   : type == BCF_BT_INT16 ? bcf_int16_vector_end
                                                          : bcf_int32_vector_end;
        const int n = std::uniform_int_distribution<int>(0, 150)(rng);
        // Most records are clean; a few carry a value bcf_calc_ac refuses.
        const bool clean = trial % 4 != 0;
        std::vector<uint8_t> data(1 + (size_t)n * 2 * width);
        for (int i = 0; i < 2 * n; i++) {
            int32_t v;
            const int pick = std::uniform_int_distribution<int>(0, 40)(rng);
            if (pick == 0)
                v = vector_end;
            else if (pick == 1)
                v = 0; // missing allele
            else if (pick == 2 && !clean)
                v = std::uniform_int_distribution<int>(0, 1)(rng) ? -4 : 2 * (3 + 1);
            else
                v = bcf_gt_unphased(std::uniform_int_distribution<int>(0, 1)(rng)) |
                    std::uniform_int_distribution<int>(0, 1)(rng);
            memcpy(data.data() + 1 + (size_t)i * width, &v, width);
        }
        bcf_fmt_t gt = {};
        gt.type = type;
        gt.n = 2;
        gt.size = 2 * width;
        gt.p = data.data() + 1;
        int b0 = -1, b1 = -1, a0 = -2, a1 = -2;
        const int b = count_gt_on(ISA_BASELINE, &gt, n, &b0, &b1);
        const int a = count_gt_on(ISA_AVX2, &gt, n, &a0, &a1);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ": width " << width << ", n " << n);
        EXPECT_EQ(a, b);
        if (b == 0) {
            EXPECT_EQ(a0, b0);
            EXPECT_EQ(a1, b1);
        }
        if (HasFailure()) break;
    }
}
