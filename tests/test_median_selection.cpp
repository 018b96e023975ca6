/*  The plugin's faster selection against htslib's ks_ksmall, which defines
    the cluster median. For every cluster below, select_rank_base and
    its AVX2 variant must return the very bits that ks_ksmall returns for
    the same values in the same order (equal-comparing -0.0 and +0.0
    included) or decline, and the first may only move the values;
    ksmall_same_moves, both ways, must move them as ks_ksmall does;
    centre_clusters, what the plugin runs, must give the
    bits of ks_ksmall's median for odd and even counts alike, also where the
    selection declined. A decline is allowed only where the selection cannot
    know the bits (both zeros among the values, or pivots defeated by a
    pattern): on BAF-like clusters without both zeros it must answer, or a
    selection that always declined would pass. The inputs are NaN-free, as
    the plugin's clusters are: a missing BAF never enters a cluster. */

#include "plugins/markers.h"
#include "plugins/rank_select.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// rank_select.h instantiates htslib's ks_ksmall for float: the reference.

namespace {

uint32_t bits_of(float v)
{
    uint32_t b;
    memcpy(&b, &v, sizeof(b));
    return b;
}

/* The baseline selections, and the AVX2 ones where this processor has
   AVX2: each must give the bits of ks_ksmall. */
std::vector<bool> variants()
{
#ifdef MORVANE_AVX2_CODE
    if (morvane::best_isa() >= morvane::ISA_AVX2) return {false, true};
#endif
    return {false};
}

float reference_rank(const std::vector<float> &vals, int k)
{
    std::vector<float> copy(vals);
    return ks_ksmall(float, copy.size(), copy.data(), (size_t)k);
}

/* ks_ksmall's median as the plugin defines it, on a copy. */
float reference_median(const std::vector<float> &vals)
{
    std::vector<float> copy(vals);
    size_t s = copy.size(), k = s / 2;
    float v = ks_ksmall(float, s, copy.data(), k);
    if (s & 1) return v;
    return (v + copy[k - 1]) * 0.5f;
}

/* Checks one cluster at the median rank and at a few others; returns the
   number of mismatches so that a failing family names its first case. With
   must_answer, a decline at any rank is a mismatch too. */
int check_cluster(const std::vector<float> &vals, const std::string &what,
                  bool must_answer = false, int *declines = nullptr)
{
    const int s = (int)vals.size();
    std::vector<int> ranks = {s / 2, 0, s - 1, s / 3, (2 * s) / 3};
    int bad = 0;
    auto fail = [&](const std::string &msg) {
        if (!bad) ADD_FAILURE() << what << ": s=" << s << " " << msg;
        bad++;
    };
    for (int k : ranks) {
        for (bool wide : variants()) {
            std::vector<float> input(vals);
            float got = 0;
            int ret = morvane::select_rank_on(wide ? morvane::ISA_AVX2 : morvane::ISA_BASELINE, input.data(), s, k, &got);
            // The baseline only moves the values: the same multiset (bits
            // included) is there afterwards. The AVX2 one keeps only what it
            // still needs, and its caller gathers again when it declines.
            std::multiset<uint32_t> m1, m2;
            for (int i = 0; i < s; i++) {
                m1.insert(bits_of(vals[i]));
                m2.insert(bits_of(input[i]));
            }
            const std::string at = "k=" + std::to_string(k) + (wide ? " (AVX2)" : "");
            if (!wide && m1 != m2) fail(at + " values changed");
            if (ret != 0) {
                if (must_answer) fail(at + " declined");
                if (declines && k == s / 2) ++*declines;
                continue;
            }
            float want = reference_rank(vals, k);
            if (bits_of(got) != bits_of(want)) {
                std::ostringstream msg;
                msg << at << " got " << got << " (0x" << std::hex << bits_of(got)
                    << ") want " << want << " (0x" << bits_of(want) << ")";
                fail(msg.str());
            }
        }
    }
    // The plugin's centring: both clusters gathered from one BAF array, the
    // AA values at even samples and the BB values (the same ones reversed)
    // at odd samples, with the selection's declines taken back to ks_ksmall.
    const float want = reference_median(vals);
    std::vector<float> reversed(vals.rbegin(), vals.rend());
    const float want_bb = reference_median(reversed) - 1.0f;
    std::vector<float> baf(2 * s), scratch(2 * s + 2);
    std::vector<int8_t> gts(2 * s);
    for (int j = 0; j < s; j++) {
        baf[2 * j] = vals[j];
        gts[2 * j] = morvane::GT_AA;
        baf[2 * j + 1] = reversed[j];
        gts[2 * j + 1] = morvane::GT_BB;
    }
    float aa = 0, bb = 0;
    morvane::centre_clusters(morvane::best_isa(), baf.data(), gts.data(), 2 * s, s, 1, scratch.data(), &aa, &bb);
    if (bits_of(aa) != bits_of(want) || bits_of(bb) != bits_of(want_bb)) {
        std::ostringstream msg;
        msg << "centres " << aa << " (0x" << std::hex << bits_of(aa) << "), " << bb << " (0x"
            << bits_of(bb) << ") want " << want << " (0x" << bits_of(want) << "), " << want_bb
            << " (0x" << bits_of(want_bb) << ")";
        fail(msg.str());
    }
    // An even count never needs the fallback: ks_ksmall's moves are made.
    std::vector<float> copy(vals);
    float m = 0;
    if ((s % 2 == 0 || must_answer) && morvane::fast_cluster_median(morvane::best_isa(), copy.data(), s, &m) != 0)
        fail("fast median declined");
    // The reference rule itself, as the plugin keeps it.
    std::vector<float> again(vals);
    if (bits_of(morvane::cluster_median(again.data(), s)) != bits_of(want))
        fail("cluster_median is not ks_ksmall's median");
    return bad;
}

/* Sizes from one value to past every cut-over of the selection. */
std::vector<int> sizes()
{
    std::vector<int> out;
    for (int s = 1; s <= 70; s++) out.push_back(s);
    for (int s : {99, 100, 127, 128, 129, 130, 200, 255, 256, 257, 511, 700, 1001, 1500, 4096,
                  5001, 20000, 20001})
        out.push_back(s);
    return out;
}

bool both_zeros(const std::vector<float> &v)
{
    bool pos = false, neg = false;
    for (float x : v) {
        pos |= bits_of(x) == 0u;
        neg |= bits_of(x) == 0x80000000u;
    }
    return pos && neg;
}

/* BAF-like values: a cluster centre, noise, three decimals as the arrays
   write them; so ties are the rule. */
std::vector<float> baf_like(std::mt19937 &rng, int s, float centre)
{
    std::normal_distribution<float> noise(centre, 0.03f);
    std::vector<float> v(s);
    for (float &x : v) x = std::round(noise(rng) * 1000.0f) / 1000.0f;
    return v;
}

TEST(MedianSelection, RandomClustersGiveTheBitsOfKsSmall)
{
    std::mt19937 rng(20240817);
    std::uniform_real_distribution<float> uni(-1.0f, 2.0f);
    int bad = 0;
    for (int s : sizes()) {
        for (int rep = 0; rep < (s <= 70 ? 40 : 4); rep++) {
            // Near 0, rounding gives -0.0 as well as 0.0: only clusters
            // without both must be answered.
            std::vector<float> near0 = baf_like(rng, s, 0.02f);
            bad += check_cluster(near0, "baf near 0", !both_zeros(near0));
            bad += check_cluster(baf_like(rng, s, 0.98f), "baf near 1", true);
            std::vector<float> v(s);
            for (float &x : v) x = uni(rng);
            bad += check_cluster(v, "uniform", !both_zeros(v));
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(MedianSelection, TiesAndFewDistinctValues)
{
    std::mt19937 rng(7);
    int bad = 0;
    for (int s : sizes()) {
        for (int distinct : {1, 2, 3, 5, 17}) {
            std::uniform_int_distribution<int> pick(0, distinct - 1);
            std::vector<float> v(s);
            for (float &x : v) x = 0.125f * (float)pick(rng);
            bad += check_cluster(v, "few distinct " + std::to_string(distinct), true);
        }
        // One odd value in a sea of copies, at the front, middle and back.
        for (int at : {0, s / 2, s - 1}) {
            std::vector<float> v(s, 0.5f);
            v[at] = 0.25f;
            bad += check_cluster(v, "one below the copies");
            v[at] = 0.75f;
            bad += check_cluster(v, "one above the copies");
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(MedianSelection, SignedZerosComeBackAsKsSmallLeavesThem)
{
    // -0.0 == 0.0, so which of the two a selection returns depends on its
    // moves; the plugin must hand on exactly the one ks_ksmall returns.
    std::mt19937 rng(11);
    int bad = 0, declines = 0;
    for (int s : sizes()) {
        for (int rep = 0; rep < (s <= 70 ? 30 : 3); rep++) {
            std::uniform_int_distribution<int> pick(0, 3);
            std::vector<float> zeros(s), mixed(s);
            for (int i = 0; i < s; i++) {
                int r = pick(rng);
                zeros[i] = (r & 1) ? -0.0f : 0.0f;
                // Zeros around the middle rank, with values on both sides.
                mixed[i] = r == 0 ? -0.0f : r == 1 ? 0.0f : r == 2 ? -0.01f : 0.01f;
            }
            bad += check_cluster(zeros, "only signed zeros", false, &declines);
            bad += check_cluster(mixed, "signed zeros among values", false, &declines);
            std::vector<float> one_neg(s, 0.0f);
            one_neg[pick(rng) % s] = -0.0f;
            bad += check_cluster(one_neg, "one negative zero");
            std::vector<float> one_pos(s, -0.0f);
            one_pos[pick(rng) % s] = 0.0f;
            bad += check_cluster(one_pos, "one positive zero");
        }
    }
    EXPECT_EQ(bad, 0);
    // The median of a zero cluster is where the selection has to decline,
    // so these clusters reached ks_ksmall's fallback in centre_clusters too.
    EXPECT_GT(declines, 100);
}

TEST(MedianSelection, SortedReversedAndPatternedRuns)
{
    int bad = 0;
    for (int s : sizes()) {
        std::vector<float> up(s), down(s), organ(s), saw(s), alt(s);
        for (int i = 0; i < s; i++) {
            up[i] = 0.001f * (float)i;
            down[i] = 0.001f * (float)(s - i);
            organ[i] = 0.001f * (float)std::min(i, s - 1 - i);
            saw[i] = 0.001f * (float)(i % 7);
            alt[i] = (i & 1) ? 1.0f + 0.001f * (float)i : -0.001f * (float)i;
        }
        bad += check_cluster(up, "ascending");
        bad += check_cluster(down, "descending");
        bad += check_cluster(organ, "organ pipe");
        bad += check_cluster(saw, "sawtooth");
        bad += check_cluster(alt, "alternating");
        // Runs that put the pivots' sample points on extremes, so that
        // partitions are lopsided and the level budget is spent.
        std::vector<float> spikes(s);
        for (int i = 0; i < s; i++) spikes[i] = (i % 8 == 0 || i == s / 2) ? 9.0f : 0.001f * (float)i;
        bad += check_cluster(spikes, "spikes at the pivot points");
    }
    EXPECT_EQ(bad, 0);
}

TEST(MedianSelection, ExtremeFiniteValues)
{
    std::mt19937 rng(3);
    const float specials[] = {3.4028235e38f, -3.4028235e38f, 1.17549435e-38f, 1.4e-45f,
                              -1.4e-45f, 0.0f, -0.0f, 1.0f, -1.0f};
    int bad = 0;
    for (int s : sizes()) {
        std::uniform_int_distribution<int> pick(0, 8);
        std::vector<float> v(s);
        for (float &x : v) x = specials[pick(rng)];
        bad += check_cluster(v, "extreme finite values");
    }
    EXPECT_EQ(bad, 0);
}

} // namespace

namespace {

/* ksmall_same_moves must leave every value where ks_ksmall leaves it, bit
   for bit: the even-cluster median reads the value below rank k as well. */
int check_same_moves(const std::vector<float> &vals, const std::string &what)
{
    const int s = (int)vals.size();
    int bad = 0;
    for (int k : {s / 2, 0, s - 1, s / 3, (2 * s) / 3}) {
        std::vector<float> want(vals);
        const float w = ks_ksmall(float, want.size(), want.data(), (size_t)k);
        for (bool wide : variants()) {
            std::vector<float> got(vals);
            const float g = morvane::ksmall_same_moves_on(wide ? morvane::ISA_AVX2 : morvane::ISA_BASELINE, got.data(), s, k);
            bool same = bits_of(g) == bits_of(w);
            for (int i = 0; i < s && same; i++) same = bits_of(got[i]) == bits_of(want[i]);
            if (!same) {
                if (!bad)
                    ADD_FAILURE() << what << ": s=" << s << " k=" << k
                                  << (wide ? " (AVX2)" : "") << " moves differ";
                bad++;
            }
        }
    }
    return bad;
}

TEST(MedianSelection, SameMovesAsKsSmall)
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> uni(-1.0f, 2.0f);
    int bad = 0;
    for (int s : sizes()) {
        for (int rep = 0; rep < (s <= 70 ? 10 : 3); rep++) {
            bad += check_same_moves(baf_like(rng, s, 0.02f), "baf near 0");
            bad += check_same_moves(baf_like(rng, s, 0.98f), "baf near 1");
            std::vector<float> v(s), few(s), zeros(s);
            std::uniform_int_distribution<int> pick(0, 3);
            for (int i = 0; i < s; i++) {
                v[i] = uni(rng);
                few[i] = 0.125f * (float)pick(rng);
                int r = pick(rng);
                zeros[i] = r == 0 ? -0.0f : r == 1 ? 0.0f : r == 2 ? -0.01f : 0.01f;
            }
            bad += check_same_moves(v, "uniform");
            bad += check_same_moves(few, "few distinct");
            bad += check_same_moves(zeros, "signed zeros among values");
        }
        std::vector<float> up(s), down(s), same(s, 0.5f), spikes(s);
        for (int i = 0; i < s; i++) {
            up[i] = 0.001f * (float)i;
            down[i] = 0.001f * (float)(s - i);
            spikes[i] = (i % 8 == 0 || i == s / 2) ? 9.0f : 0.001f * (float)i;
        }
        bad += check_same_moves(up, "ascending");
        bad += check_same_moves(down, "descending");
        bad += check_same_moves(same, "all equal");
        bad += check_same_moves(spikes, "spikes");
    }
    EXPECT_EQ(bad, 0);
}

} // namespace
