// Inputs as real arrays give them: VCFs from the vendor's converter, whose
// BAF is already of the ALT allele (--BAF-of-ALT), and cohorts with sex
// chromosomes left out by a target exclusion.
#include "testutil.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>

using namespace testutil;

namespace {

/* Rewrites a simulate-array BCF as the vendor's converter writes its VCFs:
   BAF of the ALT allele (1 - BAF where the array's A allele was ALT),
   clamped to [0, 1], and no ALLELE_A/ALLELE_B in the records or the header.
   Written as BCF, so that the floats are kept to the bit. */
void rewrite_vendor_style(const std::string &src, const std::string &dst)
{
    htsFile *in = hts_open(src.c_str(), "r");
    if (!in) throw std::runtime_error("open " + src);
    bcf_hdr_t *hdr = bcf_hdr_read(in);
    if (!hdr) throw std::runtime_error("header " + src);
    bcf_hdr_t *out_hdr = bcf_hdr_dup(hdr);
    bcf_hdr_remove(out_hdr, BCF_HL_INFO, "ALLELE_A");
    bcf_hdr_remove(out_hdr, BCF_HL_INFO, "ALLELE_B");
    if (bcf_hdr_sync(out_hdr) < 0) throw std::runtime_error("sync " + dst);
    htsFile *out = hts_open(dst.c_str(), "wb");
    if (!out || bcf_hdr_write(out, out_hdr) < 0) throw std::runtime_error("write " + dst);
    bcf1_t *rec = bcf_init();
    int32_t *allele_a = nullptr;
    float *baf = nullptr;
    int n_a = 0, n_baf = 0;
    while (bcf_read(in, hdr, rec) == 0) {
        if (bcf_get_info_int32(hdr, rec, "ALLELE_A", &allele_a, &n_a) != 1)
            throw std::runtime_error("ALLELE_A in " + src);
        const int n = bcf_get_format_float(hdr, rec, "BAF", &baf, &n_baf);
        if (n != bcf_hdr_nsamples(hdr)) throw std::runtime_error("BAF in " + src);
        for (int i = 0; i < n; i++) {
            if (bcf_float_is_missing(baf[i]) || bcf_float_is_vector_end(baf[i])) continue;
            float v = allele_a[0] == 1 ? 1.0f - baf[i] : baf[i];
            baf[i] = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
        }
        if (bcf_update_format_float(hdr, rec, "BAF", baf, n) < 0 ||
            bcf_update_info_int32(hdr, rec, "ALLELE_A", nullptr, 0) < 0 ||
            bcf_update_info_int32(hdr, rec, "ALLELE_B", nullptr, 0) < 0 ||
            bcf_translate(out_hdr, hdr, rec) < 0 || bcf_write(out, out_hdr, rec) < 0)
            throw std::runtime_error("record of " + dst);
    }
    free(allele_a);
    free(baf);
    bcf_destroy(rec);
    bcf_hdr_destroy(out_hdr);
    bcf_hdr_destroy(hdr);
    if (hts_close(out) < 0 || hts_close(in) < 0) throw std::runtime_error("close " + dst);
}

} // namespace

// A simulated cohort and its vendor-style rewrite. With --truncate-BAF the
// centres are the nominal 0 and 1 and the points are the same: where A was
// ALT, a homozygous ALT call is AA in the original (y = BAF, x = the REF
// frequency) and BB in the rewrite (y = 1 - (1 - BAF), x = 1 - the ALT
// frequency, the same double). Only 1 - BAF rounds: for BAF in [0.5, 1] it
// is exact (Sterbenz), below it rounds by at most half an ulp of [0.5, 1),
// 2^-25, and 1 - that is exact again; clamped values are exact. So Nhom is
// the same and each y moves by at most 2^-25. Through the float sums that
// moves a slope by less than 1e-6 here (about 9,000 points per sample: the
// sums of y and x*y change by a few ulps of their size, and their weights
// in the slope are near 10/Nhom and 1/(0.05 Nhom)), far below the 5e-5 of
// the table's rounding: a printed estimate may differ only where it sits
// on a rounding boundary, by one unit of the fourth decimal.
TEST(BafOfAlt, VendorStyleRewriteGivesTheSameTable)
{
    temp_dir dir;
    const std::string orig = dir.file("cohort.bcf"), vendor = dir.file("vendor.bcf");
    run_result s = run_command({binary_path("tools/simulate-array"), "-o", orig, "-n", "100",
                                "-m", "20000", "-s", "11", "-c", "0=0.02,1=0.05,2=0.1,3=0.2",
                                "--missing-baf", "0.01"});
    ASSERT_EQ(s.status, 0) << s.err;
    rewrite_vendor_style(orig, vendor);

    // The rewrite is refused as before without the option.
    expect_refused({"--truncate-BAF", vendor}, "Format ALLELE_A was not found in the input header\n");

    for (const std::vector<std::string> &more : {std::vector<std::string>{},
                                                 std::vector<std::string>{"--stats"}}) {
        std::vector<std::string> a{"--truncate-BAF"}, b{"--BAF-of-ALT", "--truncate-BAF"};
        a.insert(a.end(), more.begin(), more.end());
        b.insert(b.end(), more.begin(), more.end());
        a.push_back(orig);
        b.push_back(vendor);
        run_result ra = run_plugin(a), rb = run_plugin(b);
        ASSERT_EQ(ra.status, 0) << ra.err;
        ASSERT_EQ(rb.status, 0) << rb.err;
        EXPECT_EQ(ra.err, "");
        EXPECT_EQ(rb.err, "");
        std::vector<std::vector<std::string>> ta = parse_table(ra.out), tb = parse_table(rb.out);
        ASSERT_EQ(ta.size(), 101u);
        ASSERT_EQ(tb.size(), ta.size());
        EXPECT_EQ(tb[0], ta[0]);
        int differ = 0;
        for (size_t i = 1; i < ta.size(); i++) {
            SCOPED_TRACE(ta[i][0]);
            ASSERT_EQ(tb[i].size(), ta[i].size());
            EXPECT_EQ(tb[i][0], ta[i][0]);
            EXPECT_EQ(tb[i][2], ta[i][2]) << "Nhom";
            const double ma = atof(ta[i][1].c_str()), mb = atof(tb[i][1].c_str());
            EXPECT_LE(fabs(ma - mb), 1e-4 + 1e-9);
            differ += ta[i][1] != tb[i][1];
            // The call rate counts the same calls.
            if (ta[i].size() == 7) {
                EXPECT_EQ(tb[i][6], ta[i][6]) << "callrate";
            }
        }
        // A boundary is met now and then, not on most samples.
        EXPECT_LE(differ, 5);
        printf("[ %s ] %d of 100 estimates differ in the last digit\n",
               more.empty() ? "table" : "--stats", differ);
    }

    // The flag ignores the ALLELE_A/ALLELE_B a file does have: on the
    // original, whose BAF is of B, about half of the markers turn the wrong
    // way and the contaminated samples no longer stand out.
    run_result wrong = run_plugin({"--BAF-of-ALT", "--truncate-BAF", orig});
    ASSERT_EQ(wrong.status, 0);
    run_result right = run_plugin({"--truncate-BAF", orig});
    EXPECT_NE(wrong.out, right.out);
}

// Leaving the sex chromosomes and the mitochondria out with one target
// exclusion in both naming styles: contigs the header does not declare are
// no error, and the table is that of the autosomes alone.
TEST(SexChromosomes, ExcludedByTargetsInBothNamingStyles)
{
    static const char EXCLUDE[] = "^X,Y,XY,MT,chrX,chrY,chrXY,chrM,chrMT";
    struct {
        const char *autosome, *x;
    } styles[] = {{"1", "X"}, {"chr1", "chrX"}};
    for (const auto &st : styles) {
        SCOPED_TRACE(st.x);
        temp_dir dir;
        cohort_opts o;
        o.n_records = 400;
        // Contig 2 of the cohort is renamed to the X chromosome.
        std::string text = cohort_vcf(o), all, autosomes;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start) + "\n";
            start = end + 1;
            if (line.rfind("##contig=<ID=1,", 0) == 0)
                line = "##contig=<ID=" + std::string(st.autosome) + line.substr(14);
            else if (line.rfind("##contig=<ID=2,", 0) == 0)
                line = "##contig=<ID=" + std::string(st.x) + line.substr(14);
            else if (line.rfind("1\t", 0) == 0)
                line = std::string(st.autosome) + line.substr(1);
            else if (line.rfind("2\t", 0) == 0)
                line = std::string(st.x) + line.substr(1);
            all += line;
            if (line.rfind(std::string(st.x) + "\t", 0) != 0) autosomes += line;
        }
        const std::string all_gz = dir.file("all.vcf.gz"), auto_gz = dir.file("auto.vcf.gz");
        write_file(dir.file("all.vcf"), all);
        write_file(dir.file("auto.vcf"), autosomes);
        bgzip_file(dir.file("all.vcf"), all_gz);
        bgzip_file(dir.file("auto.vcf"), auto_gz);
        convert_vcf(all_gz, dir.file("all.bcf"), "wb");

        run_result expected = run_plugin({auto_gz});
        ASSERT_EQ(expected.status, 0);
        ASSERT_EQ(expected.err, "");
        for (const std::string &input : {all_gz, dir.file("all.bcf")}) {
            run_result r = run_plugin({"-t", EXCLUDE, input});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, expected.out);
        }
        // Without the exclusion the X records count.
        EXPECT_NE(run_plugin({all_gz}).out, expected.out);
    }
}
