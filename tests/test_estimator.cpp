// The estimator's steps called directly: marker selection, genotype
// classification for the three GT widths, cluster centring, the regression
// sums and the slope, each with hand-worked expected values.
#include "plugins/estimates.h"
#include "plugins/markers.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <string>
#include <vector>

#include <htslib/kstring.h>
#include <htslib/vcf.h>
#include <htslib/vcfutils.h>

using namespace morvane;

namespace {

/* A header and records parsed from VCF text, the way the reader hands them
   to the record loop. */
class parsed_vcf {
  public:
    parsed_vcf(const std::string &header, const std::vector<std::string> &lines)
    {
        hdr = bcf_hdr_init("r");
        std::string h = header;
        if (!hdr || bcf_hdr_parse(hdr, &h[0]) != 0) ADD_FAILURE() << "header does not parse";
        for (const std::string &l : lines) {
            bcf1_t *rec = bcf_init();
            kstring_t s = {0, 0, nullptr};
            kputs(l.c_str(), &s);
            if (vcf_parse(&s, hdr, rec) != 0) ADD_FAILURE() << "record does not parse: " << l;
            free(s.s);
            recs.push_back(rec);
        }
    }
    ~parsed_vcf()
    {
        for (bcf1_t *r : recs) bcf_destroy(r);
        bcf_hdr_destroy(hdr);
    }
    parsed_vcf(const parsed_vcf &) = delete;
    parsed_vcf &operator=(const parsed_vcf &) = delete;
    int id(const char *name) const { return bcf_hdr_id2int(hdr, BCF_DT_ID, name); }

    bcf_hdr_t *hdr;
    std::vector<bcf1_t *> recs;
};

std::string site(int pos, const std::string &alt, const std::string &info,
                 const std::string &samples = "")
{
    std::string l = "1\t" + std::to_string(pos) + "\t.\tA\t" + alt + "\t.\t.\t" + info;
    if (!samples.empty()) l += "\tGT:BAF\t" + samples;
    return l;
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

} // namespace

/* ---------------------------------------------------------------------------
   Marker selection
   ------------------------------------------------------------------------ */

// The raw ALT frequency from AC/AN, from GT counts, or from a Float tag, and
// whether the default window [0.1, 0.9] of a float threshold takes it. The
// threshold 0.1f widens to 0.10000000149011612 and the upper bound is
// 1 - that = 0.8999999985098839, so a count ratio of exactly 1/10 or 9/10
// falls outside while a Float tag stored as 0.1f (= the bound itself) or 0.9f
// (0.89999997615814209) falls inside.
TEST(Selection, RawFrequencyAndDefaultWindow)
{
    parsed_vcf v(testutil::array_header({}),
                 {site(1, "G", "AC=1;AN=10"), site(2, "G", "AC=9;AN=10"), site(3, "G", "AC=2;AN=10"),
                  site(4, "G", "AF=0.1"), site(5, "G", "AF=0.9"), site(6, "G", "AF=0.09"),
                  site(7, "G", "AC=0;AN=0"), site(8, "G", "AC=1;AN=10;AF=0.5")});
    struct row {
        int rec;
        bool by_tag;
        int ret;
        double af;
        bool in_window;
    } rows[] = {
        {0, false, 0, 0.1, false},
        {1, false, 0, 0.9, false},
        {2, false, 0, 0.2, true},
        {3, true, 0, (double)0.1f, true},
        {4, true, 0, (double)0.9f, true},
        {5, true, 0, (double)0.09f, false},
        // AN 0: the counts give 0/0, a NaN, which the window refuses.
        {6, false, 0, kNan, false},
        // The tag wins over the counts when it is asked for.
        {7, true, 0, 0.5, true},
        // No tag on the record: no frequency at all.
        {0, true, -1, 0, false},
    };
    int *arr = nullptr, marr = 0;
    for (const row &r : rows) {
        SCOPED_TRACE("record " + std::to_string(r.rec) + (r.by_tag ? " by tag" : " by counts"));
        double af = -7;
        int ret = raw_allele_freq(best_isa(), v.hdr, v.recs[r.rec], r.by_tag ? v.id("AF") : -1, &arr, &marr, &af);
        ASSERT_EQ(ret, r.ret);
        if (ret < 0) continue;
        if (isnan(r.af))
            EXPECT_TRUE(isnan(af)) << af;
        else
            EXPECT_EQ(af, r.af);
        EXPECT_EQ(af_in_window(af, 0.1f), r.in_window ? 1 : 0);
    }
    EXPECT_GE(marr, 2);
    free(arr);
}

// Without AC/AN the counts come from the genotypes: 0/0 0/0 0/1 ./. 1 gives
// REF 2+2+1 and ALT 1+1, so 2 of 7 alleles (missing alleles count for
// nothing, the haploid call for one).
TEST(Selection, FrequencyCountedFromGenotypes)
{
    std::vector<std::string> names = testutil::sample_names(5);
    parsed_vcf v(testutil::array_header(names),
                 {site(1, "G", "ALLELE_A=0;ALLELE_B=1", "0/0:0\t0/0:0\t0/1:0.5\t./.:0.5\t1:1")});
    int *arr = nullptr, marr = 0;
    double af = -1;
    ASSERT_EQ(raw_allele_freq(best_isa(), v.hdr, v.recs[0], -1, &arr, &marr, &af), 0);
    EXPECT_EQ(af, 2.0 / 7.0);
    free(arr);
}

// The counts from genotypes against bcf_calc_ac itself, on random diploid
// calls of 7 samples: phased or not, missing alleles, a vector end in either
// slot (haploid or no call), and alleles bcf_calc_ac would refuse (2, beyond
// the record's alleles, and negative ones, which it would count before its
// buffer). A record with any of those is refused; every other gives
// bcf_calc_ac's frequency, bit for bit.
TEST(Selection, FrequencyFromGenotypesAsBcfCalcAc)
{
    bcf_hdr_t *hdr = bcf_hdr_init("w");
    ASSERT_EQ(bcf_hdr_append(hdr, "##contig=<ID=1>"), 0);
    ASSERT_EQ(bcf_hdr_append(hdr, "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"x\">"), 0);
    const int n = 7;
    for (int i = 0; i < n; i++) bcf_hdr_add_sample(hdr, ("S" + std::to_string(i)).c_str());
    ASSERT_EQ(bcf_hdr_sync(hdr), 0);
    const int32_t values[] = {bcf_gt_unphased(0), bcf_gt_unphased(1), bcf_gt_phased(0),
                              bcf_gt_phased(1),   bcf_gt_missing,     bcf_int32_vector_end,
                              bcf_gt_unphased(2), -2,                 bcf_gt_phased(300)};
    uint32_t seed = 5;
    auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
    int *arr = nullptr, marr = 0, refused = 0, counted = 0;
    for (int r = 0; r < 3000; r++) {
        bcf1_t *rec = bcf_init();
        rec->rid = 0;
        rec->pos = r;
        bcf_update_alleles_str(hdr, rec, "A,C");
        int32_t gt[2 * n];
        bool usable = true;
        const int rare = r % 3 == 0 ? 9 : 6; // most records only with usable values
        for (int i = 0; i < n; i++) {
            gt[2 * i] = values[next() % rare];
            gt[2 * i + 1] = values[next() % rare];
            // The second value of a sample is read only after a first that is
            // not a vector end.
            for (int j = 0; j < 2; j++) {
                const int32_t v = gt[2 * i + j];
                if (v == bcf_int32_vector_end) break;
                if (v != bcf_gt_missing && (v >> 1 < 1 || v >> 1 > 2)) usable = false;
            }
        }
        ASSERT_EQ(bcf_update_genotypes(hdr, rec, gt, 2 * n), 0);
        ASSERT_EQ(bcf_unpack(rec, BCF_UN_ALL), 0);
        double af = -1;
        int ret = raw_allele_freq(best_isa(), hdr, rec, -1, &arr, &marr, &af);
        SCOPED_TRACE("record " + std::to_string(r));
        if (!usable) {
            EXPECT_EQ(ret, -1);
            refused++;
        } else {
            int ac[2] = {-1, -1};
            ASSERT_EQ(bcf_calc_ac(hdr, rec, ac, BCF_UN_FMT), 1);
            const double want = (double)ac[1] / (double)(ac[0] + ac[1]);
            ASSERT_EQ(ret, 0);
            if (isnan(want))
                EXPECT_TRUE(isnan(af));
            else
                EXPECT_EQ(af, want);
            counted++;
        }
        bcf_destroy(rec);
    }
    EXPECT_GT(refused, 300);
    EXPECT_GT(counted, 1500);
    free(arr);
    bcf_hdr_destroy(hdr);
}

// Both bounds belong to the window; a threshold of 0.5 keeps only 0.5 and a
// threshold above 0.5 keeps nothing.
TEST(Selection, WindowBounds)
{
    const double lo = (double)0.1f, hi = 1.0 - (double)0.1f;
    struct row {
        double af;
        float thr;
        int in;
    } rows[] = {
        {lo, 0.1f, 1},
        {nextafter(lo, 0), 0.1f, 0},
        {hi, 0.1f, 1},
        {nextafter(hi, 1), 0.1f, 0},
        {0.5, 0.1f, 1},
        {kNan, 0.1f, 0},
        {0.5, 0.5f, 1},
        {nextafter(0.5, 0), 0.5f, 0},
        {nextafter(0.5, 1), 0.5f, 0},
        {0.5, 0.6f, 0},
        {0.4, 0.6f, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(af_in_window(r.af, r.thr), r.in) << "af " << r.af << " threshold " << r.thr;
}

// ALLELE_A and ALLELE_B are narrowed to their low 8 bits before any test:
// 256 acts as 0, 257 as 1, 513 as 1, 255 as -1; -255 is 0x..ff01 and acts
// as 1. A missing value ('.') is stored as the int8 missing -128.
TEST(Selection, MarkerAllelesNarrowedToEightBits)
{
    struct row {
        const char *info;
        int ret;
        int a, b;
    } rows[] = {
        {"ALLELE_A=0;ALLELE_B=1", 0, 0, 1},
        {"ALLELE_A=1;ALLELE_B=0", 0, 1, 0},
        {"ALLELE_A=0;ALLELE_B=0", 0, 0, 0},
        {"ALLELE_A=1;ALLELE_B=1", 0, 1, 1},
        {"ALLELE_A=256;ALLELE_B=257", 0, 0, 1},
        {"ALLELE_A=257;ALLELE_B=256", 0, 1, 0},
        {"ALLELE_A=513;ALLELE_B=-255", 0, 1, 1},
        {"ALLELE_A=0;ALLELE_B=255", -1, 0, 0},
        {"ALLELE_A=255;ALLELE_B=1", -1, 0, 0},
        {"ALLELE_A=-1;ALLELE_B=1", -1, 0, 0},
        {"ALLELE_A=0;ALLELE_B=2", -1, 0, 0},
        {"ALLELE_A=2;ALLELE_B=1", -1, 0, 0},
        {"ALLELE_A=258;ALLELE_B=1", -1, 0, 0},
        {"ALLELE_A=.;ALLELE_B=1", -1, 0, 0},
        {"ALLELE_A=0", -1, 0, 0},
        {"ALLELE_B=1", -1, 0, 0},
        {"AC=1;AN=4", -1, 0, 0},
    };
    std::vector<std::string> lines;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
        lines.push_back(site((int)i + 1, "G", rows[i].info));
    parsed_vcf v(testutil::array_header({}), lines);
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        SCOPED_TRACE(rows[i].info);
        int8_t a = 99, b = 99;
        ASSERT_EQ(marker_alleles(v.recs[i], v.id("ALLELE_A"), v.id("ALLELE_B"), &a, &b), rows[i].ret);
        if (rows[i].ret == 0) {
            EXPECT_EQ(a, rows[i].a);
            EXPECT_EQ(b, rows[i].b);
        }
    }
}

// Fold first (only above 0.5), then turn toward B: ALT frequency 0.7 hands on
// 0.7 (B = ALT), 1 - 0.7 (B = REF); with --use-MAF 1 - 0.7 (B = ALT) and
// 1 - (1 - 0.7) (B = REF), in double. 0.5 is not folded (1 - 0.5 would be
// the same number, so only the values around it can tell).
TEST(Selection, MinorFoldAndOrientation)
{
    struct row {
        double af;
        int use_maf;
        int8_t allele_b;
        double expect;
    } rows[] = {
        {0.7, 0, 1, 0.7},
        {0.7, 0, 0, 1.0 - 0.7},
        {0.7, 1, 1, 1.0 - 0.7},
        {0.7, 1, 0, 1.0 - (1.0 - 0.7)},
        {0.3, 1, 1, 0.3},
        {0.3, 1, 0, 1.0 - 0.3},
        {0.5, 1, 1, 0.5},
        {0.5, 1, 0, 0.5},
        {nextafter(0.5, 1), 1, 1, 1.0 - nextafter(0.5, 1)},
        {0.15, 0, 0, 1.0 - 0.15},
    };
    for (const row &r : rows)
        EXPECT_EQ(b_allele_freq(r.af, r.use_maf, r.allele_b), r.expect)
            << "af " << r.af << " use_maf " << r.use_maf << " B " << (int)r.allele_b;
}

/* ---------------------------------------------------------------------------
   Genotype classification
   ------------------------------------------------------------------------ */

namespace {

// One raw GT value, spelled out so the same table can be stored in each width.
enum gt_kind { UNPHASED, PHASED, MISSING, MISSING_PHASED, VECTOR_END, INT_MISSING, RAW };
struct gt_value {
    gt_kind kind;
    int v;
};
const gt_value U0{UNPHASED, 0}, U1{UNPHASED, 1}, U2{UNPHASED, 2}, P0{PHASED, 0}, P1{PHASED, 1},
    MISS{MISSING, 0}, MISSP{MISSING_PHASED, 0}, VEND{VECTOR_END, 0}, IMISS{INT_MISSING, 0};

template <typename T> T vector_end();
template <> int8_t vector_end<int8_t>() { return bcf_int8_vector_end; }
template <> int16_t vector_end<int16_t>() { return bcf_int16_vector_end; }
template <> int32_t vector_end<int32_t>() { return bcf_int32_vector_end; }

template <typename T> T raw_value(gt_value g)
{
    switch (g.kind) {
    case UNPHASED: return (T)bcf_gt_unphased(g.v);
    case PHASED: return (T)bcf_gt_phased(g.v);
    case MISSING: return (T)bcf_gt_missing;
    case MISSING_PHASED: return (T)(bcf_gt_missing | 1);
    case VECTOR_END: return vector_end<T>();
    case INT_MISSING: return std::numeric_limits<T>::min();
    case RAW: return (T)g.v;
    }
    return 0;
}

struct gt_row {
    const char *what;
    gt_value v0, v1;
    // expected class for (A,B) = (0,1), (1,0), (0,0), (1,1)
    int8_t cls[4];
};

const int8_t kAlleles[4][2] = {{0, 1}, {1, 0}, {0, 0}, {1, 1}};

// Hand-written classes. (0,1): 0/0 AA, 0/1 and 1/0 AB, 1/1 BB. (1,0): the
// mirror. (0,0): only 0/0, as AA (the AA test comes first). (1,1): only 1/1,
// as AA. Anything with a missing allele, a vector end in either slot, or an
// allele other than 0 and 1 is 0; the phase bit plays no part.
const gt_row kRows[] = {
    {"0/0", U0, U0, {1, 3, 1, 0}},
    {"0/1", U0, U1, {2, 2, 0, 0}},
    {"1/0", U1, U0, {2, 2, 0, 0}},
    {"1/1", U1, U1, {3, 1, 0, 1}},
    {"0|0", P0, P0, {1, 3, 1, 0}},
    {"0|1", P0, P1, {2, 2, 0, 0}},
    {"1|0", P1, P0, {2, 2, 0, 0}},
    {"1|1", P1, P1, {3, 1, 0, 1}},
    {"0/0 phase on one", U0, P0, {1, 3, 1, 0}},
    {"./.", MISS, MISS, {0, 0, 0, 0}},
    {".|.", MISSP, MISSP, {0, 0, 0, 0}},
    {"0/.", U0, MISS, {0, 0, 0, 0}},
    {"./1", MISS, U1, {0, 0, 0, 0}},
    {"1|.", P1, MISSP, {0, 0, 0, 0}},
    {". in a diploid record", MISS, VEND, {0, 0, 0, 0}},
    {"haploid 0", U0, VEND, {0, 0, 0, 0}},
    {"haploid 1", P1, VEND, {0, 0, 0, 0}},
    {"vector end first", VEND, U0, {0, 0, 0, 0}},
    {"vector end twice", VEND, VEND, {0, 0, 0, 0}},
    {"0/2", U0, U2, {0, 0, 0, 0}},
    {"2/1", U2, U1, {0, 0, 0, 0}},
    {"2/2", U2, U2, {0, 0, 0, 0}},
    {"allele 62", {UNPHASED, 62}, {UNPHASED, 62}, {0, 0, 0, 0}},
    {"integer missing sentinel", IMISS, IMISS, {0, 0, 0, 0}},
    {"integer missing sentinel and 0", U0, IMISS, {0, 0, 0, 0}},
    {"raw -2 (allele -2)", {RAW, -2}, {RAW, -2}, {0, 0, 0, 0}},
    {"raw -3 (allele -3)", {RAW, -3}, U0, {0, 0, 0, 0}},
    {"raw 127 (allele 62 phased)", {RAW, 127}, U0, {0, 0, 0, 0}},
};

template <typename T, typename F>
void check_width(F classify, const std::vector<gt_row> &rows, const char *width)
{
    const int n = (int)rows.size();
    std::vector<T> raw;
    for (const gt_row &r : rows) {
        raw.push_back(raw_value<T>(r.v0));
        raw.push_back(raw_value<T>(r.v1));
    }
    for (int c = 0; c < 4; c++) {
        std::vector<int8_t> gts(n, 9); // every entry must be rewritten
        int n_aa = -1, n_bb = -1, want_aa = 0, want_bb = 0;
        classify(raw.data(), n, kAlleles[c][0], kAlleles[c][1], gts.data(), &n_aa, &n_bb);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(gts[i], rows[i].cls[c]) << width << " " << rows[i].what << " with A="
                                              << (int)kAlleles[c][0] << " B=" << (int)kAlleles[c][1];
            want_aa += rows[i].cls[c] == GT_AA;
            want_bb += rows[i].cls[c] == GT_BB;
        }
        EXPECT_EQ(n_aa, want_aa) << width << " A=" << (int)kAlleles[c][0] << " B=" << (int)kAlleles[c][1];
        EXPECT_EQ(n_bb, want_bb) << width << " A=" << (int)kAlleles[c][0] << " B=" << (int)kAlleles[c][1];
    }
}

} // namespace

TEST(Classification, SameClassesInAllThreeWidths)
{
    std::vector<gt_row> rows(std::begin(kRows), std::end(kRows));
    check_width<int8_t>(classify_genotypes_int8, rows, "int8");
    check_width<int16_t>(classify_genotypes_int16, rows, "int16");
    check_width<int32_t>(classify_genotypes_int32, rows, "int32");
}

// Allele indexes that only the wider widths can hold must not wrap onto 0 or
// 1: 256 and 257 look like 0 and 1 in 8 bits, 65536 and 65537 in 16 bits.
TEST(Classification, WideAlleleIndexesDoNotWrap)
{
    std::vector<gt_row> wide16 = {
        {"256/256", {UNPHASED, 256}, {UNPHASED, 256}, {0, 0, 0, 0}},
        {"257/257", {UNPHASED, 257}, {UNPHASED, 257}, {0, 0, 0, 0}},
        {"0/257", U0, {UNPHASED, 257}, {0, 0, 0, 0}},
        {"1/0", U1, U0, {2, 2, 0, 0}},
        {"raw 32767", {RAW, 32767}, U0, {0, 0, 0, 0}},
    };
    check_width<int16_t>(classify_genotypes_int16, wide16, "int16");
    std::vector<gt_row> wide32 = wide16;
    wide32.push_back({"65536/65536", {UNPHASED, 65536}, {UNPHASED, 65536}, {0, 0, 0, 0}});
    wide32.push_back({"65537|65537", {PHASED, 65537}, {PHASED, 65537}, {0, 0, 0, 0}});
    wide32.push_back({"raw int32 max", {RAW, 2147483647}, U1, {0, 0, 0, 0}});
    check_width<int32_t>(classify_genotypes_int32, wide32, "int32");
}

// The record-level entry: a record without a diploid GT is not used, and the
// classes of a parsed record match the raw-buffer tables.
TEST(Classification, RecordEntry)
{
    std::vector<std::string> names = testutil::sample_names(4);
    parsed_vcf v(testutil::array_header(names),
                 {site(1, "G", "AC=1;AN=4", "0/0:0\t0|1:0.5\t1/1:1\t0:0"),
                  site(2, "G", "AC=1;AN=4", "0:0\t1:1\t0:0\t.:0"),
                  site(3, "G", "AC=1;AN=4", "0/0/0:0\t0/0/1:0\t0/1/1:0\t1/1/1:0"),
                  "1\t4\t.\tA\tG\t.\t.\tAC=1;AN=4\tBAF\t0\t0\t0\t1"});
    int gt_id = v.id("GT");
    int8_t gts[4];
    int n_aa = -1, n_bb = -1;
    ASSERT_EQ(classify_genotypes(v.recs[0], gt_id, 4, 0, 1, gts, &n_aa, &n_bb), 0);
    EXPECT_EQ(std::vector<int>(gts, gts + 4), (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(n_aa, 1);
    EXPECT_EQ(n_bb, 1);
    memset(gts, 7, sizeof(gts));
    EXPECT_EQ(classify_genotypes(v.recs[1], gt_id, 4, 0, 1, gts, &n_aa, &n_bb), -1) << "all haploid";
    EXPECT_EQ(classify_genotypes(v.recs[2], gt_id, 4, 0, 1, gts, &n_aa, &n_bb), -1) << "triploid";
    EXPECT_EQ(classify_genotypes(v.recs[3], gt_id, 4, 0, 1, gts, &n_aa, &n_bb), -1) << "no GT";
    EXPECT_EQ(gts[0], 7) << "a skipped record leaves the classes alone";
}

// GT held in any type but the three integer widths is not classified. htslib
// encodes whatever the caller gives it, so a header that declares GT as a
// Float pair lets a float GT be built in memory (BCF_BT_FLOAT is 5).
TEST(Classification, FloatGtDeclined)
{
    std::vector<std::string> names = testutil::sample_names(2);
    std::string header = testutil::array_header(names);
    const std::string gt_line = "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    header.replace(header.find(gt_line), gt_line.size(),
                   "##FORMAT=<ID=GT,Number=2,Type=Float,Description=\"Genotype as floats\">\n");
    parsed_vcf v(header, {});
    bcf1_t *rec = bcf_init();
    rec->rid = 0;
    rec->pos = 0;
    bcf_update_alleles_str(v.hdr, rec, "A,G");
    float gt[4] = {2, 2, 2, 4};
    ASSERT_EQ(bcf_update_format_float(v.hdr, rec, "GT", gt, 4), 0);
    bcf_fmt_t *fmt = bcf_get_fmt_id(rec, v.id("GT"));
    ASSERT_TRUE(fmt);
    ASSERT_EQ(fmt->type, BCF_BT_FLOAT);
    ASSERT_EQ(fmt->n, 2);
    int8_t gts[2];
    int n_aa, n_bb;
    // The classification runs on the pipeline's workers, where the process
    // must not end: it declines the type, which the reading thread refuses
    // before (the end-to-end test of a float GT).
    EXPECT_EQ(classify_genotypes(rec, v.id("GT"), 2, 0, 1, gts, &n_aa, &n_bb), -1);
    bcf_destroy(rec);
}

/* ---------------------------------------------------------------------------
   Cluster centring
   ------------------------------------------------------------------------ */

// The cluster median as htslib's ks_ksmall leaves it, worked by hand.
//
// s = 4, k = 2, values in sample order 4u 3u 2u 1u (u = 0.125):
//   low=0 high=3 mid=1. a[3]=1u < a[1]=3u: swap -> 4 1 2 3. a[3]=3u < a[0]=4u:
//   swap -> 3 1 2 4. a[0] < a[1]? no. Swap mid with low+1 (same slot).
//   Pivot a[0]=3u; ll=1, hh=3. ++ll: a[2]=2u < 3u, ++ll: a[3]=4u stops, ll=3.
//   --hh: 3u < a[2]=2u? no, hh=2. hh < ll: break. Swap a[0], a[2] -> 2 1 3 4.
//   hh=2 <= k: low=3; hh >= k: high=1. high <= low: return a[2] = 3u.
//   w = a[1] = 1u (not 2u), so the median is (3u + 1u) / 2 = 2u = 0.25, below
//   the mean of the two middle values, 2.5u = 0.3125.
// s = 4, ascending 1u 2u 3u 4u: the first partition leaves 1 2 3 4 with
//   low=2; the last pair returns a[2]=3u, w=a[1]=2u: 2.5u (the mean).
// s = 6, k = 3, descending 6v..1v (v = 0.0625):
//   low=0 high=5 mid=2. a[5]=1v < a[2]=4v: swap -> 6 5 1 3 2 4. a[5]=4v <
//   a[0]=6v: swap -> 4 5 1 3 2 6. a[0] < a[2]? no. Swap a[2], a[1] ->
//   4 1 5 3 2 6. Pivot 4v; ll=1, hh=5. ++ll: a[2]=5v stops (ll=2); --hh:
//   a[4]=2v stops (hh=4); swap -> 4 1 2 3 5 6. ++ll: a[3]=3v < 4v, a[4]=5v
//   stops (ll=4); --hh: a[3]=3v stops (hh=3); hh < ll: break. Swap a[0], a[3]
//   -> 3 1 2 4 5 6. hh=3 <= k: low=4; hh >= k: high=2; return a[3] = 4v.
//   w = a[2] = 2v (not 3v): (4v + 2v) / 2 = 3v = 0.1875, the textbook 3.5v.
// s = 6 ascending 1v..6v: partitions end with 2 1 3 4 5 6, a[3]=4v, w=a[2]=3v.
// s = 2: the pair is ordered and a[1] returned; w = a[0]: the mean.
// s = 1, 3, 5: the value of rank s/2, whatever the order.
TEST(Centring, ClusterMedianHandWorked)
{
    struct row {
        std::vector<float> vals;
        float median;
    } rows[] = {
        {{0.3f}, 0.3f},
        {{0.75f, 0.25f}, 0.5f},
        {{0.25f, 0.75f}, 0.5f},
        {{0.375f, 0.125f, 0.25f}, 0.25f},
        {{0.5f, 0.375f, 0.25f, 0.125f}, 0.25f},
        {{0.125f, 0.25f, 0.375f, 0.5f}, 0.3125f},
        {{0.0625f, 0.5f, 0.25f, 0.125f, 0.375f}, 0.25f},
        {{0.375f, 0.3125f, 0.25f, 0.1875f, 0.125f, 0.0625f}, 0.1875f},
        {{0.0625f, 0.125f, 0.1875f, 0.25f, 0.3125f, 0.375f}, 0.21875f},
        // Ties: 0 0 1 1 has the middle pair 0, 1.
        {{1.0f, 1.0f, 0.0f, 0.0f}, 0.5f},
    };
    for (const row &r : rows) {
        std::vector<float> v = r.vals;
        EXPECT_EQ(cluster_median(v.data(), (int)v.size()), r.median)
            << "cluster of " << r.vals.size() << " starting " << r.vals[0];
    }
}


// An even cluster's sum and halving are single-precision operations: two
// values near the float maximum overflow to infinity in the sum (a double sum
// would halve back to a finite float). Halving is exact otherwise, so no
// ordinary value can tell the two precisions apart.
TEST(Centring, EvenMedianSumIsSingle)
{
    float v[2] = {3e38f, 3e38f};
    EXPECT_EQ(cluster_median(v, 2), std::numeric_limits<float>::infinity());
}

// Only the homozygous samples with a finite BAF are gathered, each class in
// sample order: missing (htslib's NaN), other NaNs and infinities stay out,
// and so do AB and unused samples. AA values fill vals from the front, BB
// values from just past the AA calls' room (5 AA calls here: from vals[6]);
// the slots in between take stray values and are not looked at.
TEST(Centring, ClustersOfFiniteValuesInSampleOrder)
{
    const float inf = std::numeric_limits<float>::infinity();
    float missing;
    bcf_float_set_missing(missing);
    const int8_t gts[] = {1, 3, 1, 0, 1, 2, 1, 3, 1, 3, 3};
    const float baf[] = {0.1f, NAN, inf, 0.2f, -inf, 0.3f, 0.4f, 0.9f, missing, 0.95f, 0.8f};
    float vals[13];
    int s_aa = -1, s_bb = -1;
    EXPECT_EQ(gather_clusters_on(best_isa(), baf, gts, 11, 5, vals, &s_aa, &s_bb), 5);
    EXPECT_EQ(s_aa, 2);
    EXPECT_EQ(vals[0], 0.1f);
    EXPECT_EQ(vals[1], 0.4f);
    EXPECT_EQ(s_bb, 3);
    EXPECT_EQ(vals[6], 0.9f);
    EXPECT_EQ(vals[7], 0.95f);
    EXPECT_EQ(vals[8], 0.8f);
    const float all_missing[] = {missing, NAN, -inf};
    const int8_t aa3[] = {1, 1, 1};
    EXPECT_EQ(gather_clusters_on(best_isa(), all_missing, aa3, 3, 3, vals, &s_aa, &s_bb), 0);
    EXPECT_EQ(s_aa, 0);
    EXPECT_EQ(s_bb, 0);
}

// BAF values are read where they stand in a record, at any byte offset.
TEST(Centring, UnalignedBafValues)
{
    const float vals[] = {0.1f, 0.9f, 0.3f};
    const int8_t gts[] = {GT_AA, GT_BB, GT_AA};
    unsigned char bytes[3 * sizeof(float) + 1];
    memcpy(bytes + 1, vals, sizeof(vals));
    float out[5];
    int s_aa, s_bb;
    EXPECT_EQ(gather_clusters_on(best_isa(), bytes + 1, gts, 3, 2, out, &s_aa, &s_bb), 3);
    EXPECT_EQ(out[0], 0.1f);
    EXPECT_EQ(out[1], 0.3f);
    EXPECT_EQ(out[3], 0.9f);
}

// Clamping into [0, 1] touches finite values only; NaN and infinities stay
// what they are (they count as missing later). -0 is not below 0.
TEST(Centring, TruncateClampsFiniteValuesOnly)
{
    const float inf = std::numeric_limits<float>::infinity();
    float missing;
    bcf_float_set_missing(missing);
    float baf[] = {-0.05f, 1.2f, 0.5f, 0.0f, 1.0f, missing, inf, -inf, -0.0f,
                   nextafterf(1.0f, 2.0f), nextafterf(0.0f, -1.0f)};
    truncate_bafs(baf, 11);
    EXPECT_EQ(baf[0], 0.0f);
    EXPECT_EQ(baf[1], 1.0f);
    EXPECT_EQ(baf[2], 0.5f);
    EXPECT_EQ(baf[3], 0.0f);
    EXPECT_EQ(baf[4], 1.0f);
    EXPECT_TRUE(bcf_float_is_missing(baf[5]));
    EXPECT_EQ(baf[6], inf);
    EXPECT_EQ(baf[7], -inf);
    EXPECT_TRUE(baf[8] == 0.0f && signbit(baf[8]));
    EXPECT_EQ(baf[9], 1.0f);
    EXPECT_EQ(baf[10], 0.0f);
}

/* ---------------------------------------------------------------------------
   Regression sums and the slope
   ------------------------------------------------------------------------ */

namespace {

struct sums_store {
    explicit sums_store(int n, float init = 0.0f, int n_init = 0)
        : sumx2(n, init), sumxy(n, init * 2), sumx(n, init * 3), sumy(n, init * 4), cnt(n, n_init)
    {
    }
    sample_sums_t view()
    {
        return sample_sums_t{sumx2.data(), sumxy.data(), sumx.data(), sumy.data(), cnt.data(),
                             nullptr,      nullptr,      nullptr,     nullptr,     nullptr};
    }
    std::vector<float> sumx2, sumxy, sumx, sumy;
    std::vector<int> cnt;
};

/* The double sums of --stats beside a sums_store's view. */
struct stats_store {
    explicit stats_store(int n, double init = 0.0)
        : sx(n, init), sy(n, init), sxx(n, init), sxy(n, init), syy(n, init)
    {
    }
    void attach(sample_sums_t *v)
    {
        v->sx = sx.data();
        v->sy = sy.data();
        v->sxx = sxx.data();
        v->sxy = sxy.data();
        v->syy = syy.data();
    }
    std::vector<double> sx, sy, sxx, sxy, syy;
};

} // namespace

// Three records for one AA and two BB samples (the second BB sample far from
// its cluster, so that 1 - baf is not exact in single). Each sum is updated as
// float(double(sum) + double term), with the centre subtracted in single
// precision and x, y, x*x, x*y formed in double. The expected bits were
// computed independently, step by step, with exact double arithmetic and
// rounding to binary32 after every single-precision step. Each of the wrong
// precisions gives other bits here:
//   adding the terms in single (float(sum + float(term))): AA sumx2 0x1.203854p-1;
//   x, y and the products in single: AA sumx2 0x1.203854p-1;
//   the centre subtracted in double: AA sumy 0x1.f7ced8p-4,
//     BB sumxy 0x1.08cc74p-3, BB sumy 0x1.683e40p-3;
//   x = 1 - af for BB rounded to single: second BB sumxy 0x1.459d88p+0;
//   y = 1 - baf for BB rounded to single: second BB sumxy 0x1.459d88p+0,
//     sumy 0x1.0b0554p+1.
TEST(Sums, PrecisionOfEveryUpdate)
{
    const double afs[3] = {0.3591, 0.2207, 0.6207};
    const float aa_baf[3] = {0.0109f, 0.0549f, 0.0761f}, aa_adj[3] = {0.0161f, 0.0017f, 0.0011f};
    const float bb_baf[3] = {0.915f, 0.8636f, 0.974f}, bb_adj[3] = {-0.0279f, -0.0173f, -0.0263f};
    const float bb2_baf[3] = {0.2163f, 0.2753f, 0.3508f};
    const int8_t gts[3] = {GT_AA, GT_BB, GT_BB};
    sums_store s(3);
    sample_sums_t v = s.view();
    for (int r = 0; r < 3; r++) {
        const float baf[3] = {aa_baf[r], bb_baf[r], bb2_baf[r]};
        add_points_on(best_isa(), baf, gts, 0, 3, afs[r], aa_adj[r], bb_adj[r], &v);
    }
    EXPECT_EQ(s.sumx2[0], 0x1.203856p-1f);
    EXPECT_EQ(s.sumxy[0], 0x1.ce3ec8p-5f);
    EXPECT_EQ(s.sumx[0], 0x1.3353f8p+0f);
    EXPECT_EQ(s.sumy[0], 0x1.f7cedap-4f);
    EXPECT_EQ(s.cnt[0], 3);
    EXPECT_EQ(s.sumx2[1], 0x1.29743ap+0f);
    EXPECT_EQ(s.sumxy[1], 0x1.08cc76p-3f);
    EXPECT_EQ(s.sumx[1], 0x1.ccac08p+0f);
    EXPECT_EQ(s.sumy[1], 0x1.683e48p-3f);
    EXPECT_EQ(s.cnt[1], 3);
    EXPECT_EQ(s.sumx2[2], 0x1.29743ap+0f);
    EXPECT_EQ(s.sumxy[2], 0x1.459d8ap+0f);
    EXPECT_EQ(s.sumx[2], 0x1.ccac08p+0f);
    EXPECT_EQ(s.sumy[2], 0x1.0b0552p+1f);
    EXPECT_EQ(s.cnt[2], 3);
}

// A BAF that is not a finite number adds no point: the sample's sums and its
// count stay as they were, in either homozygous class. AB and unused samples
// never change. The finite AA and BB samples of the same record do count:
//   AA, af 0.25, centre 0.0625: x 0.25, y 0.25 - 0.0625 = 0.1875;
//   BB, x 0.75, centre 1 - 0.0625: y = 1 - (0.75 + 0.0625) = 0.1875.
TEST(Sums, NonFiniteBafAddsNoPoint)
{
    const float inf = std::numeric_limits<float>::infinity();
    float missing;
    bcf_float_set_missing(missing);
    const int8_t gts[] = {GT_AA, GT_AA, GT_BB, GT_AA, GT_BB, GT_AB, GT_UNUSED, GT_BB, GT_BB};
    const float baf[] = {0.25f, missing, NAN, inf, -inf, 0.5f, 0.1f, 0.75f, missing};
    sums_store s(9, 1.0f, 5); // sums 1, 2, 3, 4 and count 5 to start with
    sample_sums_t v = s.view();
    add_points_on(best_isa(), baf, gts, 0, 9, 0.25, 0.0625f, -0.0625f, &v);
    EXPECT_EQ(s.sumx2[0], 1.0625f);
    EXPECT_EQ(s.sumxy[0], 2.046875f);
    EXPECT_EQ(s.sumx[0], 3.25f);
    EXPECT_EQ(s.sumy[0], 4.1875f);
    EXPECT_EQ(s.cnt[0], 6);
    EXPECT_EQ(s.sumx2[7], 1.5625f);
    EXPECT_EQ(s.sumxy[7], 2.140625f);
    EXPECT_EQ(s.sumx[7], 3.75f);
    EXPECT_EQ(s.sumy[7], 4.1875f);
    EXPECT_EQ(s.cnt[7], 6);
    for (int i : {1, 2, 3, 4, 5, 6, 8}) {
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_EQ(s.sumx2[i], 1.0f);
        EXPECT_EQ(s.sumxy[i], 2.0f);
        EXPECT_EQ(s.sumx[i], 3.0f);
        EXPECT_EQ(s.sumy[i], 4.0f);
        EXPECT_EQ(s.cnt[i], 5);
    }
}

// A sample without a point keeps its sums bit for bit, even a sum that is
// -0.0 (a sum can round to -0.0 when a tiny negative term underflows, as
// x * y does for an af near a tiny --threshold): adding +0.0 would turn it
// into +0.0, and the slope's sign with it.
TEST(Sums, NoPointKeepsNegativeZeroSums)
{
    const int8_t gts[] = {GT_AB, GT_UNUSED, GT_AA};
    const float baf[] = {0.5f, 0.1f, NAN};
    sums_store s(3, -0.0f);
    stats_store d(3, -0.0);
    sample_sums_t v = s.view();
    d.attach(&v);
    add_points_on(best_isa(), baf, gts, 0, 3, 0.3, 0.0f, 0.0f, &v);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_TRUE(std::signbit(s.sumx2[i]) && std::signbit(s.sumxy[i]) &&
                    std::signbit(s.sumx[i]) && std::signbit(s.sumy[i]));
        EXPECT_TRUE(std::signbit(d.sx[i]) && std::signbit(d.sy[i]) && std::signbit(d.sxx[i]) &&
                    std::signbit(d.sxy[i]) && std::signbit(d.syy[i]));
        EXPECT_EQ(s.cnt[i], 0);
    }
}

// A range of samples adds exactly the points of its own samples: two ranges
// give the bits of one pass over all, and a range leaves the others alone.
// A sample without a point keeps sums of +0.0 (the +0.0 it adds does not
// turn them into -0.0).
TEST(Sums, RangesAddTheirOwnSamplesOnly)
{
    const int8_t gts[] = {GT_AA, GT_BB, GT_AB, GT_AA, GT_BB, GT_UNUSED, GT_BB, GT_AA, GT_AA};
    const float baf[] = {0.01f, 0.97f, 0.5f, 0.04f, 0.93f, 0.2f, NAN, 0.02f, 0.05f};
    sums_store whole(9), split(9), part(9);
    sample_sums_t w = whole.view(), sp = split.view(), pt = part.view();
    for (double af : {0.3, 0.45, 0.7}) {
        add_points_on(best_isa(), baf, gts, 0, 9, af, 0.02f, -0.03f, &w);
        add_points_on(best_isa(), baf, gts, 0, 4, af, 0.02f, -0.03f, &sp);
        add_points_on(best_isa(), baf, gts, 4, 9, af, 0.02f, -0.03f, &sp);
        add_points_on(best_isa(), baf, gts, 2, 5, af, 0.02f, -0.03f, &pt);
    }
    for (int i = 0; i < 9; i++) {
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_EQ(whole.sumx2[i], split.sumx2[i]);
        EXPECT_EQ(whole.sumxy[i], split.sumxy[i]);
        EXPECT_EQ(whole.sumx[i], split.sumx[i]);
        EXPECT_EQ(whole.sumy[i], split.sumy[i]);
        EXPECT_EQ(whole.cnt[i], split.cnt[i]);
        const bool inside = i >= 2 && i < 5;
        EXPECT_EQ(part.sumy[i], inside ? whole.sumy[i] : 0.0f);
        EXPECT_EQ(part.cnt[i], inside ? whole.cnt[i] : 0);
        const bool point = (gts[i] == GT_AA || gts[i] == GT_BB) && !std::isnan(baf[i]);
        EXPECT_EQ(whole.cnt[i], point ? 3 : 0);
        if (!point) {
            EXPECT_FALSE(std::signbit(whole.sumx2[i]) || std::signbit(whole.sumxy[i]) ||
                         std::signbit(whole.sumx[i]) || std::signbit(whole.sumy[i]));
            EXPECT_EQ(whole.sumx2[i], 0.0f);
            EXPECT_EQ(whole.sumy[i], 0.0f);
        }
    }
}

// The slope with its numerator in single and its denominator in double. The
// sums below (n = 1069) put the estimate on a rounding edge:
//   n*sumxy = 4371.92165..., rounded to float 4371.921875;
//   sumx*sumy = 3932.69771..., rounded to float 3932.69775390625;
//   numerator (float) 439.22412109375;
//   denominator (double, exact) 1069*201.92414855957031 - 440.27340698242188^2
//     = 22016.241914271377;
//   m = 0.019950004310637..., printed 0.0200.
// A double numerator (439.2240004100313) gives 0.0199499988..., and a float
// denominator (22016.25) gives 0.0199499969...: both print 0.0199.
TEST(Estimate, NumeratorSingleDenominatorDouble)
{
    double m = contamination_estimate(0x1.93d92ap+7f, 0x1.05be24p+2f, 0x1.b845fep+8f, 0x1.1dd636p+3f, 1069);
    EXPECT_EQ(m, 439.22412109375 / 22016.241914271377);
    char buf[32];
    snprintf(buf, sizeof(buf), "%.4f", m);
    EXPECT_STREQ(buf, "0.0200");
}

TEST(Estimate, EdgeCases)
{
    char buf[32];
    // One point at x = 0.25: n*x*x - x*x is exactly 0, so NaN with its sign
    // bit clear (printed "nan").
    double m = contamination_estimate(0.0625f, 0.25f * 0.5f, 0.25f, 0.5f, 1);
    EXPECT_TRUE(isnan(m) && !signbit(m));
    snprintf(buf, sizeof(buf), "%.4f", m);
    EXPECT_STREQ(buf, "nan");
    // Nothing counted.
    m = contamination_estimate(0, 0, 0, 0, 0);
    EXPECT_TRUE(isnan(m) && !signbit(m));
    // A negative zero denominator counts as 0.
    m = contamination_estimate(-0.0f, 0, 0, 0, 1);
    EXPECT_TRUE(isnan(m) && !signbit(m));
    // One point at x = 0.15 with y = 0: float(0.0225) - float(0.15)^2 is
    // 0.0225000009 - 0.0225000018 = -8.9e-10, not 0; the numerator is 0, so
    // the estimate is 0 / negative = -0, printed with its sign.
    m = contamination_estimate(0x1.70a3d8p-6f, 0.0f, 0x1.333334p-3f, 0.0f, 1);
    EXPECT_TRUE(m == 0 && signbit(m)) << m;
    snprintf(buf, sizeof(buf), "%.4f", m);
    EXPECT_STREQ(buf, "-0.0000");
    // Sums past the float range: the numerator 3 * inf - inf * inf is
    // inf - inf, a NaN that x86 makes with its sign bit set; printed "nan"
    // all the same.
    const float inf = std::numeric_limits<float>::infinity();
    m = contamination_estimate(0.875f, inf, 1.5f, inf, 3);
    EXPECT_TRUE(isnan(m) && !signbit(m));
    snprintf(buf, sizeof(buf), "%.4f", m);
    EXPECT_STREQ(buf, "nan");
    // Not clamped: points (0.25, 0), (0.75, 0.75) give slope 1.5:
    //   n=2, sumx 1, sumx2 0.625, sumxy 0.5625, sumy 0.75;
    //   (2*0.5625 - 0.75) / (2*0.625 - 1) = 0.375 / 0.25.
    EXPECT_EQ(contamination_estimate(0.625f, 0.5625f, 1.0f, 0.75f, 2), 1.5);
    // (0.25, 0), (0.75, -0.25): (2*-0.1875 + 0.25) / 0.25 = -0.5.
    EXPECT_EQ(contamination_estimate(0.625f, -0.1875f, 1.0f, -0.25f, 2), -0.5);
}

/* ---------------------------------------------------------------------------
   Statistics of the slope (--stats)
   ------------------------------------------------------------------------ */

// The double sums follow the float ones point for point (a non-finite BAF
// adds to neither) and stay in double: x = 0.1 twice gives sx 0.1 + 0.1 and
// sxx 0.1*0.1 + 0.1*0.1 in double, where the float sums round every step.
//   AA sample 0, af 0.1, BAF 0.3125 (centre 0): y 0.3125 twice.
//   BB sample 1, x 0.9, BAF 0.75 (centre 1): y 0.25 twice.
TEST(Sums, DoubleSumsOverTheSamePoints)
{
    float missing;
    bcf_float_set_missing(missing);
    const int8_t gts[] = {GT_AA, GT_BB, GT_AA, GT_AB};
    const float baf[] = {0.3125f, 0.75f, missing, 0.5f};
    sums_store s(4);
    stats_store d(4);
    sample_sums_t v = s.view();
    d.attach(&v);
    for (int r = 0; r < 2; r++) add_points_on(best_isa(), baf, gts, 0, 4, 0.1, 0.0f, 0.0f, &v);
    EXPECT_EQ(d.sx[0], 0.1 + 0.1);
    EXPECT_EQ(d.sxx[0], 0.1 * 0.1 + 0.1 * 0.1);
    EXPECT_NE(d.sxx[0], (double)s.sumx2[0]);
    EXPECT_EQ(d.sy[0], 0.625);
    EXPECT_EQ(d.sxy[0], 0.1 * 0.3125 + 0.1 * 0.3125);
    EXPECT_EQ(d.syy[0], 0.1953125);
    const double x_bb = 1.0 - 0.1;
    EXPECT_EQ(d.sx[1], x_bb + x_bb);
    EXPECT_EQ(d.sxx[1], x_bb * x_bb + x_bb * x_bb);
    EXPECT_EQ(d.sy[1], 0.5);
    EXPECT_EQ(d.sxy[1], x_bb * 0.25 + x_bb * 0.25);
    EXPECT_EQ(d.syy[1], 0.125);
    EXPECT_EQ(s.cnt[0], 2);
    EXPECT_EQ(s.cnt[1], 2);
    for (int i : {2, 3}) {
        EXPECT_EQ(s.cnt[i], 0);
        EXPECT_EQ(d.sx[i], 0.0);
        EXPECT_EQ(d.sy[i], 0.0);
        EXPECT_EQ(d.sxx[i], 0.0);
        EXPECT_EQ(d.sxy[i], 0.0);
        EXPECT_EQ(d.syy[i], 0.0);
    }
}

// Sums whose rounding the end-to-end table cannot show.
//   n 3, Sx 0, Sxx 2, Sxy 1, Syy 0.5 - 2^-60: b = 0.5, Syy_c - b Sxy_c =
//   -2^-60, a perfect fit spoilt by rounding: rss is 0, so stderr 0, t +inf,
//   pval 0 (a square root of the negative value would give nan).
//   n 3, Sx 3, Sxx 3 - 2^-50: Sxx_c = -2^-50, not positive: all nan.
//   Infinite or NaN sums (a BAF near the float range): nan, printed "nan"
//   and not "-nan", which is what x86 makes of inf - inf.
TEST(SlopeStats, RoundingAndNaN)
{
    slope_stats_t st = slope_stats(3, 0, 0, 2, 1, 0.5 - 0x1p-60);
    EXPECT_EQ(st.std_err, 0.0);
    EXPECT_EQ(st.tval, INFINITY);
    EXPECT_EQ(st.pval, 0.0);

    st = slope_stats(3, 3, 0, 3 - 0x1p-50, 0, 1);
    EXPECT_TRUE(isnan(st.std_err) && isnan(st.tval) && isnan(st.pval));

    const double inf = INFINITY;
    const double sums[][5] = {{inf, 1, inf, 1, 1}, {1, inf, 2, inf, inf}, {1, NAN, 2, 1, 1}, {1, 1, 2, 1, NAN}};
    for (const auto &s : sums) {
        st = slope_stats(5, s[0], s[1], s[2], s[3], s[4]);
        char buf[64];
        snprintf(buf, sizeof(buf), "%.3g %.3f %.3g", st.std_err, st.tval, st.pval);
        EXPECT_STREQ(buf, "nan nan nan");
    }
}

TEST(SlopeStats, CallRate)
{
    EXPECT_EQ(call_rate(3, 6), 0.5);
    EXPECT_EQ(call_rate(0, 6), 0.0);
    const double none = call_rate(0, 0);
    EXPECT_TRUE(isnan(none) && !signbit(none));
}
