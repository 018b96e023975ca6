// simulate-array, the cohort maker of the accuracy tests and the bundled
// example: its output is a function of its options alone, and it refuses bad
// options with one message and status 1.
#include "testutil.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

using namespace testutil;

namespace {

run_result simulate(const std::vector<std::string> &args, const std::string &cwd = "")
{
    std::vector<std::string> argv{binary_path("tools/simulate-array")};
    argv.insert(argv.end(), args.begin(), args.end());
    run_opts opts;
    opts.cwd = cwd;
    return run_command(argv, opts);
}

/* Field k (0-based) of each sample column of a VCF data line: 0 GT, 1 BAF. */
std::vector<std::string> sample_fields(const std::string &line, int k)
{
    std::vector<std::string> out;
    std::vector<std::vector<std::string>> cols = parse_table(line);
    for (size_t i = 9; i < cols[0].size(); i++) {
        const std::string &v = cols[0][i];
        size_t colon = v.find(':');
        out.push_back(k == 0 ? v.substr(0, colon) : v.substr(colon + 1));
    }
    return out;
}

} // namespace

// The same options give the same bytes, in every format and with or without
// compression threads; another seed gives other data; the three formats hold
// the same records.
TEST(SimulateArray, SameSeedSameBytes)
{
    temp_dir dir;
    const std::vector<std::string> opts{"-n", "40", "-m", "3000", "-s", "11", "-c", "0=0.05,3=0.2",
                                        "--missing-gt", "0.02", "--missing-baf", "0.01"};
    std::vector<std::string> first_records;
    for (const char *ext : {".vcf", ".vcf.gz", ".bcf"}) {
        SCOPED_TRACE(ext);
        std::string a = dir.file(std::string("a") + ext), b = dir.file(std::string("b") + ext),
                    t = dir.file(std::string("t") + ext), o = dir.file(std::string("o") + ext);
        std::vector<std::string> args = opts;
        args.insert(args.end(), {"-o", a});
        ASSERT_EQ(simulate(args).status, 0);
        args.back() = b;
        ASSERT_EQ(simulate(args).status, 0);
        args.back() = t;
        args.insert(args.end(), {"--threads", "2"});
        ASSERT_EQ(simulate(args).status, 0);
        std::vector<std::string> other = opts;
        other[5] = "12";
        other.insert(other.end(), {"-o", o});
        ASSERT_EQ(simulate(other).status, 0);

        std::string bytes = read_file(a);
        ASSERT_FALSE(bytes.empty());
        EXPECT_TRUE(read_file(b) == bytes) << "two runs differ";
        EXPECT_TRUE(read_file(t) == bytes) << "compression threads change the output";
        EXPECT_FALSE(read_file(o) == bytes) << "the seed changes nothing";
        std::vector<std::string> records = vcf_records(a);
        ASSERT_EQ(records.size(), 3000u);
        if (first_records.empty())
            first_records = records;
        else
            EXPECT_TRUE(records == first_records) << "the formats hold different records";
    }
}

/* The records of an indexed file that a query of `region` returns, as VCF
   lines without their newline. */
static std::vector<std::string> query_records(const std::string &path, const char *region)
{
    std::vector<std::string> out;
    htsFile *fp = hts_open(path.c_str(), "r");
    bcf_hdr_t *hdr = fp ? bcf_hdr_read(fp) : nullptr;
    if (!hdr) {
        ADD_FAILURE() << "cannot read " << path;
        if (fp) hts_close(fp);
        return out;
    }
    kstring_t s = {0, 0, nullptr};
    if (hts_get_format(fp)->format == bcf) {
        hts_idx_t *idx = bcf_index_load(path.c_str());
        hts_itr_t *itr = idx ? bcf_itr_querys(idx, hdr, region) : nullptr;
        bcf1_t *rec = bcf_init();
        while (itr && bcf_itr_next(fp, itr, rec) >= 0) {
            s.l = 0;
            if (vcf_format(hdr, rec, &s) == 0) out.emplace_back(s.s, s.l - 1);
        }
        bcf_destroy(rec);
        EXPECT_NE(itr, nullptr) << path;
        hts_itr_destroy(itr);
        hts_idx_destroy(idx);
    } else {
        tbx_t *tbx = tbx_index_load(path.c_str());
        hts_itr_t *itr = tbx ? tbx_itr_querys(tbx, region) : nullptr;
        while (itr && tbx_itr_next(fp, tbx, itr, &s) >= 0) out.emplace_back(s.s, s.l);
        EXPECT_NE(itr, nullptr) << path;
        tbx_itr_destroy(itr);
        tbx_destroy(tbx);
    }
    free(s.s);
    bcf_hdr_destroy(hdr);
    hts_close(fp);
    return out;
}

// An index written beside a run with compression threads answers queries:
// a region of the indexed output gives exactly its records. Markers sit at
// 1000, 2000, ..., so 1:1500000-1600000 holds markers 1500 to 1600 (101
// records, in blocks far from the first). Threaded compression once left
// htslib's on-the-fly index pointing into the first block, so that no
// query found anything.
TEST(SimulateArray, IndexWrittenWithThreadsAnswersQueries)
{
    temp_dir dir;
    for (const char *ext : {".bcf", ".vcf.gz"}) {
        SCOPED_TRACE(ext);
        std::string out = dir.file(std::string("x") + ext);
        ASSERT_EQ(simulate({"-n", "40", "-m", "3000", "--threads", "2", "--index", "-o", out}).status, 0);
        std::vector<std::string> expected;
        for (const std::string &r : vcf_records(out)) {
            long pos = std::stol(r.substr(r.find('\t') + 1));
            if (pos >= 1500000 && pos <= 1600000) expected.push_back(r.substr(0, r.size() - 1));
        }
        ASSERT_EQ(expected.size(), 101u);
        EXPECT_TRUE(query_records(out, "1:1500000-1600000") == expected);
        EXPECT_EQ(query_records(out, "1:2999000-").size(), 2u);  // the last two markers
    }
}

// simulate-array with a source in the cohort: the truth table names it, a
// random source is another sample drawn from the seed, and every record is
// the same as without the sources except the contaminated sample's BAF. A
// sample that took all its DNA from sample 5 has sample 5's genotype
// pattern: its BAF sits near the B share of sample 5's genotype.
TEST(SimulateArray, ContaminantFromTheCohort)
{
    temp_dir dir;
    run_result a = simulate({"-o", dir.file("a.vcf"), "-n", "40", "-m", "300", "-c", "0=1@5,1=0.1@random,2=0.1",
                                "--truth", dir.file("a.tsv")});
    ASSERT_EQ(a.status, 0) << a.err;
    run_result b = simulate({"-o", dir.file("b.vcf"), "-n", "40", "-m", "300", "-c", "0=1,1=0.1,2=0.1",
                                "--truth", dir.file("b.tsv")});
    ASSERT_EQ(b.status, 0) << b.err;
    std::vector<std::vector<std::string>> truth = parse_table(read_file(dir.file("a.tsv")));
    ASSERT_EQ(truth.size(), 41u);
    EXPECT_EQ(truth[0], (std::vector<std::string>{"sample", "fraction", "source"}));
    EXPECT_EQ(truth[1], (std::vector<std::string>{"S00001", "1", "S00006"}));
    ASSERT_EQ(truth[2].size(), 3u);
    EXPECT_NE(truth[2][2], "S00002");
    EXPECT_EQ(truth[2][2].compare(0, 1, "S"), 0) << truth[2][2];
    EXPECT_EQ(truth[3], (std::vector<std::string>{"S00003", "0.1", "."}));
    EXPECT_EQ(truth[4], (std::vector<std::string>{"S00004", "0", "."}));
    EXPECT_EQ(read_file(dir.file("b.tsv")).compare(0, 16, "sample\tfraction\n"), 0);

    std::vector<std::string> ra = vcf_records(dir.file("a.vcf")), rb = vcf_records(dir.file("b.vcf"));
    ASSERT_EQ(ra.size(), 300u);
    ASSERT_EQ(rb.size(), 300u);
    int same_elsewhere = 0, near_source = 0, called = 0;
    for (size_t k = 0; k < ra.size(); k++) {
        std::vector<std::string> fa = parse_table(ra[k])[0], fb = parse_table(rb[k])[0];
        ASSERT_EQ(fa.size(), 9u + 40);
        // Columns 0-8 and every sample but the first two (0-based 0 and 1,
        // whose sources moved into the cohort) are the same.
        bool same = fa[11] == fb[11];
        for (size_t c = 0; c < 9; c++) same &= fa[c] == fb[c];
        for (size_t c = 12; c < fa.size(); c++) same &= fa[c] == fb[c];
        same_elsewhere += same;
        // Sample 0's BAF against the B share of sample 5's genotype; B is
        // ALT where INFO says ALLELE_B=1.
        const std::string &src = fa[9 + 5];
        if (src[0] == '.') continue;
        int alt = (src[0] == '1') + (src[2] == '1');
        bool b_is_alt = fa[7].find("ALLELE_B=1") != std::string::npos;
        double share = (b_is_alt ? alt : 2 - alt) / 2.0;
        double baf = atof(fa[9].substr(fa[9].find(':') + 1).c_str());
        called++;
        near_source += fabs(baf - share) < 0.15;
    }
    EXPECT_EQ(same_elsewhere, 300);
    // Cluster offsets (sd .02) and noise (sd .03) keep nearly every BAF
    // within .15 of the source's share.
    EXPECT_GE(near_source, called - 3) << called;
    EXPECT_GT(called, 250);
}

// simulate-array --index with compression threads: the index is the same
// as without threads, and reading a region through it finds every marker
// of the region. (Built while threads compress, an index pointed every
// record into the first block, and -r found a handful of markers.)
TEST(SimulateArray, IndexSameWithAndWithoutThreads)
{
    temp_dir dir;
    for (const char *name : {"c.bcf", "c.vcf.gz"}) {
        SCOPED_TRACE(name);
        std::string a = dir.file(std::string("t0.") + name), b = dir.file(std::string("t4.") + name);
        ASSERT_EQ(simulate({"-o", a, "-n", "30", "-m", "3000", "--index"}).status, 0);
        ASSERT_EQ(simulate({"-o", b, "-n", "30", "-m", "3000", "--index", "--threads", "4"}).status, 0);
        const char *ext = strstr(name, ".bcf") ? ".csi" : ".tbi";
        EXPECT_EQ(read_file(a), read_file(b));
        EXPECT_EQ(read_file(a + ext), read_file(b + ext));
        // Positions 1000 to 3,000,000: the region holds markers 1,001 to
        // 2,000.
        run_result r = run_plugin({"-r", "1:1000001-2000000", b});
        ASSERT_EQ(r.status, 0) << r.err;
        run_result t = run_plugin({"-t", "1:1000001-2000000", b});
        EXPECT_EQ(r.out, t.out);
        EXPECT_NE(r.out, run_plugin({b}).out);
    }
}

// Every value is drawn whatever the missing rates, so a missing rate only
// blanks values: with --missing-baf the GT values are those without it, and
// each BAF is either the same or missing. This is what lets the accuracy
// tests compare a cohort with its copy with missing values.
TEST(SimulateArray, MissingRateOnlyBlanksValues)
{
    temp_dir dir;
    const std::string clean = dir.file("clean.vcf"), blank = dir.file("blank.vcf");
    ASSERT_EQ(simulate({"-n", "50", "-m", "400", "-s", "3", "-o", clean}).status, 0);
    ASSERT_EQ(simulate({"-n", "50", "-m", "400", "-s", "3", "--missing-baf", "0.1", "-o", blank}).status, 0);
    std::vector<std::string> a = vcf_records(clean), b = vcf_records(blank);
    ASSERT_EQ(a.size(), 400u);
    ASSERT_EQ(b.size(), a.size());
    int n_missing = 0, n = 0;
    for (size_t r = 0; r < a.size(); r++) {
        EXPECT_EQ(sample_fields(b[r], 0), sample_fields(a[r], 0)) << r;
        std::vector<std::string> baf_a = sample_fields(a[r], 1), baf_b = sample_fields(b[r], 1);
        ASSERT_EQ(baf_a.size(), 50u);
        for (size_t i = 0; i < baf_a.size(); i++, n++) {
            if (baf_b[i] == ".")
                n_missing++;
            else
                EXPECT_EQ(baf_b[i], baf_a[i]) << r << " " << i;
        }
    }
    // 20,000 values at 10%: 2,000 give or take 42.
    EXPECT_GT(n_missing, 1800);
    EXPECT_LT(n_missing, 2200);
}

// The truth table names every sample with its fraction, 0 for the clean ones.
TEST(SimulateArray, TruthTable)
{
    temp_dir dir;
    run_result r = simulate({"-n", "4", "-m", "2", "-c", "3=0.25,1=0.1", "--truth", dir.file("truth.tsv"), "-o",
                             dir.file("out.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("truth.tsv")), "sample\tfraction\nS00001\t0\nS00002\t0.1\nS00003\t0\nS00004\t0.25\n");
    // "-" writes it to standard output, not to a file named "-".
    r = simulate({"-n", "4", "-m", "2", "-c", "3=0.25,1=0.1", "--truth", "-", "-o", dir.file("out.vcf")},
                 dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sample\tfraction\nS00001\t0\nS00002\t0.1\nS00003\t0\nS00004\t0.25\n");
    EXPECT_FALSE(file_exists(dir.file("-")));
    // A source in the cohort adds the source column: its name, or "." for
    // a clean sample and for a contaminant from outside.
    r = simulate({"-n", "4", "-m", "2", "-c", "3=0.25@0,1=0.1", "--truth", dir.file("truth.tsv"), "-o",
                  dir.file("out.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("truth.tsv")),
              "sample\tfraction\tsource\nS00001\t0\t.\nS00002\t0.1\t.\nS00003\t0\t.\nS00004\t0.25\tS00001\n");
    // A fraction of 0 from a named source is no contamination: the sample
    // is clean and its source ".".
    r = simulate({"-n", "4", "-m", "2", "-c", "2=0@1,3=0.25@0", "--truth", dir.file("truth.tsv"), "-o",
                  dir.file("out.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("truth.tsv")),
              "sample\tfraction\tsource\nS00001\t0\t.\nS00002\t0\t.\nS00003\t0\t.\nS00004\t0.25\tS00001\n");
}

// --contigs deals the markers in order over contigs 1..N (NAME1..NAMEN with
// --chrom), each from position 1000 again, with the draws of one contig: the
// records are those of the one-contig file but for CHROM and POS.
TEST(SimulateArray, ContigsSplitOneFile)
{
    temp_dir dir;
    const std::vector<std::string> opts{"-n", "6", "-m", "10", "-s", "5", "-c", "1=0.1"};
    std::vector<std::string> one = opts, three = opts, named = opts;
    one.insert(one.end(), {"-o", dir.file("one.vcf")});
    three.insert(three.end(), {"-o", dir.file("three.vcf"), "--contigs", "3"});
    named.insert(named.end(), {"-o", dir.file("named.vcf"), "--contigs", "3", "--chrom", "chr"});
    for (const auto *args : {&one, &three, &named}) ASSERT_EQ(simulate(*args).status, 0);

    auto split = [](const std::string &text, std::vector<std::string> *header) {
        std::vector<std::string> records;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl - at);
            at = nl + 1;
            (line[0] == '#' ? *header : records).push_back(line);
        }
        return records;
    };
    std::vector<std::string> h1, h3, hn;
    std::vector<std::string> r1 = split(read_file(dir.file("one.vcf")), &h1);
    std::vector<std::string> r3 = split(read_file(dir.file("three.vcf")), &h3);
    std::vector<std::string> rn = split(read_file(dir.file("named.vcf")), &hn);
    ASSERT_EQ(r1.size(), 10u);
    ASSERT_EQ(r3.size(), 10u);
    ASSERT_EQ(rn.size(), 10u);
    // 10 markers over 3 contigs: [0, 3), [3, 6), [6, 10).
    const char *chrom[10] = {"1", "1", "1", "2", "2", "2", "3", "3", "3", "3"};
    const int pos[10] = {1000, 2000, 3000, 1000, 2000, 3000, 1000, 2000, 3000, 4000};
    for (size_t k = 0; k < 10; k++) {
        SCOPED_TRACE(k);
        std::string rest = r1[k].substr(r1[k].find('\t', r1[k].find('\t') + 1));
        EXPECT_EQ(r3[k], std::string(chrom[k]) + "\t" + std::to_string(pos[k]) + rest);
        EXPECT_EQ(rn[k], "chr" + std::string(chrom[k]) + "\t" + std::to_string(pos[k]) + rest);
    }
    auto contigs = [](const std::vector<std::string> &header) {
        std::string out;
        for (const std::string &line : header)
            if (line.rfind("##contig=", 0) == 0) out += line + "\n";
        return out;
    };
    EXPECT_EQ(contigs(h3), "##contig=<ID=1,length=4000>\n##contig=<ID=2,length=4000>\n##contig=<ID=3,length=5000>\n");
    EXPECT_EQ(contigs(hn),
              "##contig=<ID=chr1,length=4000>\n##contig=<ID=chr2,length=4000>\n##contig=<ID=chr3,length=5000>\n");
    EXPECT_EQ(contigs(h1), "##contig=<ID=1,length=11000>\n");
}

/* The sheet's lines of the listed samples (1-based numbers), without their
   newlines. */
static std::vector<std::string> sheet_lines(const std::string &sheet, std::initializer_list<int> samples)
{
    std::vector<std::string> lines, out;
    for (size_t at = 0, nl; at < sheet.size(); at = nl + 1) {
        nl = sheet.find('\n', at);
        lines.push_back(sheet.substr(at, nl - at));
    }
    for (int k : samples) out.push_back(k < (int)lines.size() ? lines[(size_t)k] : "");
    return out;
}

// --sheet lays the samples out in order, plate by plate, each plate column
// by column (A01 to H01, then A02) as robots fill them, K plates a batch;
// @well takes the source from the well below in the same column, or the one
// above at the column's end or where the last plate's column stops short.
// The layouts below are worked out from the plate's shape by hand. The
// records are those of the same sources given by index.
TEST(SimulateArray, SampleSheet)
{
    temp_dir dir;
    // 200 samples in 96-well plates, 2 plates a batch: P001 holds samples
    // 1-96, P002 97-192 (both in B001), P003 193-200 (B002), A01 to H01.
    run_result r = simulate({"-n", "200", "-m", "30", "-s", "4", "--sheet", dir.file("s96.tsv"), "--batch-plates",
                             "2", "-c", "0=0.1@well,7=0.05@well,105=0.2@well,199=0.1@well,150=0.1",
                             "--truth", dir.file("t.tsv"), "-o", dir.file("well.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string sheet = read_file(dir.file("s96.tsv"));
    EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\n'), 201);
    EXPECT_EQ(sheet_lines(sheet, {0, 1, 2, 8, 9, 12, 95, 96, 97, 192, 193, 200}),
              (std::vector<std::string>{"sample_id\tbatch\tplate\twell", "S00001\tB001\tP001\tA01",
                                        "S00002\tB001\tP001\tB01", "S00008\tB001\tP001\tH01",
                                        "S00009\tB001\tP001\tA02", "S00012\tB001\tP001\tD02",
                                        "S00095\tB001\tP001\tG12", "S00096\tB001\tP001\tH12",
                                        "S00097\tB001\tP002\tA01", "S00192\tB001\tP002\tH12",
                                        "S00193\tB002\tP003\tA01", "S00200\tB002\tP003\tH01"}));
    // Sample 0 (A01) from B01, sample 7 (H01, the column's end) from G01,
    // sample 105 (P002 B02) from C02, sample 199 (P003 H01) from G01.
    std::vector<std::vector<std::string>> truth = parse_table(read_file(dir.file("t.tsv")));
    ASSERT_EQ(truth.size(), 201u);
    EXPECT_EQ(truth[1], (std::vector<std::string>{"S00001", "0.1", "S00002"}));
    EXPECT_EQ(truth[8], (std::vector<std::string>{"S00008", "0.05", "S00007"}));
    EXPECT_EQ(truth[106], (std::vector<std::string>{"S00106", "0.2", "S00107"}));
    EXPECT_EQ(truth[200], (std::vector<std::string>{"S00200", "0.1", "S00199"}));
    EXPECT_EQ(truth[151], (std::vector<std::string>{"S00151", "0.1", "."}));
    ASSERT_EQ(simulate({"-n", "200", "-m", "30", "-s", "4", "-c", "0=0.1@1,7=0.05@6,105=0.2@106,199=0.1@198,150=0.1",
                        "-o", dir.file("index.vcf")})
                  .status,
              0);
    EXPECT_TRUE(vcf_records(dir.file("well.vcf")) == vcf_records(dir.file("index.vcf")));

    // 384-well plates: 16 rows, A01 to P01, then A02; 24 columns. Of 390
    // samples the last 6 fill P002 A01 to F01, so F01's well below is empty
    // and its source is E01 above.
    r = simulate({"-n", "390", "-m", "2", "--sheet", dir.file("s384.tsv"), "--plate-size", "384", "-c",
                  "15=0.1@well,16=0.1@well,389=0.1@well", "--truth", dir.file("t384.tsv"), "-o",
                  dir.file("o384.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    sheet = read_file(dir.file("s384.tsv"));
    EXPECT_EQ(sheet_lines(sheet, {16, 17, 18, 384, 385, 390}),
              (std::vector<std::string>{"S00016\tB001\tP001\tP01", "S00017\tB001\tP001\tA02",
                                        "S00018\tB001\tP001\tB02", "S00384\tB001\tP001\tP24",
                                        "S00385\tB002\tP002\tA01", "S00390\tB002\tP002\tF01"}));
    truth = parse_table(read_file(dir.file("t384.tsv")));
    ASSERT_EQ(truth.size(), 391u);
    EXPECT_EQ(truth[16], (std::vector<std::string>{"S00016", "0.1", "S00015"}));
    EXPECT_EQ(truth[17], (std::vector<std::string>{"S00017", "0.1", "S00018"}));
    EXPECT_EQ(truth[390], (std::vector<std::string>{"S00390", "0.1", "S00389"}));
}

// Each bad option: its one message and the pointer to --help on standard
// error, status 1, nothing on standard output and no output file.
TEST(SimulateArray, OptionErrors)
{
    temp_dir dir;
    const std::string out = dir.file("out.vcf");
    const std::string help = "\nTry 'simulate-array --help'.\n";
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no output file given (-o)"},
        {{"-n", "5"}, "no output file given (-o)"},
        {{"-o", out, "-n", "0"}, "--samples: 0 is out of range [1, 10000000]"},
        {{"-o", out, "-n", "10000001"}, "--samples: 10000001 is out of range [1, 10000000]"},
        {{"-o", out, "-n", "12x"}, "--samples: not an integer: '12x'"},
        {{"-o", out, "-n", ""}, "--samples: not an integer: ''"},
        {{"-o", out, "-n", "99999999999999999999"}, "--samples: not an integer: '99999999999999999999'"},
        {{"-o", out, "-m", "-1"}, "--markers: -1 is out of range [0, 2147482]"},
        {{"-o", out, "-m", "2147483"}, "--markers: 2147483 is out of range [0, 2147482]"},
        {{"-o", out, "-s", "-1"}, "--seed: not a non-negative integer: '-1'"},
        {{"-o", out, "-s", "18446744073709551616"}, "--seed: not a non-negative integer: '18446744073709551616'"},
        {{"-o", out, "-s", "1.5"}, "--seed: not a non-negative integer: '1.5'"},
        {{"-o", out, "-c", "5"}, "--contaminate: expected INDEX=FRACTION, got '5'"},
        {{"-o", out, "-c", "=0.1"}, "--contaminate: expected INDEX=FRACTION, got '=0.1'"},
        {{"-o", out, "-c", "1="}, "--contaminate: expected INDEX=FRACTION, got '1='"},
        {{"-o", out, "-c", "0=0.1,"}, "--contaminate: expected INDEX=FRACTION, got ''"},
        {{"-o", out, "-c", "0=1.5"}, "--contaminate: 1.5 is not within [0, 1]"},
        {{"-o", out, "-c", "0=nan"}, "--contaminate: not a number: 'nan'"},
        {{"-o", out, "-c", "-1=0.1"}, "--contaminate: -1 is out of range [0, 9999999]"},
        {{"-o", out, "-n", "10", "-c", "10=0.1"}, "--contaminate: sample index 10 is beyond the last sample (9)"},
        {{"-o", out, "-c", "1=0.1,1=0.2"}, "--contaminate: sample index 1 given twice"},
        {{"-o", out, "-c", "1=0.1", "-c", "1=0.2"}, "--contaminate: sample index 1 given twice"},
        {{"-o", out, "-c", "0=0.1@0"}, "--contaminate: sample 0 cannot be its own source"},
        {{"-o", out, "-n", "10", "-c", "0=0.1@10"}, "--contaminate: source sample 10 is beyond the last sample (9)"},
        {{"-o", out, "-c", "0=0.1@x"}, "--contaminate: not an integer: 'x'"},
        {{"-o", out, "-c", "0=0.1@"}, "--contaminate: not an integer: ''"},
        {{"-o", out, "-c", "0=@1"}, "--contaminate: not a number: ''"},
        {{"-o", out, "-n", "1", "-c", "0=0.1@random"}, "--contaminate: a random source needs a second sample"},
        {{"-o", out, "--missing-gt", "2"}, "--missing-gt: 2 is not within [0, 1]"},
        {{"-o", out, "--missing-baf", "-0.1"}, "--missing-baf: -0.1 is not within [0, 1]"},
        {{"-o", out, "--ref-major", "x"}, "--ref-major: not a number: 'x'"},
        {{"-o", out, "--missing-gt", "inf"}, "--missing-gt: not a number: 'inf'"},
        {{"-o", out, "--chrom", ""}, "--chrom: not a valid contig name: ''"},
        {{"-o", out, "--chrom", "a,b"}, "--chrom: not a valid contig name: 'a,b'"},
        {{"-o", out, "--chrom", "chr 1"}, "--chrom: not a valid contig name: 'chr 1'"},
        {{"-o", out, "--contigs", "0"}, "--contigs: 0 is out of range [1, 100000]"},
        {{"-o", out, "--contigs", "2x"}, "--contigs: not an integer: '2x'"},
        {{"-o", out, "--sheet", dir.file("s.tsv"), "--plate-size", "100"}, "--plate-size: 100 is neither 96 nor 384"},
        {{"-o", out, "--sheet", dir.file("s.tsv"), "--plate-size", "48"}, "--plate-size: 48 is out of range [96, 384]"},
        {{"-o", out, "--sheet", dir.file("s.tsv"), "--batch-plates", "0"},
         "--batch-plates: 0 is out of range [1, 10000000]"},
        {{"-o", out, "--plate-size", "384"},
         "--plate-size and --batch-plates lay out the plates of --sheet, which is not given"},
        {{"-o", out, "--batch-plates", "4"},
         "--plate-size and --batch-plates lay out the plates of --sheet, which is not given"},
        {{"-o", out, "-c", "3=0.1@well"}, "--contaminate: @well needs the plates of --sheet"},
        {{"-o", out, "--sheet", out}, "--sheet names the same file as --output or --truth: '" + out + "'"},
        {{"-o", out, "--truth", dir.file("t.tsv"), "--sheet", dir.file("t.tsv")},
         "--sheet names the same file as --output or --truth: '" + dir.file("t.tsv") + "'"},
        // 97 samples: sample 96 is alone on the second plate, in A01.
        {{"-o", out, "-n", "97", "--sheet", dir.file("s.tsv"), "-c", "96=0.1@well"},
         "--contaminate: sample 96 is alone in its plate column: @well has no well to take"},
        {{"-o", out, "-n", "1", "--sheet", dir.file("s.tsv"), "-c", "0=0.1@well"},
         "--contaminate: sample 0 is alone in its plate column: @well has no well to take"},
        {{"-o", out, "--threads", "1025"}, "--threads: 1025 is out of range [0, 1024]"},
        {{"-o", out, "--threads", "x"}, "--threads: not an integer: 'x'"},
        {{"-o", out, "--index"}, "--index needs a compressed output (.bcf, .vcf.gz or .vcf.bgz)"},
        {{"-o", out, "-x"}, "unknown option '-x'"},
        {{"-o", out, "--bogus"}, "unknown option '--bogus'"},
        {{"-o", out, "--index=1"}, "option '--index' takes no value"},
        {{"-o", out, "--help=1"}, "option '--help' takes no value"},
        {{"-o", out, "--bogus=1"}, "unknown option '--bogus=1'"},
        {{"-o", out, "--miss", "0.1"}, "unknown option '--miss'"},  // ambiguous
        {{"-o", out, "-n5", "-q"}, "unknown option '-q'"},
        {{"-o"}, "option '-o' needs a value"},
        {{"-o", out, "--truth"}, "option '--truth' needs a value"},
        {{"-o", out, "extra"}, "unexpected argument 'extra'"},
        // The output would be written over the truth table.
        {{"-o", out, "--truth", out}, "--truth and --output name the same file: '" + out + "'"},
        {{"-o", "-", "--truth", "-"}, "--truth and --output name the same file: '-'"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        run_result r = simulate(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "simulate-array: " + c.message + help);
        EXPECT_FALSE(file_exists(out));
        EXPECT_FALSE(file_exists(dir.file("s.tsv")));
    }

    // An existing file under another name is the same file too; the truth
    // table and the data it guards are left as they were.
    write_file(dir.file("truth.tsv"), "kept\n");
    ASSERT_EQ(symlink(dir.file("truth.tsv").c_str(), dir.file("link.vcf").c_str()), 0);
    run_result same = simulate({"-o", dir.file("link.vcf"), "--truth", dir.file("truth.tsv")});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "simulate-array: --truth and --output name the same file: '" + dir.file("truth.tsv") +
                            "'" + help);
    EXPECT_EQ(read_file(dir.file("truth.tsv")), "kept\n");

    run_result h = simulate({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.out.substr(0, h.out.find('\n') + 1), "Usage: simulate-array [options] -o <out.vcf|out.vcf.gz|out.bcf>\n");
}
