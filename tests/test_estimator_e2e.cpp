// The estimator through plugin-host: small fixtures whose tables are worked
// out by hand, each run on bgzipped VCF and on BCF, and accuracy on
// simulated cohorts with known contamination.
#include "testutil.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <htslib/hts.h>
#include <htslib/vcf.h>

using namespace testutil;

namespace {

struct inputs {
    std::string vcf_gz, bcf;
};

/* The same records as bgzipped VCF and as BCF. */
inputs make_inputs(const temp_dir &dir, const std::string &name, const std::string &vcf_text)
{
    inputs in;
    std::string vcf = dir.file(name + ".vcf");
    write_file(vcf, vcf_text);
    in.vcf_gz = dir.file(name + ".vcf.gz");
    in.bcf = dir.file(name + ".bcf");
    bgzip_file(vcf, in.vcf_gz);
    convert_vcf(vcf, in.bcf, "wb");
    return in;
}

/* Runs the plugin on both forms of the input; the two runs must agree in
   every byte. Returns the VCF run. */
run_result run_both(const inputs &in, std::vector<std::string> args)
{
    std::vector<std::string> a = args, b = args;
    a.push_back(in.vcf_gz);
    b.push_back(in.bcf);
    run_result ra = run_plugin(a), rb = run_plugin(b);
    EXPECT_EQ(ra.status, rb.status) << "VCF and BCF runs differ in status";
    EXPECT_EQ(ra.out, rb.out) << "VCF and BCF runs differ in the table";
    EXPECT_EQ(ra.err, rb.err) << "VCF and BCF runs differ on standard error";
    return ra;
}

std::string rec(int pos, const std::string &info, const std::vector<std::string> &samples,
                const std::string &alt = "G", const std::string &format = "GT:BAF")
{
    std::string l = "1\t" + std::to_string(pos) + "\t.\tA\t" + alt + "\t.\t.\t" + info + "\t" + format;
    for (const std::string &s : samples) l += "\t" + s;
    return l + "\n";
}

} // namespace

/* ---------------------------------------------------------------------------
   The road of one marker
   ------------------------------------------------------------------------ */

// Three biallelic records, eight samples, allele counts from INFO/AC and AN
// (which need not agree with the genotypes). Every value is a short binary
// fraction, so every sum is exact in single precision and the slopes are
// exact.
//
// R1 at 100: AC 1 of AN 4, ALLELE_A=0 ALLELE_B=1: af = 0.25.
//   AA (0/0) S1..S5, BAF .09375 .0625 .046875 .078125 .03125: a cluster of 5
//   takes its median, .0625, as centre; x = .25, y = BAF - .0625 =
//   .03125 0 -.015625 .015625 -.03125. S6 AB adds nothing; S7 BB alone keeps
//   the nominal centre 1: x = .75, y = 1 - .9375 = .0625. S8 ./. nothing.
// R2 at 200: AC 3 of 4: af = .75.
//   BB (1/1) S1..S5, BAF .9375 .96875 .984375 .953125 1: median .96875, so
//   the BB adjustment is .96875 - 1 = -.03125; x = 1 - .75 = .25,
//   y = 1 - (BAF + .03125) = .03125 0 -.015625 .015625 -.03125.
//   AA S6 (.0625) and S8 (0), a cluster of 2: nominal 0, x = .75, y = BAF.
// R3 at 300: AC 1 of 4 but ALLELE_A=1 ALLELE_B=0: the B allele is REF, so
//   af = 1 - .25 = .75; 1/1 is AA (x = .75) and 0/0 is BB (x = .25).
//   AA S1..S5, BAF .125 .03125 .046875 .015625 0: median .03125, y =
//   .09375 0 .015625 -.015625 -.03125. BB S6 (.875) and S7 (1), nominal:
//   y = .125 and 0. S8 1/0 is AB.
//
// Sums and slopes, m = (n Sxy - Sx Sy) / (n Sxx - Sx^2):
//   S1: x .25 .25 .75, y .03125 .03125 .09375: n 3, Sx 1.25, Sxx .6875,
//       Sxy .0859375, Sy .15625: (.2578125 - .1953125) / (2.0625 - 1.5625)
//       = .0625 / .5 = .125.
//   S2: all y 0: 0.
//   S3: y -.015625 -.015625 .015625: Sxy .00390625, Sy -.015625:
//       (.01171875 + .01953125) / .5 = .0625.   S4: the mirror, -.0625.
//   S5: all y -.03125: Sxy -.0390625, Sy -.09375: (-.1171875 + .1171875) = 0.
//   S6: (.75, .0625), (.25, .125): n 2, Sx 1, Sxx .625, Sxy .078125,
//       Sy .1875: (.15625 - .1875) / (1.25 - 1) = -.125.
//   S7: (.75, .0625), (.25, 0): Sxy .046875, Sy .0625: (.09375 - .0625) / .25
//       = .125.
//   S8: one point at x .75: n Sxx - Sx^2 = .5625 - .5625 = 0: nan.
std::string road_vcf(const std::string &s8_r1 = "./.", const std::string &s8_r3 = "1/0")
{
    return array_header(sample_names(8)) +
           rec(100, "AC=1;AN=4;ALLELE_A=0;ALLELE_B=1",
               {"0/0:0.09375", "0/0:0.0625", "0/0:0.046875", "0/0:0.078125", "0/0:0.03125",
                "0/1:0.5", "1/1:0.9375", s8_r1 + ":0.5"}) +
           rec(200, "AC=3;AN=4;ALLELE_A=0;ALLELE_B=1",
               {"1/1:0.9375", "1/1:0.96875", "1/1:0.984375", "1/1:0.953125", "1/1:1",
                "0/0:0.0625", "0/1:0.5", "0/0:0"}) +
           rec(300, "AC=1;AN=4;ALLELE_A=1;ALLELE_B=0",
               {"1/1:0.125", "1/1:0.03125", "1/1:0.046875", "1/1:0.015625", "1/1:0",
                "0/0:0.875", "0/0:1", s8_r3 + ":0.5"});
}

const char *kRoadTable = "sample_id\tmorvane\tNhom\n"
                         "S1\t0.1250\t3\n"
                         "S2\t0.0000\t3\n"
                         "S3\t0.0625\t3\n"
                         "S4\t-0.0625\t3\n"
                         "S5\t0.0000\t3\n"
                         "S6\t-0.1250\t2\n"
                         "S7\t0.1250\t2\n"
                         "S8\tnan\t1\n";

TEST(EstimatorRun, RoadOfOneMarker)
{
    temp_dir dir;
    inputs in = make_inputs(dir, "road", road_vcf());
    run_result r = run_both(in, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRoadTable);
    EXPECT_EQ(r.err, small_sample_warning(8));
}

// htslib stores GT in the narrowest width that holds every value of the
// record: an allele index of 100 makes R1's GT 16-bit and one of 20000 makes
// R3's 32-bit. S8 is not usable at either (./. or 1/0 before, an allele the
// record lacks now), so the table is the same to the byte.
TEST(EstimatorRun, GtWidthsGiveTheSameTable)
{
    temp_dir dir;
    inputs in = make_inputs(dir, "wide", road_vcf("0/100", "20000/1"));
    // The widths really are 16 and 32 bits in the BCF.
    htsFile *fh = hts_open(in.bcf.c_str(), "r");
    ASSERT_TRUE(fh);
    bcf_hdr_t *hdr = bcf_hdr_read(fh);
    bcf1_t *line = bcf_init();
    std::vector<int> types;
    while (bcf_read(fh, hdr, line) == 0) {
        bcf_unpack(line, BCF_UN_FMT);
        types.push_back(bcf_get_fmt_id(line, bcf_hdr_id2int(hdr, BCF_DT_ID, "GT"))->type);
    }
    bcf_destroy(line);
    bcf_hdr_destroy(hdr);
    hts_close(fh);
    EXPECT_EQ(types, (std::vector<int>{BCF_BT_INT16, BCF_BT_INT8, BCF_BT_INT32}));

    run_result r = run_both(in, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRoadTable);
    EXPECT_EQ(r.err, small_sample_warning(8));
}

// A GT stored as floats (a header may declare it so, and BCF keeps the type)
// ends the run when the first marker reaches classification: nothing of the
// table is written.
TEST(EstimatorRun, FloatGtIsFatal)
{
    temp_dir dir;
    std::string header = array_header(sample_names(2));
    const std::string gt_line = "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    header.replace(header.find(gt_line), gt_line.size(),
                   "##FORMAT=<ID=GT,Number=2,Type=Float,Description=\"Genotype as floats\">\n");
    std::string path = dir.file("float_gt.bcf");
    {
        htsFile *fh = hts_open(path.c_str(), "wb");
        bcf_hdr_t *hdr = bcf_hdr_init("w");
        std::string h = header;
        ASSERT_EQ(bcf_hdr_parse(hdr, &h[0]), 0);
        ASSERT_EQ(bcf_hdr_write(fh, hdr), 0);
        bcf1_t *line = bcf_init();
        line->rid = 0;
        line->pos = 99;
        bcf_update_alleles_str(hdr, line, "A,G");
        int32_t ab[2] = {0, 1};
        bcf_update_info_int32(hdr, line, "ALLELE_A", &ab[0], 1);
        bcf_update_info_int32(hdr, line, "ALLELE_B", &ab[1], 1);
        float af = 0.25f;
        bcf_update_info_float(hdr, line, "AF", &af, 1);
        float gt[4] = {2, 2, 2, 4};
        bcf_update_format_float(hdr, line, "GT", gt, 4);
        float baf[2] = {0.0f, 0.5f};
        bcf_update_format_float(hdr, line, "BAF", baf, 2);
        ASSERT_EQ(bcf_write(fh, hdr, line), 0);
        bcf_destroy(line);
        bcf_hdr_destroy(hdr);
        ASSERT_EQ(hts_close(fh), 0);
    }
    expect_refused({"--tag", "AF", path}, "Unexpected type 5\n");
}

/* ---------------------------------------------------------------------------
   Marker selection
   ------------------------------------------------------------------------ */

namespace {

/* The Nhom column of a table, sample by sample. */
std::vector<std::string> nhom_column(const std::string &table)
{
    std::vector<std::string> col;
    std::vector<std::vector<std::string>> rows = parse_table(table);
    for (size_t i = 1; i < rows.size(); i++) col.push_back(rows[i].size() == 3 ? rows[i][2] : "?");
    return col;
}

} // namespace

// One record per run, eight samples: S1..S4 0/0, S5..S8 1/1. A record that
// is used gives every homozygous sample one genotype (Nhom 1); a record that
// is left out gives 0 everywhere. Which samples count also shows how
// ALLELE_A and ALLELE_B were read: with both at 0 only 0/0 is AA, with both
// at 1 only 1/1.
TEST(EstimatorRun, MarkerSelection)
{
    const std::vector<std::string> hom = {"0/0:0", "0/0:0", "0/0:0", "0/0:0",
                                          "1/1:1", "1/1:1", "1/1:1", "1/1:1"};
    const std::vector<std::string> all = {"1", "1", "1", "1", "1", "1", "1", "1"};
    const std::vector<std::string> none = {"0", "0", "0", "0", "0", "0", "0", "0"};
    const std::vector<std::string> ref_hom = {"1", "1", "1", "1", "0", "0", "0", "0"};
    const std::vector<std::string> alt_hom = {"0", "0", "0", "0", "1", "1", "1", "1"};
    const std::string ab = ";ALLELE_A=0;ALLELE_B=1";
    struct row {
        const char *what;
        std::string alt, info;
        std::vector<std::string> samples;
        bool by_tag;
        std::vector<std::string> nhom;
        std::string format;
    } rows[] = {
        {"2 of 10 passes", "G", "AC=2;AN=10" + ab, hom, false, all, "GT:BAF"},
        {"one allele", ".", "AN=10" + ab, hom, false, none, "GT:BAF"},
        {"three alleles", "G,T", "AC=2,1;AN=10" + ab, hom, false, none, "GT:BAF"},
        {"AN 0", "G", "AC=0;AN=0" + ab, hom, false, none, "GT:BAF"},
        {"1 of 10 is below 0.1f", "G", "AC=1;AN=10" + ab, hom, false, none, "GT:BAF"},
        {"9 of 10 is above 1 - 0.1f", "G", "AC=9;AN=10" + ab, hom, false, none, "GT:BAF"},
        {"8 of 10 passes", "G", "AC=8;AN=10" + ab, hom, false, all, "GT:BAF"},
        {"tag 0.1 passes", "G", "AF=0.1" + ab, hom, true, all, "GT:BAF"},
        {"tag 0.9 passes", "G", "AF=0.9" + ab, hom, true, all, "GT:BAF"},
        {"tag 0.09", "G", "AF=0.09" + ab, hom, true, none, "GT:BAF"},
        {"tag 0.91", "G", "AF=0.91" + ab, hom, true, none, "GT:BAF"},
        {"tag absent", "G", "AC=2;AN=10" + ab, hom, true, none, "GT:BAF"},
        {"ALLELE_A absent", "G", "AC=2;AN=10;ALLELE_B=1", hom, false, none, "GT:BAF"},
        {"ALLELE_B absent", "G", "AC=2;AN=10;ALLELE_A=0", hom, false, none, "GT:BAF"},
        {"256 acts as 0", "G", "AC=2;AN=10;ALLELE_A=256;ALLELE_B=0", hom, false, ref_hom, "GT:BAF"},
        {"257 acts as 1", "G", "AC=2;AN=10;ALLELE_A=257;ALLELE_B=1", hom, false, alt_hom, "GT:BAF"},
        {"255 acts as -1", "G", "AC=2;AN=10;ALLELE_A=0;ALLELE_B=255", hom, false, none, "GT:BAF"},
        {"ALLELE_A -1", "G", "AC=2;AN=10;ALLELE_A=-1;ALLELE_B=1", hom, false, none, "GT:BAF"},
        {"ALLELE_B 2", "G", "AC=2;AN=10;ALLELE_A=0;ALLELE_B=2", hom, false, none, "GT:BAF"},
        // Counted from GT: 4 x 0/0, 1 x 0/1 and 3 x ./. is ALT 1 of 10.
        {"GT counts 1 of 10", "G", ab.substr(1),
         {"0/0:0", "0/0:0", "0/0:0", "0/0:0", "0/1:0.5", "./.:0.5", "./.:0.5", "./.:0.5"}, false,
         none, "GT:BAF"},
        // 4 x 0/0 and 1 x 1/1 is ALT 2 of 10.
        {"GT counts 2 of 10", "G", ab.substr(1),
         {"0/0:0", "0/0:0", "0/0:0", "0/0:0", "1/1:1", "./.:0.5", "./.:0.5", "./.:0.5"}, false,
         {"1", "1", "1", "1", "1", "0", "0", "0"}, "GT:BAF"},
        {"all haploid", "G", "AC=2;AN=10" + ab, {"0:0", "0:0", "0:0", "0:0", "1:1", "1:1", "1:1", "1:1"},
         false, none, "GT:BAF"},
        {"no BAF", "G", "AC=2;AN=10" + ab, {"0/0", "0/0", "0/0", "0/0", "1/1", "1/1", "1/1", "1/1"},
         false, none, "GT"},
        {"two BAF values per sample", "G", "AC=2;AN=10" + ab,
         {"0/0:0,0", "0/0:0,0", "0/0:0,0", "0/0:0,0", "1/1:1,1", "1/1:1,1", "1/1:1,1", "1/1:1,1"},
         false, none, "GT:BAF"},
    };
    temp_dir dir;
    int k = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        inputs in = make_inputs(dir, "sel" + std::to_string(k++),
                                array_header(sample_names(8)) + rec(100, r.info, r.samples, r.alt, r.format));
        run_result res = run_both(in, r.by_tag ? std::vector<std::string>{"--tag", "AF"}
                                               : std::vector<std::string>{});
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, r.by_tag ? "" : small_sample_warning(8));
        EXPECT_EQ(res.out.substr(0, strlen(TABLE_HEADER)), TABLE_HEADER);
        EXPECT_EQ(nhom_column(res.out), r.nhom);
    }
}

// --use-MAF folds before the orientation. One sample; R1 (AF 0.25, B = ALT)
// gives the point (0.25, 0). R2 has ALT frequency 0.75 and the sample AA with
// BAF 0.0625, so y = 0.0625 at x = R2's B-allele frequency:
//   B = ALT: x = 0.75, folded 0.25.
//   B = REF: x = 1 - 0.75 = 0.25, folded 1 - 0.25 = 0.75.
// At x = 0.75 the slope is 0.0625 / 0.5 = 0.125; at x = 0.25 both points
// share x, n Sxx - Sx^2 = 2 * 0.125 - 0.25 = 0, and the estimate is nan.
TEST(EstimatorRun, MinorAlleleFold)
{
    struct row {
        const char *r2;
        bool use_maf;
        const char *line;
    } rows[] = {
        {"AF=0.75;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.0625", false, "S1\t0.1250\t2\n"},
        {"AF=0.75;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.0625", true, "S1\tnan\t2\n"},
        {"AF=0.75;ALLELE_A=1;ALLELE_B=0\tGT:BAF\t1/1:0.0625", false, "S1\tnan\t2\n"},
        {"AF=0.75;ALLELE_A=1;ALLELE_B=0\tGT:BAF\t1/1:0.0625", true, "S1\t0.1250\t2\n"},
    };
    temp_dir dir;
    int k = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.r2) + (r.use_maf ? " --use-MAF" : ""));
        std::string text = array_header(sample_names(1)) +
                           "1\t100\t.\tA\tG\t.\t.\tAF=0.25;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0\n" +
                           "1\t200\t.\tA\tG\t.\t.\t" + r.r2 + "\n";
        inputs in = make_inputs(dir, "maf" + std::to_string(k++), text);
        std::vector<std::string> args = {"--tag", "AF"};
        if (r.use_maf) args.push_back("--use-MAF");
        run_result res = run_both(in, args);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.out, std::string(TABLE_HEADER) + r.line);
    }
}

/* ---------------------------------------------------------------------------
   Cluster centring and the missing-BAF mend
   ------------------------------------------------------------------------ */

namespace {

struct centring_case {
    const char *what;
    std::vector<std::string> r1, r2;  // GT:BAF per sample
    std::vector<std::string> args;
    std::string table;                // the sample lines
};

/* R1 at AF 0.25, R2 at AF 0.75, both with ALLELE_A=0 ALLELE_B=1, frequency
   from the tag (no small-sample warning). */
void run_centring_cases(const std::vector<centring_case> &cases)
{
    temp_dir dir;
    int k = 0;
    for (const centring_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = array_header(sample_names((int)c.r1.size())) +
                           rec(100, "AF=0.25;ALLELE_A=0;ALLELE_B=1", c.r1) +
                           rec(200, "AF=0.75;ALLELE_A=0;ALLELE_B=1", c.r2);
        inputs in = make_inputs(dir, "c" + std::to_string(k++), text);
        std::vector<std::string> args = {"--tag", "AF"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result res = run_both(in, args);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.out, TABLE_HEADER + c.table);
    }
}

std::vector<std::string> repeat(const std::string &s, int n) { return std::vector<std::string>(n, s); }

} // namespace

// R1 puts every sample at (0.25, 0): its cluster holds identical BAFs, so its
// centre is the nominal one whether or not a median is taken. At R2 an AA
// sample sits at (0.75, BAF - centre) and a BB sample at
// (0.25, centre - BAF) after being at (0.75, 0) at R1. The slope through
// (0.25, 0) and (0.75, y) is 2y; through (0.75, 0) and (0.25, y) it is -2y.
TEST(EstimatorRun, ClusterCentring)
{
    std::vector<centring_case> cases = {
        // 4 AA: no median at the default 5; centre 0, slope 2 BAF.
        {"AA cluster of 4 keeps 0", repeat("0/0:0", 4),
         {"0/0:0.0625", "0/0:0.125", "0/0:0.1875", "0/0:0.25"}, {},
         "S1\t0.1250\t2\nS2\t0.2500\t2\nS3\t0.3750\t2\nS4\t0.5000\t2\n"},
        // 5 AA: the median .1875; y = -.125 -.0625 0 .0625 .125.
        {"AA cluster of 5 takes its median", repeat("0/0:0", 5),
         {"0/0:0.0625", "0/0:0.125", "0/0:0.1875", "0/0:0.25", "0/0:0.3125"}, {},
         "S1\t-0.2500\t2\nS2\t-0.1250\t2\nS3\t0.0000\t2\nS4\t0.1250\t2\nS5\t0.2500\t2\n"},
        // 6 AA in descending order: ks_ksmall leaves 4v at rank 3 and 2v at
        // index 2 (worked in test_estimator.cpp), so the centre is
        // (.25 + .125) / 2 = .1875 and not the mean of the middle pair,
        // .21875: y = .1875 .125 .0625 0 -.0625 -.125.
        {"AA cluster of 6, selection rule", repeat("0/0:0", 6),
         {"0/0:0.375", "0/0:0.3125", "0/0:0.25", "0/0:0.1875", "0/0:0.125", "0/0:0.0625"}, {},
         "S1\t0.3750\t2\nS2\t0.2500\t2\nS3\t0.1250\t2\nS4\t0.0000\t2\nS5\t-0.1250\t2\nS6\t-0.2500\t2\n"},
        // 4 BB: nominal 1, y = 1 - BAF = .25 .1875 .125 .0625, slope -2y.
        {"BB cluster of 4 keeps 1", repeat("1/1:1", 4),
         {"1/1:0.75", "1/1:0.8125", "1/1:0.875", "1/1:0.9375"}, {},
         "S1\t-0.5000\t2\nS2\t-0.3750\t2\nS3\t-0.2500\t2\nS4\t-0.1250\t2\n"},
        // 5 BB: median .875, adjustment -.125, y = .875 - BAF.
        {"BB cluster of 5 takes its median", repeat("1/1:1", 5),
         {"1/1:0.75", "1/1:0.8125", "1/1:0.875", "1/1:0.9375", "1/1:1"}, {},
         "S1\t-0.2500\t2\nS2\t-0.1250\t2\nS3\t0.0000\t2\nS4\t0.1250\t2\nS5\t0.2500\t2\n"},
        // --adjust-BAF -1: no median even for 5.
        {"no adjustment", repeat("0/0:0", 5),
         {"0/0:0.0625", "0/0:0.125", "0/0:0.1875", "0/0:0.25", "0/0:0.3125"}, {"--adjust-BAF", "-1"},
         "S1\t0.1250\t2\nS2\t0.2500\t2\nS3\t0.3750\t2\nS4\t0.5000\t2\nS5\t0.6250\t2\n"},
    };
    run_centring_cases(cases);
}

// With --adjust-BAF 1 every cluster is centred. Six samples over three
// records: R1 (AF .25) S1..S4 AA at 0 and S5, S6 BB at 1; R2 (AF .75) AA
// cluster of 3 (S1..S3: .1875 .0625 .125, median .125) and BB cluster of 2
// (S5 .875, S6 .9375: the mean .90625, adjustment -.09375); R3 (AF .75) S4
// alone as AA at 0.1, its own centre, so y = 0.
//   S1..S3: slope 2(BAF - .125) = .125, -.125, 0.  S4: y 0 twice: 0.
//   S5: y = 1 - (.875 + .09375) = .03125 at x .25: slope -2y = -.0625.
//   S6: y = -.03125: .0625.
TEST(EstimatorRun, ClustersOfOneTwoThree)
{
    temp_dir dir;
    std::string text = array_header(sample_names(6)) +
                       rec(100, "AF=0.25;ALLELE_A=0;ALLELE_B=1",
                           {"0/0:0", "0/0:0", "0/0:0", "0/0:0", "1/1:1", "1/1:1"}) +
                       rec(200, "AF=0.75;ALLELE_A=0;ALLELE_B=1",
                           {"0/0:0.1875", "0/0:0.0625", "0/0:0.125", "0/1:0.5", "1/1:0.875", "1/1:0.9375"}) +
                       rec(300, "AF=0.75;ALLELE_A=0;ALLELE_B=1",
                           {"0/1:0.5", "0/1:0.5", "0/1:0.5", "0/0:0.1", "0/1:0.5", "0/1:0.5"});
    inputs in = make_inputs(dir, "small", text);
    run_result res = run_both(in, {"--tag", "AF", "--adjust-BAF", "1"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out, "sample_id\tmorvane\tNhom\n"
                       "S1\t0.1250\t2\nS2\t-0.1250\t2\nS3\t0.0000\t2\n"
                       "S4\t0.0000\t2\nS5\t-0.0625\t2\nS6\t0.0625\t2\n");
}

// A BAF that is not a finite number is missing: the sample gains no point
// there (its Nhom does not grow), and a cluster's median is taken over its
// finite values when there are at least --adjust-BAF of them.
TEST(EstimatorRun, MissingBaf)
{
    std::vector<centring_case> cases;
    for (const char *missing : {".", "nan", "inf", "-inf"}) {
        std::string m = missing;
        // 6 AA genotypes, 5 finite: the median of those, .1875; S6 keeps
        // only its R1 point (n 1 at x .25: nan).
        cases.push_back({"AA 6 genotypes with one missing", repeat("0/0:0", 6),
                         {"0/0:0.0625", "0/0:0.125", "0/0:0.1875", "0/0:0.25", "0/0:0.3125", "0/0:" + m},
                         {},
                         "S1\t-0.2500\t2\nS2\t-0.1250\t2\nS3\t0.0000\t2\nS4\t0.1250\t2\nS5\t0.2500\t2\n"
                         "S6\tnan\t1\n"});
        // 5 AA genotypes, 4 finite: too few, the centre stays 0.
        cases.push_back({"AA 5 genotypes with one missing", repeat("0/0:0", 5),
                         {"0/0:0.0625", "0/0:0.125", "0/0:0.1875", "0/0:0.25", "0/0:" + m}, {},
                         "S1\t0.1250\t2\nS2\t0.2500\t2\nS3\t0.3750\t2\nS4\t0.5000\t2\nS5\tnan\t1\n"});
    }
    // The missing value first, in a BB cluster: median .875 of the 5 finite.
    cases.push_back({"BB 6 genotypes with one missing", repeat("1/1:1", 6),
                     {"1/1:.", "1/1:0.75", "1/1:0.8125", "1/1:0.875", "1/1:0.9375", "1/1:1"}, {},
                     "S1\tnan\t1\nS2\t-0.2500\t2\nS3\t-0.1250\t2\nS4\t0.0000\t2\nS5\t0.1250\t2\n"
                     "S6\t0.2500\t2\n"});
    // --truncate-BAF clamps -0.05 to 0 and 1.2 to 1 and skips the missing
    // and infinite values instead of clamping them:
    //   S1 (.25, 0), (.75, .0625): .125.  S2 BB (.75, 1 - 1), (.25, .0625): -.125.
    //   S3, S4: only their R2 point.
    cases.push_back({"truncation", {"0/0:-0.05", "1/1:1.2", "0/0:.", "0/0:inf"},
                     {"0/0:0.0625", "1/1:0.9375", "0/0:0.125", "0/0:0.0625"}, {"--truncate-BAF"},
                     "S1\t0.1250\t2\nS2\t-0.1250\t2\nS3\tnan\t1\nS4\tnan\t1\n"});
    // With --adjust-BAF 0 every cluster qualifies, also R2's AA cluster
    // whose one genotype (S1) has no finite value: no median, the centre
    // stays nominal. S2: R1 BB at 1 (median 1), R2 BB alone at .9375, its
    // own centre: y 0 twice, slope 0.
    cases.push_back({"threshold 0, cluster without a finite value", {"0/0:0", "1/1:1"},
                     {"0/0:.", "1/1:0.9375"}, {"--adjust-BAF", "0"},
                     "S1\tnan\t1\nS2\t0.0000\t2\n"});
    run_centring_cases(cases);
}

/* ---------------------------------------------------------------------------
   Accuracy on a simulated cohort
   ------------------------------------------------------------------------ */

namespace {

std::map<std::string, double> read_truth(const std::string &path)
{
    std::map<std::string, double> truth;
    std::vector<std::vector<std::string>> rows = parse_table(read_file(path));
    for (size_t i = 1; i < rows.size(); i++)
        if (rows[i].size() == 2) truth[rows[i][0]] = atof(rows[i][1].c_str());
    return truth;
}

struct estimate {
    std::string sample;
    double m;
    int nhom;
};

std::vector<estimate> read_estimates(const std::string &table)
{
    std::vector<estimate> est;
    std::vector<std::vector<std::string>> rows = parse_table(table);
    for (size_t i = 1; i < rows.size(); i++)
        if (rows[i].size() == 3) est.push_back({rows[i][0], atof(rows[i][1].c_str()), atoi(rows[i][2].c_str())});
    return est;
}

} // namespace

// 300 samples by 20,000 markers; two samples at each of 0.01, 0.02, 0.05,
// 0.10 and 0.20, the other 290 clean. The same simulation is written as
// bgzipped VCF and as BCF, and both give the same table.
//
// Tolerance. The clean samples' estimates spread with a standard deviation
// sd0 (about 0.0018 at this marker count; it is measured here, from the run
// itself): that is the noise that BAF noise and the sampling of genotypes
// put on one estimate. An estimate more than 5 sd0 above its true fraction
// would be a fault, not chance. Below, the method reads low: the
// contaminated samples pull the cluster medians toward the heterozygous
// cluster, which moves every estimate down a little (the clean ones too,
// to about -0.001), and a contaminated sample's estimate spreads more than a
// clean one's as the contaminant's genotypes add variance. Over a dozen
// seeds no estimate fell more than 2.3 sd0 below 0.9 times its fraction, so
// the lower bound is 0.9 c - 5 sd0. With --truncate-BAF (no centring) the
// reading is lower again (about half of 0.01, 0.9 of 0.20), so there the
// lower bound is 0.5 c - 5 sd0 with that run's own sd0. The estimator is
// not corrected for either: its numbers are the method's.
TEST(EstimatorAccuracy, SimulatedCohort)
{
    const std::string sim = binary_path("tools/simulate-array");
    ASSERT_TRUE(file_exists(sim)) << sim;
    temp_dir dir;
    const std::string fractions = "0=0.01,1=0.02,2=0.05,3=0.10,4=0.20,5=0.01,6=0.02,7=0.05,8=0.10,9=0.20";
    inputs in{dir.file("cohort.vcf.gz"), dir.file("cohort.bcf")};
    for (const std::string &out : {in.vcf_gz, in.bcf}) {
        run_result s = run_command({sim, "-o", out, "-n", "300", "-m", "20000", "-s", "7", "-c", fractions,
                                    "--truth", dir.file("truth.tsv")});
        ASSERT_EQ(s.status, 0) << s.err;
    }
    std::map<std::string, double> truth = read_truth(dir.file("truth.tsv"));
    ASSERT_EQ(truth.size(), 300u);

    struct method {
        const char *name;
        std::vector<std::string> args;
        double low;  // lower bound: low * c - 5 sd0
    } methods[] = {{"median centring", {}, 0.9}, {"--truncate-BAF", {"--truncate-BAF"}, 0.5}};
    std::map<std::string, std::vector<double>> seen;  // sample -> estimate per method
    for (const method &meth : methods) {
        SCOPED_TRACE(meth.name);
        run_result r = run_both(in, meth.args);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<estimate> est = read_estimates(r.out);
        ASSERT_EQ(est.size(), 300u);

        double sum = 0, sum2 = 0;
        int n0 = 0;
        for (const estimate &e : est) {
            ASSERT_TRUE(truth.count(e.sample)) << e.sample;
            // Most of 20,000 markers pass the window and about half of the
            // calls at them are homozygous.
            EXPECT_GT(e.nhom, 5000) << e.sample;
            if (truth[e.sample] != 0) continue;
            ASSERT_FALSE(isnan(e.m)) << e.sample;
            sum += e.m;
            sum2 += e.m * e.m;
            n0++;
        }
        ASSERT_EQ(n0, 290);
        const double m0 = sum / n0, sd0 = sqrt((sum2 - sum * sum / n0) / (n0 - 1));
        // The design puts sd0 near 0.002; far more would mean the estimates
        // are noise, and the bounds below would prove nothing.
        EXPECT_LT(sd0, 0.004);
        EXPECT_LT(fabs(m0), 2 * sd0) << "clean samples are centred near 0";
        for (const estimate &e : est) {
            const double c = truth[e.sample];
            seen[e.sample].push_back(e.m);
            if (c == 0) {
                EXPECT_LT(fabs(e.m - m0), 6 * sd0) << e.sample;
                continue;
            }
            EXPECT_LE(e.m, c + 5 * sd0) << e.sample << " at " << c;
            EXPECT_GE(e.m, meth.low * c - 5 * sd0) << e.sample << " at " << c;
        }
        printf("[ %s ] clean samples: mean %.4f, sd %.4f\n", meth.name, m0, sd0);
    }
    printf("sample\ttruth\tdefault\ttruncate-BAF\n");
    for (const auto &s : seen)
        if (truth[s.first] != 0) printf("%s\t%.2f\t%.4f\t%.4f\n", s.first.c_str(), truth[s.first], s.second[0], s.second[1]);
}

namespace {

/* One simulated cohort for the tests below, made once: 300 samples by 20,000
   markers, the first ten contaminated as in the test above, as an indexed
   bgzipped VCF. simulate() writes it, or the same cohort with more options. */
class SimulatedCohort : public ::testing::Test {
  protected:
    static bool simulate(const std::string &out, const std::vector<std::string> &more = {})
    {
        const std::string fractions = "0=0.01,1=0.02,2=0.05,3=0.10,4=0.20,5=0.01,6=0.02,7=0.05,8=0.10,9=0.20";
        std::vector<std::string> argv{binary_path("tools/simulate-array"), "-n", "300", "-m", "20000", "-s", "7",
                                      "-c", fractions, "--index", "-o", out};
        argv.insert(argv.end(), more.begin(), more.end());
        return run_command(argv).status == 0;
    }
    static void SetUpTestSuite()
    {
        dir = new temp_dir;
        sim_status = simulate(dir->file("cohort.vcf.gz"), {"--truth", dir->file("truth.tsv")});
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(sim_status) << "simulate-array failed"; }

    /* The spread (standard deviation) of the clean samples' estimates. */
    static double clean_sd(const std::vector<estimate> &est, std::map<std::string, double> &truth)
    {
        double sum = 0, sum2 = 0;
        int n = 0;
        for (const estimate &e : est) {
            if (truth[e.sample] != 0) continue;
            sum += e.m;
            sum2 += e.m * e.m;
            n++;
        }
        return sqrt((sum2 - sum * sum / n) / (n - 1));
    }

    static temp_dir *dir;
    static bool sim_status;
};

temp_dir *SimulatedCohort::dir = nullptr;
bool SimulatedCohort::sim_status = false;

/* A copy of an indexed VCF without INFO/AC and AN, so that the frequencies
   must come from the GT values or from --af; bgzipped and indexed. */
void write_without_counts(const std::string &src, const std::string &dst)
{
    htsFile *in = hts_open(src.c_str(), "r");
    ASSERT_NE(in, nullptr);
    bcf_hdr_t *hdr = bcf_hdr_read(in);
    ASSERT_NE(hdr, nullptr);
    htsFile *out = hts_open(dst.c_str(), "wz");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(bcf_hdr_write(out, hdr), 0);
    bcf1_t *rec = bcf_init();
    while (bcf_read(in, hdr, rec) == 0) {
        ASSERT_EQ(bcf_update_info_int32(hdr, rec, "AC", NULL, 0), 0);
        ASSERT_EQ(bcf_update_info_int32(hdr, rec, "AN", NULL, 0), 0);
        ASSERT_EQ(bcf_write(out, hdr, rec), 0);
    }
    bcf_destroy(rec);
    bcf_hdr_destroy(hdr);
    ASSERT_EQ(hts_close(out), 0);
    ASSERT_EQ(hts_close(in), 0);
    index_tbi(dst);
}

} // namespace

// A missing BAF adds no point and leaves the estimate otherwise untouched.
// With 1% of the BAF values missing at random, each sample loses about 1% of
// its points: Nhom drops to 0.99 of its value, give or take the binomial
// spread (about 0.001 at 9,600 points; the bound is five times that), and
// never grows. Dropping a random 1% of the points moves a least-squares
// slope by about sqrt(0.01 / 0.99) = 0.1 times its own spread, and the clean
// samples' spread sd0 is an upper bound of that one: so no estimate may move
// by more than sd0 (ten times the expected move; a missing value read as a
// number, or as 0, would move the estimates far more).
TEST_F(SimulatedCohort, MissingBafLeavesEstimatesUntouched)
{
    // The simulator draws every value whatever the missing rate, so the two
    // cohorts differ only where a BAF is missing.
    ASSERT_TRUE(simulate(dir->file("missing.vcf.gz"), {"--missing-baf", "0.01"}));
    std::map<std::string, double> truth = read_truth(dir->file("truth.tsv"));
    run_result full = run_plugin({dir->file("cohort.vcf.gz")});
    run_result missing = run_plugin({dir->file("missing.vcf.gz")});
    ASSERT_EQ(full.status, 0) << full.err;
    ASSERT_EQ(missing.status, 0) << missing.err;
    EXPECT_EQ(missing.err, "");
    std::vector<estimate> a = read_estimates(full.out), b = read_estimates(missing.out);
    ASSERT_EQ(a.size(), 300u);
    ASSERT_EQ(b.size(), 300u);
    const double sd0 = clean_sd(a, truth);
    EXPECT_LT(sd0, 0.004);  // as in the test above: else the bound proves nothing
    for (size_t i = 0; i < a.size(); i++) {
        SCOPED_TRACE(a[i].sample);
        ASSERT_EQ(b[i].sample, a[i].sample);
        EXPECT_LT(fabs(b[i].m - a[i].m), sd0);
        EXPECT_LE(b[i].nhom, a[i].nhom);
        double kept = (double)b[i].nhom / a[i].nhom;
        EXPECT_GT(kept, 0.985);
        EXPECT_LT(kept, 0.995);
    }
}

// Frequencies from an --af sites file. With the cohort itself as the sites
// file, every marker finds its partner and the counts are the same numbers:
// the table is the one without --af. Then a batch of 30 samples (the ten
// contaminated and twenty clean ones) from a copy without INFO/AC and AN:
// with the cohort as --af, its frequencies are the cohort's, so the table is
// the batch's table from the file with the cohort's counts, every sample
// keeps all its points, and the estimates meet the bounds of the accuracy
// test above (c + 5 sd0 above, 0.9 c - 5 sd0 below) with the batch's own
// sd0. The contaminated third of the batch pulls the cluster centres more
// than in the whole cohort, so the clean samples read lower (about -0.005):
// they must stay within 6 sd0 of their mean, as there.
TEST_F(SimulatedCohort, AlleleFrequenciesFromASitesFile)
{
    const std::string cohort = dir->file("cohort.vcf.gz");
    std::map<std::string, double> truth = read_truth(dir->file("truth.tsv"));
    run_result whole = run_plugin({cohort});
    ASSERT_EQ(whole.status, 0) << whole.err;
    run_result with_af = run_plugin({"--af", cohort, cohort});
    EXPECT_EQ(with_af.status, 0) << with_af.err;
    EXPECT_EQ(with_af.err, "");
    EXPECT_EQ(with_af.out, whole.out);

    temp_dir t;
    const std::string bare = t.file("bare.vcf.gz");
    write_without_counts(cohort, bare);
    std::string batch;
    for (int i = 1; i <= 30; i++) {
        char name[16];
        snprintf(name, sizeof(name), "S%05d", i);
        batch += (i > 1 ? "," : "") + std::string(name);
    }
    run_result by_counts = run_plugin({"-s", batch, cohort});
    run_result by_af = run_plugin({"-s", batch, "--af", cohort, bare});
    ASSERT_EQ(by_counts.status, 0) << by_counts.err;
    ASSERT_EQ(by_af.status, 0) << by_af.err;
    EXPECT_EQ(by_af.err, "");
    EXPECT_EQ(by_af.out, by_counts.out);

    std::vector<estimate> all = read_estimates(whole.out), est = read_estimates(by_af.out);
    ASSERT_EQ(est.size(), 30u);
    double sum = 0;
    for (const estimate &e : est)
        if (truth[e.sample] == 0) sum += e.m;
    const double m0 = sum / 20, sd0 = clean_sd(est, truth);
    EXPECT_LT(sd0, 0.004);
    for (size_t i = 0; i < est.size(); i++) {
        const estimate &e = est[i];
        SCOPED_TRACE(e.sample);
        ASSERT_EQ(e.sample, all[i].sample);
        EXPECT_EQ(e.nhom, all[i].nhom);
        const double c = truth[e.sample];
        if (c == 0) {
            EXPECT_LT(fabs(e.m - m0), 6 * sd0);
            continue;
        }
        EXPECT_LE(e.m, c + 5 * sd0) << " at " << c;
        EXPECT_GE(e.m, 0.9 * c - 5 * sd0) << " at " << c;
    }
}

/* ---------------------------------------------------------------------------
   Statistics of each estimate (--stats)
   ------------------------------------------------------------------------ */

namespace {

// Eight records, eight samples, run with --adjust-BAF -1 (no centring: an AA
// sample's y is its BAF, a BB sample's 1 - BAF). Every allele count is in
// INFO, ALLELE_A=0 ALLELE_B=1, so af = AC/AN is the B-allele frequency;
// x = af for AA and 1 - af for BB.
//   M1 at 100: af .25.  M2 at 200: .5.  M3 at 300: .75.  M4 at 400: .5.
//   M5 at 500: .5.  M6 at 600: .5, FORMAT GT alone: its genotypes are
//   classified, then it is dropped for lack of BAF.  M7 at 700: af .05,
//   outside the window: never classified.  M8 at 800: every GT haploid: no
//   diploid GT to classify.
// So six markers (M1..M6) reach classification: the call rate's
// denominator. With M6 not counted it would be 5, with M7 and M8 counted 8.
//
// With centred sums Sxx_c = Sxx - Sx^2/n (likewise Sxy_c, Syy_c):
// b = Sxy_c / Sxx_c, rss = Syy_c - b Sxy_c, stderr = sqrt(rss/(n-2)/Sxx_c),
// t = b / stderr, pval = P(T >= t) with n - 2 degrees of freedom: for 1,
// 1/2 - atan(t)/pi; for 2, (1 - t/sqrt(t^2 + 2))/2.
//
// S1: (.25, 0) (.5, .0625) (.75, .0625) M1..M3 AA, (.5, 1 - 1 = 0) M4 BB;
//     M5 AA with a missing BAF is a call but no point; M6 0/1 a call.
//     n 4, Sx 2, Sy .125, Sxx 1.125, Sxy .078125, Syy .0078125.
//     Sxx_c = 1.125 - 1 = .125, Sxy_c = .078125 - .0625 = .015625,
//     Syy_c = .0078125 - .00390625 = .00390625; b = .125;
//     rss = .00390625 - .001953125 = .001953125;
//     stderr = sqrt(.001953125 / 2 / .125) = sqrt(.0078125) = .0883883 -> 0.0884;
//     t = .125 / .0883883 = sqrt(2) = 1.41421 -> 1.414;
//     df 2: (1 - sqrt(2)/sqrt(4)) / 2 = .146447 -> 0.146.
//     Slope (n Sxy - Sx Sy) / (n Sxx - Sx^2) = (.3125 - .25) / (4.5 - 4) = .125.
//     Calls at M1..M6: 6/6.
// S2: the first three points of S1; ./. at M4..M6. n 3, Sx 1.5, Sy .125,
//     Sxx .875, Sxy .078125, Syy .0078125. Sxx_c = .875 - .75 = .125,
//     Sxy_c = .078125 - .0625 = 1/64, Syy_c = 1/128 - 1/192 = 1/384;
//     b = .125; rss = 1/384 - 1/512 = 1/1536;
//     stderr = sqrt(1/1536 / 1 / .125) = sqrt(1/192) = .0721688 -> 0.0722;
//     t = .125 sqrt(192) = sqrt(3) = 1.73205 -> 1.732;
//     df 1: 1/2 - atan(sqrt 3)/pi = 1/2 - 1/3 = .166667 -> 0.167.
//     Slope (.234375 - .1875) / (2.625 - 2.25) = .125. Calls 3/6 = 0.5000.
// S3: y = x/4 exactly: (.25, .0625) (.5, .125) (.75, .1875), M4 BB BAF .875:
//     (.5, .125). Sxx_c .125, Sxy_c = .28125 - .25 = .03125, b = .25,
//     Syy_c = .0703125 - .0625 = .0078125 = b Sxy_c: rss 0, stderr 0,
//     t +inf, pval 0. Slope (1.125 - 1) / .5 = .25. Calls 6/6.
// S4: the mirror, y = -x/4 (M4 BB BAF 1.125): b -.25, rss 0, stderr 0,
//     t -inf, pval 1; slope -.25. Calls 6/6.
// S5: two points, (.25, 0) M1 AA and (.5, 1 - .9375 = .0625) M2 BB: n < 3,
//     nan nan nan. Slope (2 * .03125 - .75 * .0625) / (2 * .3125 - .5625)
//     = .015625 / .0625 = .25. AB or AA elsewhere: calls 6/6.
// S6: three points all at x .5 (M2, M4, M5 AA): Sxx_c = .75 - 2.25/3 = 0:
//     nan nan nan, and the slope's denominator 3 * .75 - 2.25 = 0: nan.
//     Calls at M1 (AB), M2, M4, M5: 4/6 = 0.6667.
// S7: ./. everywhere: no point, slope nan, Nhom 0, nan nan nan, calls 0/6.
// S8: y 0 at M1..M3 (AA BAF 0): b = 0 with rss 0: stderr 0, t = 0/0 is
//     nan, pval nan. Slope 0. Calls at M1..M4 and M6: 5/6 = 0.8333.
std::string stats_vcf()
{
    const std::string ab = "ALLELE_A=0;ALLELE_B=1";
    return array_header(sample_names(8)) +
           rec(100, "AC=1;AN=4;" + ab,
               {"0/0:0", "0/0:0", "0/0:0.0625", "0/0:-0.0625", "0/0:0", "0/1:0.5", "./.:.", "0/0:0"}) +
           rec(200, "AC=2;AN=4;" + ab,
               {"0/0:0.0625", "0/0:0.0625", "0/0:0.125", "0/0:-0.125", "1/1:0.9375", "0/0:0", "./.:.",
                "0/0:0"}) +
           rec(300, "AC=3;AN=4;" + ab,
               {"0/0:0.0625", "0/0:0.0625", "0/0:0.1875", "0/0:-0.1875", "0/1:0.5", "./.:.", "./.:.",
                "0/0:0"}) +
           rec(400, "AC=2;AN=4;" + ab,
               {"1/1:1", "./.:.", "1/1:0.875", "1/1:1.125", "0/1:0.5", "0/0:0.0625", "./.:.", "0/1:0.5"}) +
           rec(500, "AC=2;AN=4;" + ab,
               {"0/0:.", "./.:.", "0/1:0.5", "0/1:0.5", "0/1:0.5", "0/0:0.125", "./.:.", "./.:."}) +
           rec(600, "AC=2;AN=4;" + ab, {"0/1", "./.", "0/1", "1/1", "0/0", "./.", "./.", "0/0"}, "G", "GT") +
           rec(700, "AC=1;AN=20;" + ab, repeat("0/0:0", 8)) +
           rec(800, "AC=2;AN=4;" + ab, repeat("0:0", 8));
}

} // namespace

TEST(StatsRun, HandWorkedTable)
{
    temp_dir dir;
    inputs in = make_inputs(dir, "stats", stats_vcf());
    run_result r = run_both(in, {"--stats", "--adjust-BAF", "-1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sample_id\tmorvane\tNhom\tstderr\ttval\tpval\tcallrate\n"
                     "S1\t0.1250\t4\t0.0884\t1.414\t0.146\t1.0000\n"
                     "S2\t0.1250\t3\t0.0722\t1.732\t0.167\t0.5000\n"
                     "S3\t0.2500\t4\t0\tinf\t0\t1.0000\n"
                     "S4\t-0.2500\t4\t0\t-inf\t1\t1.0000\n"
                     "S5\t0.2500\t2\tnan\tnan\tnan\t1.0000\n"
                     "S6\tnan\t3\tnan\tnan\tnan\t0.6667\n"
                     "S7\tnan\t0\tnan\tnan\tnan\t0.0000\n"
                     "S8\t0.0000\t3\t0\tnan\tnan\t0.8333\n");
    EXPECT_EQ(r.err, small_sample_warning(8));

    // Without --stats the first three columns alone, as always.
    r = run_both(in, {"--adjust-BAF", "-1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sample_id\tmorvane\tNhom\n"
                     "S1\t0.1250\t4\nS2\t0.1250\t3\nS3\t0.2500\t4\nS4\t-0.2500\t4\n"
                     "S5\t0.2500\t2\nS6\tnan\t3\nS7\tnan\t0\nS8\t0.0000\t3\n");
    EXPECT_EQ(r.err, small_sample_warning(8));
}

// No marker reaches classification (the only one is outside the window):
// the call rate has no denominator and is nan, like the statistics. A file
// without samples still gets the wider header.
TEST(StatsRun, NothingClassified)
{
    temp_dir dir;
    inputs in = make_inputs(dir, "none", array_header(sample_names(2)) +
                                             rec(100, "AC=1;AN=20;ALLELE_A=0;ALLELE_B=1", {"0/0:0", "0/1:0.5"}));
    run_result r = run_both(in, {"--stats"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sample_id\tmorvane\tNhom\tstderr\ttval\tpval\tcallrate\n"
                     "S1\tnan\t0\tnan\tnan\tnan\tnan\n"
                     "S2\tnan\t0\tnan\tnan\tnan\tnan\n");
    EXPECT_EQ(r.err, small_sample_warning(2));

    inputs empty = make_inputs(dir, "nosamples", array_header({}) + "1\t100\t.\tA\tG\t.\t.\tAC=1;AN=4;ALLELE_A=0;ALLELE_B=1\n");
    r = run_both(empty, {"--stats"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sample_id\tmorvane\tNhom\tstderr\ttval\tpval\tcallrate\n");
    EXPECT_EQ(r.err, small_sample_warning(0));
}

// A BAF near the top of the float range is finite and counts, but its sums
// overflow: S1's y is 3e38 at x .25, .5, .75, so sumy and sumxy become inf
// and the slope's numerator 3 inf - 1.5 inf is NaN. It prints as "nan" (not
// "-nan", the sign x86 gives a NaN made from inf - inf). S2's y is 0: slope 0.
TEST(EstimatorRun, BafNearTheFloatRange)
{
    temp_dir dir;
    std::string vcf = array_header(sample_names(2));
    for (int ac = 1; ac <= 3; ac++)
        vcf += rec(100 * ac, "AC=" + std::to_string(ac) + ";AN=4;ALLELE_A=0;ALLELE_B=1", {"0/0:3e38", "0/0:0"});
    inputs in = make_inputs(dir, "huge", vcf);
    run_result r = run_both(in, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sample_id\tmorvane\tNhom\nS1\tnan\t3\nS2\t0.0000\t3\n");
    EXPECT_EQ(r.err, small_sample_warning(2));
}

namespace {

struct stats_row {
    std::string sample;
    double m, std_err, tval, pval, callrate;
};

std::vector<stats_row> read_stats(const std::string &table)
{
    std::vector<stats_row> rows;
    std::vector<std::vector<std::string>> t = parse_table(table);
    for (size_t i = 1; i < t.size(); i++) {
        if (t[i].size() != 7) continue;
        rows.push_back({t[i][0], atof(t[i][1].c_str()), atof(t[i][3].c_str()), atof(t[i][4].c_str()),
                        atof(t[i][5].c_str()), atof(t[i][6].c_str())});
    }
    return rows;
}

} // namespace

// 300 clean samples by 20,000 markers. With no contamination the slope's t
// statistic has its null distribution, and the p-values spread evenly over
// (0, 1): about 10% of them below 0.1. Binomial noise alone on 300 samples is
// 1.7 points; BAF noise that does not fit the model exactly (cluster offsets,
// medians, allele frequencies from the cohort itself) moves it a little more:
// over eight seeds the share ranged from 7% to 15%. The test asks for 4% to
// 16%. The standard errors must also match the spread that the estimates
// really have (the clean samples' standard deviation): within 25% either way.
TEST(StatsAccuracy, CleanCohortPValuesAreEven)
{
    temp_dir dir;
    const std::string bcf = dir.file("clean.bcf");
    run_result s = run_command({binary_path("tools/simulate-array"), "-o", bcf, "-n", "300", "-m", "20000", "-s", "8"});
    ASSERT_EQ(s.status, 0) << s.err;
    run_result r = run_plugin({"--stats", bcf});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<stats_row> rows = read_stats(r.out);
    ASSERT_EQ(rows.size(), 300u);
    int below = 0;
    double sum = 0, sum2 = 0, se = 0;
    for (const stats_row &row : rows) {
        ASSERT_TRUE(row.pval >= 0 && row.pval <= 1) << row.sample;
        below += row.pval < 0.1;
        sum += row.m;
        sum2 += row.m * row.m;
        se += row.std_err;
        // No missing calls in this simulation.
        EXPECT_EQ(row.callrate, 1.0) << row.sample;
    }
    const double sd = sqrt((sum2 - sum * sum / 300) / 299), mean_se = se / 300;
    printf("p-values below 0.1: %d of 300; estimates' sd %.5f, mean stderr %.5f\n", below, sd, mean_se);
    EXPECT_GE(below, 12);
    EXPECT_LE(below, 48);
    EXPECT_GT(mean_se, 0.75 * sd);
    EXPECT_LT(mean_se, 1.25 * sd);
}

// The shared cohort (ten of 300 samples contaminated, 0.01 to 0.20) made
// again with 2% of the genotypes missing. An estimate of 0.02 stands about
// ten standard errors (0.0018) above 0: every sample at 2% or more must have
// a p-value below 1e-6. The call rate is the share of classified markers with
// a call: 0.98 in expectation, and with about 15,800 classified markers its
// binomial spread is 0.0011, so each sample's lies within 0.005 of 0.98.
TEST_F(SimulatedCohort, StatsOfContaminatedSamplesAndCallRate)
{
    const std::string vcf = dir->file("missing-gt.vcf.gz");
    ASSERT_TRUE(simulate(vcf, {"--missing-gt", "0.02"}));
    std::map<std::string, double> truth = read_truth(dir->file("truth.tsv"));
    run_result r = run_plugin({"--stats", vcf});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<stats_row> rows = read_stats(r.out);
    ASSERT_EQ(rows.size(), 300u);
    int contaminated = 0, clean_below = 0;
    double clean_sum = 0;
    for (const stats_row &row : rows) {
        const double c = truth.at(row.sample);
        EXPECT_NEAR(row.callrate, 0.98, 0.005) << row.sample;
        if (c == 0) clean_sum += row.m;
        if (c >= 0.02) {
            contaminated++;
            EXPECT_LT(row.pval, 1e-6) << row.sample << " at " << c;
            EXPECT_GT(row.tval, 5) << row.sample << " at " << c;
        } else if (c == 0) {
            clean_below += row.pval < 0.1;
        }
        if (c != 0)
            printf("%s\t%.2f\t%.4f\t%.3g\t%.3f\t%.3g\n", row.sample.c_str(), c, row.m, row.std_err,
                   row.tval, row.pval);
    }
    EXPECT_EQ(contaminated, 8);
    // The ten contaminated samples pull the cluster centres: the clean ones
    // read low and their p-values lean high.
    printf("clean samples: mean estimate %.4f, %d of 290 with a p-value below 0.1\n",
           clean_sum / 290, clean_below);
}
