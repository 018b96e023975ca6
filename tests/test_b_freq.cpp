// --B-freq, frequencies of the B allele as array population-frequency files
// give them, and the warning on a --tag whose frequency is of the other
// allele than the options say: hand-worked markers, a simulated cohort with
// both orientations of the B allele (its frequency tags written through
// htslib), the sums files that record the option.
#include "testutil.h"

#include <math.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>

using namespace testutil;

namespace {

// The hand-worked markers of testutil.h with two frequency tags: AF, the ALT
// allele's (AC/AN), and BF, the B allele's. Marker 3's B is REF: its ALT
// frequency 0.75 is a B frequency of 0.25.
const char BF_HEADER[] = "##INFO=<ID=BF,Number=1,Type=Float,Description=\"B allele frequency\">\n";
const char BF_RECORDS[] =
    "1\t100\t.\tA\tG\t.\t.\tAC=2;AN=8;AF=0.25;BF=0.25;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.0625\t0/1:0.5\t./.:.\n"
    "1\t200\t.\tC\tT\t.\t.\tAC=4;AN=8;AF=0.5;BF=0.5;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t1/1:0.75\t0/1:0.5\t./.:.\n"
    "2\t300\t.\tG\tA\t.\t.\tAC=6;AN=8;AF=0.75;BF=0.25;ALLELE_A=1;ALLELE_B=0\tGT:BAF\t1/1:0.125\t1/0:0.5\t./.:.\n";

// The hand-worked markers with their tags as plain VCF text (vcf) and as
// bgzipped, indexed VCF beside it, whose name is returned.
std::string write_hand(const temp_dir &dir, const std::string &vcf)
{
    const std::string gz = dir.file("hand.vcf.gz");
    write_file(vcf, array_header({"S1", "S2", "S3"}, BF_HEADER) + BF_RECORDS);
    bgzip_file(vcf, gz);
    index_tbi(gz);
    return gz;
}

// The hand table with S1's estimate est (S2 and S3 get no point).
std::string hand_table(const char *est)
{
    return estimates_table({std::string("S1\t") + est + "\t3", "S2\tnan\t0", "S3\tnan\t0"});
}

// The warnings, one per way a tag can be of the other allele, after the
// plugin's wording.
std::string warning(const std::string &tag, const std::string &looks)
{
    return "Warning: the --tag " + tag + " frequencies look like " + looks + "\n";
}
const char LOOKS_B[] = "the B allele's, not ALT's (they disagree with the genotypes where B is "
                       "REF): give --B-freq if they are";
const char LOOKS_ALT[] = "ALT's, not the B allele's (they disagree with the genotypes where B is "
                         "REF): leave out --B-freq if they are";
const char LOOKS_A[] = "the A allele's, not ALT's (they disagree with the genotypes where B is "
                       "ALT): give ALT's, or the B allele's with --B-freq";
const char LOOKS_REF[] = "REF's, not the B allele's (they disagree with the genotypes where B is "
                         "ALT): give the B allele's, or ALT's without --B-freq";

/* Rewrites a simulate-array file with four Float INFO tags from its AC/AN:
   AF (ALT's frequency), BF (the B allele's), RF (REF's) and XF (the A
   allele's). The ALT frequency is first rounded to a multiple of 1/64, so
   that every tag and its complement are exact floats that VCF text (six
   significant digits) keeps exactly: the frequencies that --B-freq turns
   into ALT's are then AF's to the bit. With b_ref_limit >= 0
   only the first b_ref_limit markers whose B is REF and whose frequency
   lies in [0.15, 0.85] (inside the default window) carry the tags; the
   other markers whose B is REF carry none. mode as hts_open's. */
void add_frequency_tags(const std::string &src, const std::string &dst, const char *mode,
                        int b_ref_limit = -1)
{
    htsFile *in = hts_open(src.c_str(), "r");
    if (!in) throw std::runtime_error("open " + src);
    bcf_hdr_t *hdr = bcf_hdr_read(in);
    if (!hdr) throw std::runtime_error("header " + src);
    bcf_hdr_t *out_hdr = bcf_hdr_dup(hdr);
    for (const char *tag : {"AF", "BF", "RF", "XF"}) {
        const std::string line =
            std::string("##INFO=<ID=") + tag + ",Number=1,Type=Float,Description=\"frequency\">";
        if (bcf_hdr_append(out_hdr, line.c_str()) < 0) throw std::runtime_error("header " + dst);
    }
    if (bcf_hdr_sync(out_hdr) < 0) throw std::runtime_error("sync " + dst);
    htsFile *out = hts_open(dst.c_str(), mode);
    if (!out || bcf_hdr_write(out, out_hdr) < 0) throw std::runtime_error("write " + dst);
    bcf1_t *rec = bcf_init();
    int32_t *v = nullptr;
    int n_v = 0, b_ref_tagged = 0;
    while (bcf_read(in, hdr, rec) == 0) {
        if (bcf_get_info_int32(hdr, rec, "AC", &v, &n_v) != 1) throw std::runtime_error("AC");
        const double ac = v[0];
        if (bcf_get_info_int32(hdr, rec, "AN", &v, &n_v) != 1) throw std::runtime_error("AN");
        const double an = v[0];
        if (bcf_get_info_int32(hdr, rec, "ALLELE_B", &v, &n_v) != 1)
            throw std::runtime_error("ALLELE_B");
        const int b_is_alt = v[0] == 1;
        const double alt = nearbyint(ac / an * 64.0) / 64.0;
        bool tagged = true;
        if (!b_is_alt && b_ref_limit >= 0) {
            tagged = alt >= 0.15 && alt <= 0.85 && b_ref_tagged < b_ref_limit;
            b_ref_tagged += tagged;
        }
        if (bcf_translate(out_hdr, hdr, rec) < 0) throw std::runtime_error("record of " + dst);
        const float af = (float)alt, rf = (float)(1.0 - alt);
        const float bf = b_is_alt ? af : rf, xf = b_is_alt ? rf : af;
        if (tagged && (bcf_update_info_float(out_hdr, rec, "AF", &af, 1) < 0 ||
                       bcf_update_info_float(out_hdr, rec, "BF", &bf, 1) < 0 ||
                       bcf_update_info_float(out_hdr, rec, "RF", &rf, 1) < 0 ||
                       bcf_update_info_float(out_hdr, rec, "XF", &xf, 1) < 0))
            throw std::runtime_error("record of " + dst);
        if (bcf_write(out, out_hdr, rec) < 0) throw std::runtime_error("record of " + dst);
    }
    free(v);
    bcf_destroy(rec);
    bcf_hdr_destroy(out_hdr);
    bcf_hdr_destroy(hdr);
    if (hts_close(out) < 0 || hts_close(in) < 0) throw std::runtime_error("close " + dst);
}

/* A simulated cohort of 200 samples by 4,000 markers, half of them with B
   as REF, four contaminated, all genotypes called: as simulated (sim.bcf,
   indexed) and with the tags, as bgzipped VCF and as BCF (both indexed). */
struct tagged_cohort {
    temp_dir dir;
    std::string sim, vcf, bcf;
    tagged_cohort()
        : sim(dir.file("sim.bcf")), vcf(dir.file("tags.vcf.gz")), bcf(dir.file("tags.bcf"))
    {
        run_result s = run_command({binary_path("tools/simulate-array"), "-o", sim, "-n", "200",
                                    "-m", "4000", "-s", "30", "-c", "0=0.02,1=0.05,2=0.1,3=0.2",
                                    "--index"});
        if (s.status != 0) throw std::runtime_error("simulate-array: " + s.err);
        add_frequency_tags(sim, vcf, "wz");
        add_frequency_tags(sim, bcf, "wb");
        index_tbi(vcf);
        index_csi(bcf);
    }
};

std::vector<std::string> with(std::vector<std::string> args, const std::string &input)
{
    args.push_back(input);
    return args;
}

} // namespace

// Worked by hand (testutil.h, HAND_TABLE): S1's points are x 0.25, 0.5,
// 0.25 and y 0.0625, 0.25, 0.125, slope 0.625. BF read as ALT's turns
// marker 3's x into 0.75: Sx 1.5, Sxx 0.875, Sxy 0.234375, Sy 0.4375, so
// the slope is (3 * 0.234375 - 1.5 * 0.4375) / (3 * 0.875 - 1.5^2) =
// 0.046875 / 0.375 = 0.125. With --use-MAF marker 3's ALT frequency 0.75
// folds to 0.25, and turned toward B (REF) gives x 0.75 whichever tag: the
// fold comes after --B-freq's turn, so the three runs agree on 0.125.
TEST(BFreq, HandWorkedMarkers)
{
    temp_dir dir;
    const std::string vcf = dir.file("hand.vcf"), gz = write_hand(dir, vcf);
    // The allele-frequency file: the same records, read for their tags.
    const std::string sites = dir.file("sites.bcf");
    convert_vcf(gz, sites, "wb");
    index_csi(sites);
    struct {
        std::vector<std::string> args;
        const char *est;
    } cases[] = {
        {{"--tag", "AF"}, "0.6250"},
        {{"--tag", "BF", "--B-freq"}, "0.6250"},
        {{"--tag", "BF"}, "0.1250"},
        {{"--tag", "AF", "--use-MAF"}, "0.1250"},
        {{"--tag", "BF", "--B-freq", "--use-MAF"}, "0.1250"},
        {{"--tag", "BF", "--use-MAF"}, "0.1250"},
        {{"--af", sites, "--tag", "BF", "--B-freq"}, "0.6250"},
        {{"--af", sites, "--tag", "BF"}, "0.1250"},
    };
    for (const auto &c : cases) {
        for (const std::string &input : {vcf, gz}) {
            if (c.args[0] == "--af" && input == vcf) continue;  // --af reads by the index
            std::vector<std::string> args = with(c.args, input);
            std::string shown;
            for (const std::string &a : args) shown += " " + a;
            SCOPED_TRACE(shown);
            run_result r = run_plugin(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, hand_table(c.est));
            EXPECT_EQ(r.err, "");  // too few markers for the check
        }
    }
}

// --B-freq is refused without --tag, and --merge refuses it as it refuses
// every option that says how to read an input.
TEST(BFreq, Refusals)
{
    temp_dir dir;
    const std::string vcf = dir.file("hand.vcf");
    write_file(vcf, array_header({"S1", "S2", "S3"}, BF_HEADER) + BF_RECORDS);
    expect_refused({"--B-freq", vcf},
                   "Error: --B-freq needs --tag: allele counts give the ALT allele's frequency\n");
    expect_refused({"--B-freq", "--af", vcf, vcf},
                   "Error: --B-freq needs --tag: allele counts give the ALT allele's frequency\n");
    expect_refused({"--merge", "--B-freq", "a.sums"},
                   "Error: --merge reads sums files, not an input: --B-freq cannot be given with "
                   "it\n");
}

// On a cohort with both orientations of B, --tag BF --B-freq gives the
// table of --tag AF, byte for byte (the tags are exact complements, so the
// frequencies turned into ALT's are AF's to the bit), with and without
// --use-MAF, on VCF and BCF, from the input and through an --af file; and
// neither run warns.
TEST(BFreq, SameTableAsTheAltFrequency)
{
    tagged_cohort c;
    for (const std::vector<std::string> &more :
         {std::vector<std::string>{}, std::vector<std::string>{"--use-MAF"},
          std::vector<std::string>{"--stats"}}) {
        for (const std::string &input : {c.vcf, c.bcf}) {
            std::vector<std::string> alt{"--tag", "AF"}, b{"--tag", "BF", "--B-freq"};
            alt.insert(alt.end(), more.begin(), more.end());
            b.insert(b.end(), more.begin(), more.end());
            SCOPED_TRACE(input + (more.empty() ? "" : " " + more[0]));
            run_result ra = run_plugin(with(alt, input)), rb = run_plugin(with(b, input));
            ASSERT_EQ(ra.status, 0) << ra.err;
            ASSERT_EQ(rb.status, 0) << rb.err;
            EXPECT_EQ(ra.err, "");
            EXPECT_EQ(rb.err, "");
            EXPECT_EQ(parse_table(ra.out).size(), 201u);
            EXPECT_EQ(rb.out, ra.out);
            // Through the allele-frequency file: the simulated input, its
            // frequencies from the tagged file.
            std::vector<std::string> af_alt{"--af", input}, af_b{"--af", input};
            af_alt.insert(af_alt.end(), alt.begin(), alt.end());
            af_b.insert(af_b.end(), b.begin(), b.end());
            run_result fa = run_plugin(with(af_alt, c.sim)), fb = run_plugin(with(af_b, c.sim));
            ASSERT_EQ(fa.status, 0) << fa.err;
            ASSERT_EQ(fb.status, 0) << fb.err;
            EXPECT_EQ(fa.err, "");
            EXPECT_EQ(fb.err, "");
            EXPECT_EQ(fa.out, ra.out);
            EXPECT_EQ(fb.out, ra.out);
        }
    }
    // Without --B-freq the B frequencies read as ALT's give another table,
    // the contaminated samples' estimates near 0 (the trap); the third
    // sample, at 0.1, reads near 0.1 with the right frequencies.
    run_result right = run_plugin({"--tag", "AF", c.bcf}), wrong = run_plugin({"--tag", "BF", c.bcf});
    const std::vector<std::vector<std::string>> tr = parse_table(right.out),
                                                tw = parse_table(wrong.out);
    ASSERT_EQ(tr.size(), 201u);
    ASSERT_EQ(tw.size(), 201u);
    EXPECT_NEAR(atof(tr[3][1].c_str()), 0.1, 0.02);
    EXPECT_LT(fabs(atof(tw[3][1].c_str())), 0.05);
}

// The check of the tag's allele: each way a tag can be of the other allele
// than the options say, and the right ones, on VCF and BCF, from the input
// and through --af, at --threads 0 and 4 (the check's sums are added in
// marker order). A tag of REF's read as ALT's (or of the A allele's read as
// the B allele's) is upside down on every marker: the groups agree, and
// this check says nothing of it.
TEST(BFreqWarning, OtherAlleleNamed)
{
    tagged_cohort c;
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--tag", "AF"}, ""},
        {{"--tag", "BF", "--B-freq"}, ""},
        {{"--tag", "BF"}, warning("BF", LOOKS_B)},
        {{"--tag", "AF", "--B-freq"}, warning("AF", LOOKS_ALT)},
        {{"--tag", "XF"}, warning("XF", LOOKS_A)},
        {{"--tag", "RF", "--B-freq"}, warning("RF", LOOKS_REF)},
        {{"--tag", "RF"}, ""},
        {{"--tag", "XF", "--B-freq"}, ""},
        {{"--tag", "BF", "--use-MAF"}, warning("BF", LOOKS_B)},
    };
    for (const auto &k : cases) {
        for (const std::string &input : {c.vcf, c.bcf}) {
            for (const char *threads : {"0", "4"}) {
                std::vector<std::string> args = k.args;
                args.insert(args.end(), {"--threads", threads, input});
                std::string shown;
                for (const std::string &a : args) shown += " " + a;
                SCOPED_TRACE(shown);
                run_result r = run_plugin(args);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(parse_table(r.out).size(), 201u);
                EXPECT_EQ(r.err, k.err);
            }
        }
    }
    run_result r = run_plugin({"--af", c.bcf, "--tag", "BF", c.sim});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning("BF", LOOKS_B));
    // After the table, which is whole when the warning comes.
    const std::string est = c.dir.file("est.tsv");
    r = run_plugin({"--tag", "BF", "-e", est, c.bcf});
    EXPECT_EQ(r.err, warning("BF", LOOKS_B));
    EXPECT_EQ(parse_table(read_file(est)).size(), 201u);
}

// The check needs 100 markers whose B is REF (and as many whose B is ALT),
// each with 30 called samples: at 99 markers, or with 29 samples kept, a
// tag of the B allele passes unsaid.
TEST(BFreqWarning, TooFewMarkersOrSamples)
{
    temp_dir dir;
    const std::string sim = dir.file("sim.bcf");
    run_result s = run_command({binary_path("tools/simulate-array"), "-o", sim, "-n", "200", "-m",
                                "4000", "-s", "31"});
    ASSERT_EQ(s.status, 0) << s.err;
    for (int limit : {99, 100}) {
        SCOPED_TRACE(limit);
        const std::string f = dir.file("limit" + std::to_string(limit) + ".bcf");
        add_frequency_tags(sim, f, "wb", limit);
        run_result r = run_plugin({"--tag", "BF", f});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, limit == 100 ? warning("BF", LOOKS_B) : "");
    }
    const std::string all = dir.file("all.bcf");
    add_frequency_tags(sim, all, "wb");
    std::string kept;
    for (int i = 1; i <= 30; i++) {
        char name[16];
        snprintf(name, sizeof(name), "S%05d", i);
        kept += (kept.empty() ? "" : ",") + std::string(name);
        if (i < 29) continue;
        SCOPED_TRACE(i);
        run_result r = run_plugin({"--tag", "BF", "-s", kept, all});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, i == 30 ? warning("BF", LOOKS_B) : "");
    }
}

// A tag that does not follow the genotypes at all (the suite's cohort, whose
// AF is drawn apart from its genotypes) gives correlations near 0, of
// either sign: no warning, although the signs of the two groups differ
// (with the sign alone as the rule, both files below warned).
TEST(BFreqWarning, TagThatFollowsNoGenotypesSaysNothing)
{
    temp_dir dir;
    for (int n : {30, 300}) {
        SCOPED_TRACE(n);
        cohort_opts o;
        o.n_samples = n;
        o.n_records = 400;
        o.missing_in_10 = 0;
        const std::string vcf = dir.file("c" + std::to_string(n) + ".vcf");
        write_file(vcf, cohort_vcf(o));
        run_result r = run_plugin({"--tag", "AF", vcf});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(parse_table(r.out).size(), (size_t)n + 1);
        EXPECT_EQ(r.err, "");
    }
}

// A sums file records --B-freq after the other settings, and only when it
// is given (files made without it keep their lines: SumsFile.HandWorkedFile
// holds them); a merge refuses a mix of shards made with and without it,
// of estimate sums and of source sums alike, and merges shards made alike.
TEST(BFreqShards, RecordedAndMixRefused)
{
    temp_dir dir;
    const std::string vcf = dir.file("hand.vcf"), gz = write_hand(dir, vcf);
    write_file(dir.file("est.tsv"), hand_table("0.6250"));
    run_opts o;
    o.cwd = dir.path();
    for (const char *kind : {"sums", "source-sums"}) {
        SCOPED_TRACE(kind);
        const std::vector<std::string> flagged =
            std::string(kind) == "sums" ? std::vector<std::string>{}
                                        : std::vector<std::string>{"--flagged", "est.tsv"};
        auto shard = [&](const std::string &name, const std::string &region, bool b_freq) {
            std::vector<std::string> args = flagged;
            args.insert(args.end(), {"--sums", name, "-r", region, "--tag", "BF", "-e", "/dev/null"});
            if (b_freq) args.push_back("--B-freq");
            args.push_back(gz);
            run_result r = run_plugin(args, o);
            EXPECT_EQ(r.status, 0) << r.err;
        };
        shard("b1", "1", true);
        shard("b2", "2", true);
        shard("a2", "2", false);
        const std::string text = read_file(dir.file("b1"));
        EXPECT_NE(text.find("setting\ttag\tBF\n"
                            "setting\taf\t0\n"
                            "setting\tBAF-of-ALT\t0\n"
                            "setting\tB-freq\t1\n"
                            "samples\t3\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(read_file(dir.file("a2")).find("B-freq"), std::string::npos);
        run_result m = run_plugin({"--merge", "b1", "b2"}, o);
        EXPECT_EQ(m.status, 0) << m.err;
        if (std::string(kind) == "sums") {
            EXPECT_EQ(m.out, hand_table("0.6250"));
        }
        expect_refused({"--merge", "b1", "a2"},
                       "Error: cannot merge b1 and a2: they were made with other settings (B-freq "
                       "1 in the one, nothing in the other)\n",
                       refusal_opts{255, false, o});
        expect_refused({"--merge", "a2", "b1"},
                       "Error: cannot merge a2 and b1: they were made with other settings (nothing "
                       "in the one, B-freq 1 in the other)\n",
                       refusal_opts{255, false, o});
    }
}
