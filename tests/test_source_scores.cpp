/*  The source scores of plugins/source_scores.h: the sums per (flagged
    sample, candidate) against numbers worked by hand, against a direct
    computation over the same markers (across block boundaries and with
    missing calls), the ranking and the significance level. */

#include "plugins/source_scores.h"

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace morvane;

namespace {

/* One marker as the caller hands it over. */
struct marker {
    std::vector<int8_t> gts;  // candidates' classes
    std::vector<int8_t> cls;  // flagged samples' classes
    std::vector<double> x, y;
};

void add_all(source_sums_t *s, const std::vector<marker> &markers)
{
    for (const marker &m : markers)
        ASSERT_EQ(source_sums_add(s, m.gts.data(), m.cls.data(), m.x.data(), m.y.data()), 0);
    ASSERT_EQ(source_sums_end(s), 0);
}

/* Share of the allele that a flagged sample of class cls lacks in genotype
   class g; -1 for no call. */
double share(int8_t cls, int8_t g)
{
    if (g == GT_UNUSED) return -1;
    if (g == GT_AB) return 0.5;
    return (cls == GT_AA) == (g == GT_BB) ? 1.0 : 0.0;
}

/* The two fits computed directly over the markers where flagged f has a
   point and candidate j a call, each sum taken over that subset alone. */
source_fit_t direct_fit(const std::vector<marker> &markers, int f, int j)
{
    double syd = 0, sdd = 0, syy = 0, sxy = 0, sxx = 0;
    int n = 0;
    for (const marker &m : markers) {
        if (m.cls[f] != GT_AA && m.cls[f] != GT_BB) continue;
        double d = share(m.cls[f], m.gts[j]);
        if (d < 0) continue;
        n++;
        syd += m.y[f] * d;
        sdd += d * d;
        syy += m.y[f] * m.y[f];
        sxy += m.x[f] * m.y[f];
        sxx += m.x[f] * m.x[f];
    }
    source_fit_t fit;
    fit.n = n;
    fit.fraction = syd / sdd;
    fit.improvement = n * log((syy - sxy * sxy / sxx) / (syy - syd * syd / sdd));
    return fit;
}

/* n_markers random markers of n_cand candidates, a tenth of the calls
   missing, and one flagged sample per source[f], without a point at a
   fifth of the markers, its shifts fraction times its source's share of
   the lacking allele (x where the source has no call) plus Gaussian noise
   of sd. */
std::vector<marker> draw_markers(uint64_t seed, int n_markers, int n_cand,
                                 const std::vector<int> &source, double fraction, double sd)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unif(0, 1);
    std::normal_distribution<double> noise(0, sd);
    std::vector<marker> markers(n_markers);
    for (marker &m : markers) {
        const double q = 0.1 + 0.8 * unif(rng);
        for (int j = 0; j < n_cand; j++) {
            double u = unif(rng);
            int8_t g = u < (1 - q) * (1 - q) ? GT_AA : u < 1 - q * q ? GT_AB : GT_BB;
            m.gts.push_back(unif(rng) < 0.1 ? (int8_t)GT_UNUSED : g);
        }
        for (int src : source) {
            int8_t c = unif(rng) < 0.5 ? GT_AA : GT_BB;
            if (unif(rng) < 0.2) c = GT_UNUSED;
            double x = c == GT_AA ? q : 1 - q;
            double d = share(c, m.gts[src]);
            m.cls.push_back(c);
            m.x.push_back(x);
            m.y.push_back(fraction * (d < 0 ? x : d) + noise(rng));
        }
    }
    return markers;
}

} // namespace

// Flagged sample 0 (candidate 0 is itself) has points at four markers,
// AA at the first two (it lacks B there) and BB at the last two (it lacks
// A). Candidate 1 carries the lacking allele d = 1, 0, 1/2, 1 times
// (BB, AA, AB, AA); candidate 2 d = 1/2, 1, no call, 1 (AB, BB, ., AA).
//   y = .04 .01 .02 .06, x = .2 .5 .4 .1
// Candidate 1, all four markers: Syd = .04 + .01 + .06 = .11, Sdd = 2.25,
//   a = .11 / 2.25 = .048889; Syy = .0057, RSS_src = .0057 - .0121 / 2.25
//   = .000725 / 2.25; Sxy = .027, Sxx = .46, RSS_pop = .0057 - .000729 / .46
//   = .001893 / .46; improvement = 4 ln(12.77136) = 10.18882.
// Candidate 2, markers 1, 2, 4: Syd = .02 + .01 + .06 = .09, Sdd = 2.25,
//   a = .04; Syy = .0053, RSS_src = .0053 - .0036 = .0017; Sxy = .019,
//   Sxx = .30, RSS_pop = .0053 - .000361 / .3 = .00409667; improvement =
//   3 ln(2.409804) = 2.638636.
TEST(SourceScores, HandWorkedFits)
{
    std::vector<marker> markers = {
        {{GT_AA, GT_BB, GT_AB}, {GT_AA}, {0.2}, {0.04}},
        {{GT_AA, GT_AA, GT_BB}, {GT_AA}, {0.5}, {0.01}},
        {{GT_BB, GT_AB, GT_UNUSED}, {GT_BB}, {0.4}, {0.02}},
        {{GT_BB, GT_AA, GT_AA}, {GT_BB}, {0.1}, {0.06}},
    };
    source_sums_t s;
    ASSERT_EQ(source_sums_init(&s, 1, 3), 0);
    // Four markers: far fewer than a candidate needs to be scored in a
    // run, so the ranking below is asked to take any.
    s.min_markers = 1;
    add_all(&s, markers);

    source_fit_t fit;
    source_fit(&s, 0, 1, &fit);
    EXPECT_EQ(fit.n, 4);
    EXPECT_NEAR(fit.fraction, 0.11 / 2.25, 1e-15);
    EXPECT_NEAR(fit.improvement, 4 * log((0.001893 / 0.46) / (0.000725 / 2.25)), 1e-9);
    EXPECT_NEAR(fit.improvement, 10.18882, 1e-5);
    source_fit(&s, 0, 2, &fit);
    EXPECT_EQ(fit.n, 3);
    EXPECT_NEAR(fit.fraction, 0.04, 1e-15);
    EXPECT_NEAR(fit.improvement, 3 * log((0.0053 - 0.000361 / 0.3) / 0.0017), 1e-9);
    EXPECT_NEAR(fit.improvement, 2.638636, 1e-5);

    int best, second;
    EXPECT_EQ(source_rank(&s, 0, 0, &best, &second), 2);
    EXPECT_EQ(best, 1);
    EXPECT_EQ(second, 2);
    // Over two candidates the level asks for a tail below .005:
    // erfc(sqrt(10.18882 / 2)) = .00141 clears it, .104 does not.
    EXPECT_TRUE(source_significant(10.18882, 2));
    EXPECT_FALSE(source_significant(2.638636, 2));
    source_sums_free(&s);
}

// The plugin's sums against the direct ones: 3 flagged samples and 40
// candidates over 1,000 markers (15 blocks of 64 and a part), a tenth of
// the calls missing, the flagged samples without a point at a fifth of the
// markers. Each flagged sample takes its shifts from candidate 5 + f at
// 3%, plus noise. With a thread pool the sums are the same bits.
TEST(SourceScores, SameAsDirectSumsOverBlocksAndMissingCalls)
{
    const int n_flagged = 3, n_cand = 40, n_markers = 1000;
    const std::vector<marker> markers = draw_markers(11, n_markers, n_cand, {5, 6, 7}, 0.03, 0.03);
    source_sums_t s;
    ASSERT_EQ(source_sums_init(&s, n_flagged, n_cand), 0);
    add_all(&s, markers);
    for (int f = 0; f < n_flagged; f++) {
        for (int j = 0; j < n_cand; j++) {
            source_fit_t got, want = direct_fit(markers, f, j);
            source_fit(&s, f, j, &got);
            ASSERT_EQ(got.n, want.n) << f << " " << j;
            // Different orders of the same double sums (totals minus the
            // missing calls' share): agreement to rounding.
            EXPECT_NEAR(got.fraction, want.fraction, 1e-12) << f << " " << j;
            EXPECT_NEAR(got.improvement, want.improvement, 1e-6 * (1 + fabs(want.improvement)))
                << f << " " << j;
        }
        int best, second;
        EXPECT_EQ(source_rank(&s, f, -1, &best, &second), n_cand);
        EXPECT_EQ(best, 5 + f);
        source_fit_t fit;
        source_fit(&s, f, best, &fit);
        EXPECT_TRUE(source_significant(fit.improvement, n_cand)) << fit.improvement;
        EXPECT_NEAR(fit.fraction, 0.03, 0.01);
    }

    // The same markers with the flagged samples split between a pool's
    // threads, in two and in three groups: the same bits.
    hts_tpool *pool = hts_tpool_init(3);
    ASSERT_NE(pool, nullptr);
    for (int groups : {2, 3}) {
        source_sums_t t;
        ASSERT_EQ(source_sums_init(&t, n_flagged, n_cand), 0);
        ASSERT_EQ(source_sums_set_pool(&t, pool, groups), 0);
        EXPECT_EQ(t.n_groups, groups);
        add_all(&t, markers);
        for (int f = 0; f < n_flagged; f++)
            for (int j = 0; j < n_cand; j++) {
                source_fit_t a, b;
                source_fit(&s, f, j, &a);
                source_fit(&t, f, j, &b);
                EXPECT_EQ(a.n, b.n);
                EXPECT_EQ(memcmp(&a.fraction, &b.fraction, sizeof(double)), 0) << groups << " " << f << " " << j;
                EXPECT_EQ(memcmp(&a.improvement, &b.improvement, sizeof(double)), 0)
                    << groups << " " << f << " " << j;
            }
        source_sums_drop_pool(&t);
        source_sums_free(&t);
    }
    hts_tpool_destroy(pool);

    // The processor's own bit count, where it has one: the same sums.
    if (best_isa() >= ISA_AVX2) {
        source_sums_t t;
        ASSERT_EQ(source_sums_init(&t, n_flagged, n_cand), 0);
        t.isa = ISA_AVX2;
        add_all(&t, markers);
        for (int f = 0; f < n_flagged; f++)
            for (int j = 0; j < n_cand; j++) {
                const size_t k = (size_t)f * n_cand + j;
                EXPECT_EQ(t.n_half[k], s.n_half[k]);
                EXPECT_EQ(t.n_full[k], s.n_full[k]);
                EXPECT_EQ(memcmp(&t.syd[k], &s.syd[k], sizeof(double)), 0);
            }
        source_sums_free(&t);
    }
    source_sums_free(&s);
}

// Ranking: the sample itself is never a candidate, ties go to the lower
// index, candidates without a fit are not counted, and fewer than two
// scored candidates leave -1.
TEST(SourceScores, Ranking)
{
    // Flagged sample 3. Candidates 0 and 2 have the same genotypes, so the
    // same fit; candidate 1 has no call anywhere; candidate 3 is itself and
    // carries nothing of the lacking allele.
    std::vector<marker> markers = {
        {{GT_BB, GT_UNUSED, GT_BB, GT_AA}, {GT_AA}, {0.3}, {0.05}},
        {{GT_AB, GT_UNUSED, GT_AB, GT_AA}, {GT_AA}, {0.6}, {0.02}},
        {{GT_AA, GT_UNUSED, GT_AA, GT_AA}, {GT_AA}, {0.4}, {-0.01}},
    };
    source_sums_t s;
    ASSERT_EQ(source_sums_init(&s, 1, 4), 0);
    s.min_markers = 1;  // three markers, as in HandWorkedFits
    add_all(&s, markers);
    source_fit_t fit;
    source_fit(&s, 0, 1, &fit);
    EXPECT_EQ(fit.n, 0);
    EXPECT_TRUE(isnan(fit.improvement));
    int best, second;
    EXPECT_EQ(source_rank(&s, 0, 3, &best, &second), 2);
    EXPECT_EQ(best, 0);
    EXPECT_EQ(second, 2);
    // With candidate 0 taken as the sample itself, candidate 2 is left
    // alone: 3 carries none of the lacking allele (Sdd = 0, no fit).
    EXPECT_EQ(source_rank(&s, 0, 0, &best, &second), 1);
    EXPECT_EQ(best, 2);
    EXPECT_EQ(second, -1);
    source_sums_free(&s);

    // A flagged sample without a point: no candidate scored.
    markers = {{{GT_AA, GT_BB}, {GT_UNUSED}, {0.3}, {0.05}}};
    ASSERT_EQ(source_sums_init(&s, 1, 2), 0);
    s.min_markers = 1;
    add_all(&s, markers);
    EXPECT_EQ(source_rank(&s, 0, 0, &best, &second), 0);
    EXPECT_EQ(best, -1);
    EXPECT_EQ(second, -1);
    source_sums_free(&s);
}

// The level: chi-square(1) tail times the number of candidates below .01.
// The critical improvements, from the tail erfc(sqrt(t / 2)) solved for
// .01 / m: 6.634897 for one candidate (the textbook 99% point), 17.217603
// for 300, 20.837287 for 2,000.
TEST(SourceScores, SignificanceLevel)
{
    struct {
        int m;
        double critical;
    } cases[] = {{1, 6.634897}, {300, 17.217603}, {2000, 20.837287}};
    for (const auto &c : cases) {
        EXPECT_TRUE(source_significant(c.critical + 1e-4, c.m)) << c.m;
        EXPECT_FALSE(source_significant(c.critical - 1e-4, c.m)) << c.m;
    }
    EXPECT_FALSE(source_significant(-50, 300));
    EXPECT_FALSE(source_significant(NAN, 300));
    EXPECT_TRUE(source_significant(INFINITY, 300));
    EXPECT_NEAR(chisq1_tail(3.841459), 0.05, 1e-7);
}

// Candidates that share few markers with the flagged sample are not scored,
// and an exact fit is never infinite evidence. Flagged sample 0 (candidate 0
// is itself) has a point, as AA, at each of 300 markers, with y = .05 d
// exactly for candidate 4's genotypes d, which are called everywhere: the
// source model fits without residue, and the residual sum left by rounding
// is taken at its floor of n ulps of Syy, so the improvement is at most
// n ln(1 / (n DBL_EPSILON)) = 300 ln(2^52 / 300) = 9,102.0.
// Candidate 1 is called at one marker (a fit of one point is exact too),
// candidate 2 at 99 and candidate 3 at 100: only 3 and 4 share the 100
// markers a candidate needs.
TEST(SourceScores, FewSharedMarkersAndExactFits)
{
    const int n_markers = 300;
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> genotype(1, 3);  // GT_AA, GT_AB, GT_BB
    std::vector<marker> markers(n_markers);
    for (int t = 0; t < n_markers; t++) {
        marker &m = markers[t];
        m.gts = {GT_AA, GT_UNUSED, GT_UNUSED, GT_UNUSED, (int8_t)genotype(rng)};
        if (t == 7) m.gts[1] = GT_BB;
        if (t < 99) m.gts[2] = (int8_t)genotype(rng);
        if (t < 100) m.gts[3] = (int8_t)genotype(rng);
        m.cls = {GT_AA};
        m.x = {0.2 + 0.5 * (t % 7) / 7.0};
        m.y = {0.05 * share(GT_AA, m.gts[4])};
    }
    source_sums_t s;
    ASSERT_EQ(source_sums_init(&s, 1, 5), 0);
    EXPECT_EQ(s.min_markers, SOURCE_MIN_MARKERS);
    EXPECT_EQ(SOURCE_MIN_MARKERS, 100);
    add_all(&s, markers);

    source_fit_t fit;
    source_fit(&s, 0, 1, &fit);
    EXPECT_EQ(fit.n, 1);
    EXPECT_TRUE(isfinite(fit.improvement)) << fit.improvement;
    source_fit(&s, 0, 4, &fit);
    EXPECT_EQ(fit.n, n_markers);
    EXPECT_NEAR(fit.fraction, 0.05, 1e-12);
    EXPECT_TRUE(isfinite(fit.improvement)) << fit.improvement;
    EXPECT_LE(fit.improvement, n_markers * log(1 / (n_markers * DBL_EPSILON)) * (1 + 1e-12));
    EXPECT_NEAR(n_markers * log(1 / (n_markers * DBL_EPSILON)), 9102.0, 0.05);
    EXPECT_TRUE(source_significant(fit.improvement, 2));

    int best, second;
    EXPECT_EQ(source_rank(&s, 0, 0, &best, &second), 2);
    EXPECT_EQ(best, 4);
    EXPECT_EQ(second, 3);
    // The candidates left out were left out for their count alone.
    s.min_markers = 1;
    EXPECT_EQ(source_rank(&s, 0, 0, &best, &second), 4);
    source_sums_free(&s);
}

// Candidates by batch: 4 flagged samples among 30 candidates in batches
// 0, 1, 2 interleaved (candidate j in batch j % 3, so no batch is a run of
// the input's order), over 700 markers with missing calls, each flagged
// sample contaminated by a candidate of its own batch. Every pair a
// flagged sample has with a candidate of its batch holds the very bits of
// the dense sums (the same markers added in the same order), on one
// thread and in pool groups; the ranking sees only the batch (9 of its 10
// samples besides itself) and ties still go to the lower index. The level
// then asks less: among 95 candidates (a 96-well plate) an improvement
// above 15.04 clears it, among 383 (four plates) above 17.68.
TEST(SourceScores, CandidatesByBatch)
{
    const int n_flagged = 4, n_cand = 30, n_markers = 700;
    const int flagged[n_flagged] = {1, 5, 12, 28};
    const int source[n_flagged] = {10, 29, 27, 4};  // batches 1, 2, 0, 1
    std::vector<int32_t> batch(n_cand);
    for (int j = 0; j < n_cand; j++) batch[j] = j % 3;
    const std::vector<marker> markers = draw_markers(
        5, n_markers, n_cand, std::vector<int>(source, source + n_flagged), 0.05, 0.02);
    source_sums_t dense;
    ASSERT_EQ(source_sums_init(&dense, n_flagged, n_cand), 0);
    add_all(&dense, markers);
    hts_tpool *pool = hts_tpool_init(2);
    ASSERT_NE(pool, nullptr);
    for (int groups : {1, 2}) {
        SCOPED_TRACE(groups);
        source_sums_t s;
        ASSERT_EQ(source_sums_init_batches(&s, n_flagged, n_cand, flagged, batch.data()), 0);
        EXPECT_EQ(s.n_pairs, 40);  // four batches of 10
        if (groups > 1) ASSERT_EQ(source_sums_set_pool(&s, pool, groups), 0);
        add_all(&s, markers);
        for (int f = 0; f < n_flagged; f++) {
            for (int j = batch[flagged[f]]; j < n_cand; j += 3) {
                source_fit_t a, b;
                source_fit(&dense, f, j, &a);
                source_fit(&s, f, j, &b);
                EXPECT_EQ(a.n, b.n) << f << " " << j;
                EXPECT_EQ(memcmp(&a.fraction, &b.fraction, sizeof(double)), 0) << f << " " << j;
                EXPECT_EQ(memcmp(&a.improvement, &b.improvement, sizeof(double)), 0) << f << " " << j;
            }
            int best, second;
            s.min_markers = 1;
            EXPECT_EQ(source_rank(&s, f, flagged[f], &best, &second), 9) << f;
            EXPECT_EQ(best, source[f]) << f;
            EXPECT_EQ(batch[second], batch[flagged[f]]) << f;
        }
        source_sums_drop_pool(&s);
        source_sums_free(&s);
    }
    hts_tpool_destroy(pool);
    source_sums_free(&dense);

    // Two candidates of one batch with the same genotypes tie: the lower
    // index is named. Batch 0 holds 0, 2 and 3, batch 1 holds 1.
    std::vector<marker> tied = {
        {{GT_BB, GT_AA, GT_BB, GT_BB}, {GT_AA}, {0.3}, {0.05}},
        {{GT_AB, GT_AA, GT_AB, GT_AB}, {GT_AA}, {0.6}, {0.02}},
        {{GT_AA, GT_BB, GT_AA, GT_AA}, {GT_AA}, {0.4}, {-0.01}},
    };
    const int32_t tied_batch[] = {0, 1, 0, 0};
    const int tied_flagged[] = {3};
    source_sums_t t;
    ASSERT_EQ(source_sums_init_batches(&t, 1, 4, tied_flagged, tied_batch), 0);
    t.min_markers = 1;
    add_all(&t, tied);
    int best, second;
    EXPECT_EQ(source_rank(&t, 0, 3, &best, &second), 2);
    EXPECT_EQ(best, 0);
    EXPECT_EQ(second, 2);
    source_sums_free(&t);

    for (const auto &c : {std::make_pair(95, 15.03988), std::make_pair(383, 17.68192)}) {
        EXPECT_TRUE(source_significant(c.second + 1e-4, c.first)) << c.first;
        EXPECT_FALSE(source_significant(c.second - 1e-4, c.first)) << c.first;
    }
}

namespace {

/* The markers as the spill hands them over: runs of up to run_blocks
   blocks of 64, the candidates' classes as bit planes (bit t of plane
   2 j and 2 j + 1: the low and high bit of candidate j's class at marker
   t), each flagged sample's points as masks with their x and y. */
void add_spilled(source_sums_t *s, const std::vector<marker> &markers, int run_blocks)
{
    const int n_cand = s->n_cand, n_flagged = s->n_flagged;
    const int n_blocks = ((int)markers.size() + 63) / 64;
    for (int b0 = 0; b0 < n_blocks; b0 += run_blocks) {
        const int k_end = std::min(n_blocks, b0 + run_blocks), nk = k_end - b0;
        std::vector<int> n_markers(nk);
        std::vector<uint64_t> planes((size_t)nk * 2 * n_cand, 0), pt_aa((size_t)nk * n_flagged, 0),
            pt_bb((size_t)nk * n_flagged, 0);
        std::vector<double> x((size_t)nk * n_flagged * 64, 0), y((size_t)nk * n_flagged * 64, 0);
        for (int k = 0; k < nk; k++) {
            const int first = (b0 + k) * 64;
            n_markers[k] = std::min(64, (int)markers.size() - first);
            for (int t = 0; t < n_markers[k]; t++) {
                const marker &m = markers[first + t];
                for (int j = 0; j < n_cand; j++) {
                    planes[(size_t)k * 2 * n_cand + 2 * j] |= (uint64_t)(m.gts[j] & 1) << t;
                    planes[(size_t)k * 2 * n_cand + 2 * j + 1] |= (uint64_t)((m.gts[j] >> 1) & 1) << t;
                }
                for (int f = 0; f < n_flagged; f++) {
                    const size_t at = (size_t)k * n_flagged + f;
                    if (m.cls[f] == GT_AA) pt_aa[at] |= (uint64_t)1 << t;
                    if (m.cls[f] == GT_BB) pt_bb[at] |= (uint64_t)1 << t;
                    x[at * 64 + t] = m.x[f];
                    y[at * 64 + t] = m.y[f];
                }
            }
        }
        const source_spilled_t blocks = {nk, n_markers.data(), planes.data(), 2 * (size_t)n_cand,
                                         pt_aa.data(), pt_bb.data(), x.data(), y.data()};
        ASSERT_EQ(source_sums_spilled_start(s, &blocks), 0);
        ASSERT_EQ(source_sums_spilled_wait(s), 0);
    }
    ASSERT_EQ(source_sums_end(s), 0);
}

/* Every sum of every pair and flagged sample, bit for bit. */
void expect_same_sums(const source_sums_t &a, const source_sums_t &b)
{
    ASSERT_EQ(a.n_pairs, b.n_pairs);
    const size_t p = (size_t)a.n_pairs, f = (size_t)a.n_flagged;
    EXPECT_EQ(memcmp(a.syd, b.syd, p * sizeof(double)), 0);
    EXPECT_EQ(memcmp(a.n_half, b.n_half, p * sizeof(int32_t)), 0);
    EXPECT_EQ(memcmp(a.n_full, b.n_full, p * sizeof(int32_t)), 0);
    EXPECT_EQ(memcmp(a.n_miss, b.n_miss, p * sizeof(int32_t)), 0);
    EXPECT_EQ(memcmp(a.miss_yy, b.miss_yy, p * sizeof(double)), 0);
    EXPECT_EQ(memcmp(a.miss_xy, b.miss_xy, p * sizeof(double)), 0);
    EXPECT_EQ(memcmp(a.miss_xx, b.miss_xx, p * sizeof(double)), 0);
    EXPECT_EQ(memcmp(a.n, b.n, f * sizeof(int32_t)), 0);
    EXPECT_EQ(memcmp(a.syy, b.syy, f * sizeof(double)), 0);
    EXPECT_EQ(memcmp(a.sxy, b.sxy, f * sizeof(double)), 0);
    EXPECT_EQ(memcmp(a.sxx, b.sxx, f * sizeof(double)), 0);
}

} // namespace

// The spill's whole blocks give the sums of the markers one by one, to the
// bit: every candidate and flagged sample, with missing calls, a short last
// block (1,000 markers: 15 blocks and 40 markers), runs of 1, 4 and 32
// blocks, with and without a pool of groups, every candidate or by batch,
// on every instruction set the processor has.
TEST(SourceScores, SpilledBlocksGiveTheSumsOfMarkers)
{
    const int n_flagged = 5, n_cand = 40, n_markers = 1000;
    const int flagged[n_flagged] = {0, 7, 8, 21, 39};
    const std::vector<int> source = {3, 12, 30, 22, 1};
    const std::vector<marker> markers = draw_markers(11, n_markers, n_cand, source, 0.08, 0.02);
    std::vector<int32_t> batch(n_cand);
    for (int j = 0; j < n_cand; j++) batch[j] = (j * 7) % 4;
    hts_tpool *pool = hts_tpool_init(3);
    ASSERT_NE(pool, nullptr);
    for (bool by_batch : {false, true})
        for (isa_t isa : {ISA_BASELINE, best_isa()}) {
            auto init = [&](source_sums_t *s) {
                ASSERT_EQ(by_batch ? source_sums_init_batches(s, n_flagged, n_cand, flagged, batch.data())
                                   : source_sums_init(s, n_flagged, n_cand),
                          0);
                s->isa = isa;
            };
            source_sums_t want;
            init(&want);
            add_all(&want, markers);
            for (int run : {1, 4, 32})
                for (int groups : {1, 3}) {
                    SCOPED_TRACE(std::string(by_batch ? "by batch" : "every candidate") + ", isa " +
                                 std::to_string((int)isa) + ", runs of " + std::to_string(run) +
                                 ", groups " + std::to_string(groups));
                    source_sums_t s;
                    init(&s);
                    if (groups > 1) ASSERT_EQ(source_sums_set_pool(&s, pool, groups), 0);
                    add_spilled(&s, markers, run);
                    expect_same_sums(want, s);
                    source_sums_drop_pool(&s);
                    source_sums_free(&s);
                }
            source_sums_free(&want);
        }
    hts_tpool_destroy(pool);
}
