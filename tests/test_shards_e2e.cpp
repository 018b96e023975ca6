// --sums and --merge end to end: the sums file of hand-worked markers, the
// merge of runs over disjoint regions against one pass over the whole file
// (exactly on the hand-worked markers, to the printed digits on a simulated
// cohort over several contigs), and every file the merge refuses.
#include "testutil.h"

#include <gtest/gtest.h>

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

using namespace testutil;

namespace {

// The body of a sums file followed by its closing line.
std::string closed(const std::string &body)
{
    size_t lines = 0;
    for (char c : body) lines += c == '\n';
    char end[64];
    snprintf(end, sizeof(end), "end\t%zu\t%016" PRIx64 "\n", lines, fnv1a(body));
    return body + end;
}

const std::string HAND_SAMPLES_3[] = {"S1", "S2", "S3"};

// The settings lines of a run with the defaults: the threshold 0.1 as a
// float is 13421773 / 2^27, 0x1.99999ap-4.
const char DEFAULT_SETTINGS[] = "setting\tthreshold\t0x1.99999ap-4\n"
                                "setting\tadjust-BAF\t5\n"
                                "setting\ttruncate-BAF\t0\n"
                                "setting\tuse-MAF\t0\n"
                                "setting\ttag\tAC/AN\n"
                                "setting\taf\t0\n"
                                "setting\tBAF-of-ALT\t0\n";

// The hand-worked markers (testutil.h) as a bgzipped, indexed VCF and as
// plain VCF text, in dir.
struct hand_files {
    std::string vcf, vcf_gz;
};

hand_files write_hand(const temp_dir &dir)
{
    hand_files f{dir.file("hand.vcf"), dir.file("hand.vcf.gz")};
    write_file(f.vcf, array_header({"S1", "S2", "S3"}) + HAND_RECORDS);
    bgzip_file(f.vcf, f.vcf_gz);
    index_tbi(f.vcf_gz);
    return f;
}

run_opts in_dir(const temp_dir &dir)
{
    run_opts o;
    o.cwd = dir.path();
    return o;
}

} // namespace

// Every line worked by hand. S1's points (testutil.h): x 0.25, 0.5, 0.25 and
// y 0.0625, 0.25, 0.125, so Sx 1, Sy 0.4375 = 0x1.cp-2, Sxx 0.375 = 0x1.8p-2,
// Sxy 0.171875 = 0x1.6p-3, Syy 0.08203125 = 21/256 = 0x1.5p-4; three calls of
// three classified markers. S2 is called three times with no point, S3
// never. The markers used: 100 and 200 on contig 1, 300 on contig 2.
TEST(SumsFile, HandWorkedFile)
{
    temp_dir dir;
    hand_files f = write_hand(dir);
    const std::string expected = closed(
        std::string("morvane-sums\t1\n"
                    "plugin\tMorvane\t2025-08-19\n") +
        DEFAULT_SETTINGS +
        "samples\t3\n"
        "contigs\t2\n"
        "contig\t1\t100\t200\t2\n"
        "contig\t2\t300\t300\t1\n"
        "columns\tsample\tNhom\tsx\tsy\tsxx\tsxy\tsyy\tcalled\tclassified\n"
        "sample\tS1\t3\t0x1p+0\t0x1.cp-2\t0x1.8p-2\t0x1.6p-3\t0x1.5p-4\t3\t3\n"
        "sample\tS2\t0\t0x0p+0\t0x0p+0\t0x0p+0\t0x0p+0\t0x0p+0\t3\t3\n"
        "sample\tS3\t0\t0x0p+0\t0x0p+0\t0x0p+0\t0x0p+0\t0x0p+0\t0\t3\n");
    for (const std::string &input : {f.vcf, f.vcf_gz}) {
        for (const char *threads : {"0", "2"}) {
            SCOPED_TRACE(input + " --threads " + threads);
            const std::string sums = dir.file("hand.sums");
            run_result r = run_plugin({"--sums", sums, "--threads", threads, input});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, HAND_TABLE);
            EXPECT_EQ(r.err, small_sample_warning(3));
            EXPECT_EQ(read_file(sums), expected);
        }
    }
}

// The settings lines follow the options; --truncate-BAF turns adjustment off.
TEST(SumsFile, SettingsLines)
{
    temp_dir dir;
    hand_files f = write_hand(dir);
    const std::string sums = dir.file("s.sums");
    run_result r = run_plugin({"--sums", sums, "--threshold", "0.2", "--truncate-BAF", "--use-MAF",
                               "--tag", "AF", "-e", "/dev/null", f.vcf});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string text = read_file(sums);
    EXPECT_NE(text.find("setting\tthreshold\t0x1.99999ap-3\n"
                        "setting\tadjust-BAF\t-1\n"
                        "setting\ttruncate-BAF\t1\n"
                        "setting\tuse-MAF\t1\n"
                        "setting\ttag\tAF\n"
                        "setting\taf\t0\n"),
              std::string::npos)
        << text;
}

// The tables do not change when the sums are written too.
TEST(SumsFile, TablesUnchanged)
{
    temp_dir dir;
    cohort_opts o;
    o.n_records = 400;
    const std::string vcf = dir.file("c.vcf");
    write_file(vcf, cohort_vcf(o));
    for (const char *stats : {"", "--stats"}) {
        SCOPED_TRACE(stats);
        std::vector<std::string> plain{vcf}, with{"--sums", dir.file("c.sums"), vcf};
        if (*stats) {
            plain.insert(plain.begin(), stats);
            with.insert(with.begin(), stats);
        }
        run_result a = run_plugin(plain), b = run_plugin(with);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(b.out, a.out);
        EXPECT_EQ(b.err, a.err);
    }
}

// A sums file that cannot be written fails the run before the table; one
// that names the input is refused before anything is opened.
TEST(SumsFile, Failures)
{
    temp_dir dir;
    hand_files f = write_hand(dir);
    expect_refused({"--sums", "/dev/full", f.vcf},
                   small_sample_warning(3) + "Error: cannot write to /dev/full\n");
    expect_refused({"--sums", f.vcf, f.vcf},
                   "Error: the sums file " + f.vcf + " is the input file " + f.vcf + "\n");
    expect_refused({"--sums", "-", f.vcf},
                   "Error: the sums and the estimates cannot both be written to standard output\n");
}

// One run per contig, merged, prints the table of one pass: every sum of the
// hand-worked markers is exact, so the double estimate is S1's 0.625 too.
// With --stats, S1's centred sums are Sxx 1/24, Sxy 5/192, Syy 7/384: rss
// 1/512, stderr sqrt(0.046875) = 0.217, tval 2.887, and with one degree of
// freedom (a Cauchy tail) pval 1/2 - atan(2.887)/pi = 0.106.
TEST(Merge, HandWorkedShards)
{
    temp_dir dir;
    hand_files f = write_hand(dir);
    const run_opts o = in_dir(dir);
    for (const char *c : {"1", "2"}) {
        run_result r = run_plugin({"--sums", std::string("c") + c + ".sums", "-r", c,
                                   "--regions-overlap", "0", "-e", "/dev/null", "hand.vcf.gz"},
                                  o);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    run_result r = run_plugin({"--merge", "c1.sums", "c2.sums"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, HAND_TABLE);
    // --no-progress, which a script may give every run, is taken and changes
    // nothing.
    r = run_plugin({"--merge", "--no-progress", "c1.sums", "c2.sums"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, HAND_TABLE);

    const std::string stats = "sample_id\tmorvane\tNhom\tstderr\ttval\tpval\tcallrate\n"
                              "S1\t0.6250\t3\t0.217\t2.887\t0.106\t1.0000\n"
                              "S2\tnan\t0\tnan\tnan\tnan\t1.0000\n"
                              "S3\tnan\t0\tnan\tnan\tnan\t0.0000\n";
    r = run_plugin({"--merge", "--stats", "-e", "merged.tsv", "c2.sums", "c1.sums"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("merged.tsv")), stats);
    run_result one = run_plugin({"--stats", "hand.vcf.gz"}, o);
    EXPECT_EQ(one.out, stats);

    // One file merges to its own run's table.
    r = run_plugin({"--sums", "all.sums", "-e", "/dev/null", "hand.vcf"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_plugin({"--merge", "all.sums"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HAND_TABLE);
}

// A cohort of 300 samples over four contigs, six of them contaminated. One
// run per contig, contig 4 cut in two by position, merged: the same samples,
// Nhom and call rate as one pass; the estimates print identically but for
// at most 1% of the samples, never more than 0.0001 apart; the p-values to
// their printed digits or within 1%.
TEST(Merge, SimulatedContigsAgreeWithOnePass)
{
    temp_dir dir;
    const std::string vcf = dir.file("cohort.vcf.gz");
    run_result sim = run_command({source_path("tests/contig-cohort.sh"),
                                  binary_path("tools/simulate-array"), vcf, "1,2,3,chrX", "300",
                                  "4000", "-c", "0=0.01,1=0.02,2=0.05,3=0.1,4=0.2,5=0.03",
                                  "--missing-gt", "0.02", "--missing-baf", "0.01"});
    ASSERT_EQ(sim.status, 0) << sim.err;
    const std::vector<std::string> shards = {"1", "2", "3", "chrX:1-2000000", "chrX:2000001-"};
    std::vector<std::string> merge{"--merge", "--stats"};
    for (size_t k = 0; k < shards.size(); k++) {
        const std::string sums = dir.file("s" + std::to_string(k) + ".sums");
        run_result r = run_plugin({"--sums", sums, "-r", shards[k], "--regions-overlap", "0",
                                   "-e", "/dev/null", vcf});
        ASSERT_EQ(r.status, 0) << r.err;
        merge.push_back(sums);
    }
    run_result m = run_plugin(merge), one = run_plugin({"--stats", vcf});
    ASSERT_EQ(m.status, 0) << m.err;
    ASSERT_EQ(one.status, 0) << one.err;
    const auto a = parse_table(m.out), b = parse_table(one.out);
    ASSERT_EQ(a.size(), 301u);
    ASSERT_EQ(b.size(), 301u);
    EXPECT_EQ(a[0], b[0]);
    int same = 0;
    for (size_t i = 1; i < a.size(); i++) {
        ASSERT_EQ(a[i].size(), 7u);
        SCOPED_TRACE(b[i][0]);
        EXPECT_EQ(a[i][0], b[i][0]);
        EXPECT_EQ(a[i][2], b[i][2]) << "Nhom";
        EXPECT_EQ(a[i][6], b[i][6]) << "call rate";
        EXPECT_GE(atoi(b[i][2].c_str()), 3000);
        same += a[i][1] == b[i][1];
        EXPECT_LE(fabs(atof(a[i][1].c_str()) - atof(b[i][1].c_str())), 0.0001 + 1e-12);
        const double pa = atof(a[i][5].c_str()), pb = atof(b[i][5].c_str());
        EXPECT_TRUE(a[i][5] == b[i][5] || fabs(pa - pb) <= 0.01 * fabs(pb))
            << a[i][5] << " against " << b[i][5];
    }
    EXPECT_GE(same, 297) << "of 300 estimates print identically";
    // The contaminated samples stand out as in one pass.
    EXPECT_GT(atof(a[5][1].c_str()), 0.15);
}

// Each file the merge refuses: one message naming the files, status 255 and
// no table, also not in an -e file.
TEST(Merge, Refusals)
{
    temp_dir dir;
    hand_files f = write_hand(dir);
    const run_opts o = in_dir(dir);
    auto make = [&](const std::string &name, std::vector<std::string> args,
                    const std::string &input = "hand.vcf.gz") {
        args.insert(args.begin(), {"--sums", name, "-e", "/dev/null"});
        args.push_back(input);
        run_result r = run_plugin(args, o);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    };
    make("c1.sums", {"-r", "1", "--regions-overlap", "0"});
    make("c2.sums", {"-r", "2", "--regions-overlap", "0"});
    make("all.sums", {});
    make("thr.sums", {"--threshold", "0.2", "-r", "2"});
    make("sub.sums", {"-s", "S1,S2", "-r", "2"});
    write_file(dir.file("other.vcf"), array_header({"S1", "S3", "S2"}) + HAND_RECORDS);
    make("order.sums", {"-t", "2"}, "other.vcf");
    make("part.sums", {"-r", "1:150-300"});

    const std::string c1 = read_file(dir.file("c1.sums"));
    write_file(dir.file("cut.sums"), c1.substr(0, c1.find("sample\tS2") + 5));
    write_file(dir.file("noend.sums"), c1.substr(0, c1.rfind("end\t")));
    std::string altered = c1;
    altered.replace(altered.find("\t100\t"), 5, "\t101\t");
    write_file(dir.file("altered.sums"), altered);
    std::string v2 = c1;
    v2.replace(0, 14, "morvane-sums\t2");
    write_file(dir.file("v2.sums"), v2);

    const std::string damaged = " is cut short or damaged (";
    struct refusal_case {
        std::vector<std::string> args;
        std::string err;
    };
    const refusal_case cases[] = {
        {{"c1.sums", "thr.sums"},
         "Error: cannot merge c1.sums and thr.sums: they were made with other settings (threshold "
         "0x1.99999ap-4 in the one, threshold 0x1.99999ap-3 in the other)\n"},
        {{"c1.sums", "sub.sums"},
         "Error: cannot merge c1.sums and sub.sums: they hold other samples (3 samples in the "
         "one, 2 in the other)\n"},
        {{"c1.sums", "order.sums"},
         "Error: cannot merge c1.sums and order.sums: they hold other samples or another sample "
         "order (sample #2 is S2 in the one, S3 in the other)\n"},
        {{"all.sums", "c2.sums"},
         "Error: cannot merge all.sums and c2.sums: both hold markers of contig 2 between 300 "
         "and 300 (300-300 and 300-300), which would count twice\n"},
        {{"c2.sums", "part.sums", "c1.sums"},
         "Error: cannot merge part.sums and c1.sums: both hold markers of contig 1 between 200 "
         "and 200 (200-200 and 100-200), which would count twice\n"},
        {{"c1.sums", "c2.sums", "./c1.sums"},
         "Error: cannot merge c1.sums and ./c1.sums: they are the same file, whose markers would "
         "count twice\n"},
        {{"c2.sums", "cut.sums"},
         "Error: cut.sums" + damaged + "it does not end with its closing line): make it again\n"},
        {{"noend.sums"},
         "Error: noend.sums" + damaged + "its closing line is missing): make it again\n"},
        {{"altered.sums", "c2.sums"},
         "Error: altered.sums" + damaged +
             "its closing line does not match the lines before it): make it again\n"},
        {{"c2.sums", "v2.sums"},
         "Error: cannot merge v2.sums: it is a sums file of format version 2, this plugin reads "
         "version 1\n"},
        {{"c2.sums", "hand.vcf"}, "Error: hand.vcf is not a Morvane sums file\n"},
        {{"c2.sums", "none.sums"},
         "Error: cannot open none.sums: No such file or directory\n"},
        {{}, "Error: --merge needs one or more sums files\n"},
        {{"-r", "1", "c1.sums"},
         "Error: --merge reads sums files, not an input: --regions cannot be given with it\n"},
        {{"-s", "S1", "c1.sums"},
         "Error: --merge reads sums files, not an input: --samples cannot be given with it\n"},
        {{"--af", "hand.vcf.gz", "c1.sums"},
         "Error: --merge reads sums files, not an input: --af cannot be given with it\n"},
        {{"--threshold", "0.2", "c1.sums"},
         "Error: --merge reads sums files, not an input: --threshold cannot be given with it\n"},
        {{"--sums", "x.sums", "c1.sums"},
         "Error: --merge reads sums files, not an input: --sums cannot be given with it\n"},
    };
    refusal_opts in_folder;
    in_folder.run = o;
    for (const refusal_case &c : cases) {
        for (bool to_file : {false, true}) {
            std::vector<std::string> args{"--merge"};
            if (to_file) args.insert(args.end(), {"-e", "table.tsv"});
            args.insert(args.end(), c.args.begin(), c.args.end());
            expect_refused(args, c.err, in_folder);
            EXPECT_FALSE(file_exists(dir.file("table.tsv")));
        }
    }

    // The table is not written over a file it reads.
    expect_refused({"--merge", "-e", "c2.sums", "c1.sums", "c2.sums"},
                   "Error: the estimates file c2.sums is the sums file c2.sums\n", in_folder);
    EXPECT_EQ(read_file(dir.file("c1.sums")), c1);
}

namespace {

// 200 samples over three contigs: samples 0 and 1 took DNA from samples 40
// and 41 of the cohort, sample 2 from outside it, sample 3 from sample 50.
struct source_cohort {
    temp_dir dir;
    std::string vcf;
    source_cohort() : vcf(dir.file("cohort.vcf.gz"))
    {
        run_result sim = run_command({source_path("tests/contig-cohort.sh"),
                                      binary_path("tools/simulate-array"), vcf, "1,2,3", "200",
                                      "3000", "-c", "0=0.05@40,1=0.1@41,2=0.2,3=0.03@50"});
        if (sim.status != 0) ADD_FAILURE() << sim.err;
    }
};

const char SOURCES_HEADER[] =
    "sample_id\tmorvane\tsource_id\tsource_fraction\timprovement\tsecond_id\tsecond_improvement\n";

} // namespace

// --flagged with the table of an earlier pass gives --sources' table byte
// for byte, from a plain table, a --stats table or a merge's, at any thread
// count; nothing else is written.
TEST(Flagged, SameSourcesTableAsOnePass)
{
    source_cohort c;
    const run_opts o = in_dir(c.dir);
    run_result one = run_plugin({"--sources", "one.tsv", "-e", "est.tsv", "--source-min", "0.025",
                                 c.vcf}, o);
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string expected = read_file(c.dir.file("one.tsv"));
    // Four flagged samples, three of them given their sources.
    const auto rows = parse_table(expected);
    ASSERT_EQ(rows.size(), 5u) << expected;
    EXPECT_EQ(rows[1][2], "S00041");
    EXPECT_EQ(rows[2][2], "S00042");
    EXPECT_EQ(rows[3][2], ".");
    EXPECT_EQ(rows[4][2], "S00051");

    run_result st = run_plugin({"--stats", "-e", "stats.tsv", c.vcf}, o);
    ASSERT_EQ(st.status, 0) << st.err;
    for (const char *c1 : {"1", "2", "3"}) {
        run_result r = run_plugin({"--sums", std::string("c") + c1 + ".sums", "-r", c1,
                                   "--regions-overlap", "0", "-e", "/dev/null", c.vcf}, o);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    run_result mg = run_plugin({"--merge", "-e", "merged.tsv", "c1.sums", "c2.sums", "c3.sums"}, o);
    ASSERT_EQ(mg.status, 0) << mg.err;
    for (const char *table : {"est.tsv", "stats.tsv", "merged.tsv"}) {
        for (const char *threads : {"0", "3"}) {
            SCOPED_TRACE(std::string(table) + " --threads " + threads);
            run_result r = run_plugin({"--flagged", table, "--sources", "-", "--source-min",
                                       "0.025", "--threads", threads, c.vcf}, o);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, expected);
            EXPECT_EQ(r.err, "");
        }
    }
}

// One --flagged --sums run per contig, merged: the same sources and
// runners-up as one pass, each number within its last printed digit.
TEST(Flagged, SourceSumsOfShardsMerge)
{
    source_cohort c;
    const run_opts o = in_dir(c.dir);
    run_result one = run_plugin({"--sources", "one.tsv", "-e", "est.tsv", "--source-min", "0.025",
                                 c.vcf}, o);
    ASSERT_EQ(one.status, 0) << one.err;
    std::vector<std::string> merge{"--merge"};
    for (const char *c1 : {"1", "2", "3"}) {
        const std::string sums = std::string("s") + c1 + ".source-sums";
        run_result r = run_plugin({"--flagged", "est.tsv", "--source-min", "0.025", "--sums", sums,
                                   "-r", c1, "--regions-overlap", "0", c.vcf}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        merge.push_back(sums);
    }
    run_result m = run_plugin(merge, o);
    ASSERT_EQ(m.status, 0) << m.err;
    const auto a = parse_table(m.out), b = parse_table(read_file(c.dir.file("one.tsv")));
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a[0], b[0]);
    for (size_t i = 1; i < a.size(); i++) {
        SCOPED_TRACE(b[i][0]);
        ASSERT_EQ(a[i].size(), 7u);
        for (int col : {0, 1, 2, 5}) EXPECT_EQ(a[i][col], b[i][col]);
        if (b[i][3] != ".") {
            EXPECT_NEAR(atof(a[i][3].c_str()), atof(b[i][3].c_str()), 0.0001 + 1e-12);
        }
        EXPECT_NEAR(atof(a[i][4].c_str()), atof(b[i][4].c_str()), 0.1 + 1e-9);
        EXPECT_NEAR(atof(a[i][6].c_str()), atof(b[i][6].c_str()), 0.1 + 1e-9);
    }
    // The merge of one file is that file's table: the whole input at once.
    run_result whole = run_plugin({"--flagged", "est.tsv", "--source-min", "0.025", "--sums",
                                   "all.source-sums", c.vcf}, o);
    ASSERT_EQ(whole.status, 0) << whole.err;
    m = run_plugin({"--merge", "all.source-sums"}, o);
    EXPECT_EQ(m.out, read_file(c.dir.file("one.tsv")));
}

// A flagged list (the report's: a reason column, whatever follows it) is
// scored row by row: every sample with a finite estimate, whatever
// --source-min, never a nan or inf one; the same rows as an estimates table
// gives at --source-min -1, which keeps its own rule otherwise. Samples 1
// and 3 took DNA from samples 41 and 50; S00011 is clean, listed below any
// --source-min. With --sums the merge gives the same table.
TEST(Flagged, FlaggedListScoresEveryRowWithAnEstimate)
{
    source_cohort c;
    const run_opts o = in_dir(c.dir);
    const char *rows[][2] = {{"S00002", "0.0981"}, {"S00004", "0.0297"}, {"S00011", "0.0012"}};
    std::string table = "sample_id\tmorvane\tNhom\n";
    for (const auto &r : rows) table += std::string(r[0]) + "\t" + r[1] + "\t900\n";
    write_file(c.dir.file("table.tsv"), table);
    const std::string head = "sample_id\tmorvane\tNhom\treason";
    const std::string listed = "S00004\t0.0297\t900\testimate\nS00011\t0.0012\t900\tsd\n"
                               "S00012\tnan\t0\tno estimate\nS00002\t0.0981\t900\testimate\n"
                               "S00013\tinf\t3\tno estimate\n";
    write_file(c.dir.file("list.tsv"), head + "\n" + listed);
    write_file(c.dir.file("sourced.tsv"),
               head + "\tsource_id\tsource_fraction\timprovement\tbatch\n" + listed);

    run_result all = run_plugin({"--flagged", "table.tsv", "--source-min", "-1", "--sources", "-",
                                 c.vcf}, o);
    ASSERT_EQ(all.status, 0) << all.err;
    const auto t = parse_table(all.out);
    ASSERT_EQ(t.size(), 4u) << all.out;
    EXPECT_EQ(all.out.substr(0, sizeof(SOURCES_HEADER) - 1), SOURCES_HEADER);
    EXPECT_EQ(t[1][0] + " " + t[1][1] + " " + t[1][2], "S00002 0.0981 S00042");
    EXPECT_EQ(t[2][0] + " " + t[2][1] + " " + t[2][2], "S00004 0.0297 S00051");
    EXPECT_EQ(t[3][0] + " " + t[3][1], "S00011 0.0012");

    for (const char *list : {"list.tsv", "sourced.tsv"}) {
        for (const char *source_min : {"0.02", "0.5"}) {
            SCOPED_TRACE(std::string(list) + " --source-min " + source_min);
            run_result r = run_plugin({"--flagged", list, "--source-min", source_min, "--sources",
                                       "-", c.vcf}, o);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, all.out);
            EXPECT_EQ(r.err, "");
        }
    }
    // An estimates table keeps --source-min: S00002 alone at 0.05.
    run_result high = run_plugin({"--flagged", "table.tsv", "--source-min", "0.05", "--sources",
                                  "-", c.vcf}, o);
    ASSERT_EQ(high.status, 0) << high.err;
    EXPECT_EQ(high.out, all.out.substr(0, all.out.find("S00004\t")));

    run_result sums = run_plugin({"--flagged", "sourced.tsv", "--sums", "l.source-sums", c.vcf}, o);
    ASSERT_EQ(sums.status, 0) << sums.err;
    run_result m = run_plugin({"--merge", "l.source-sums"}, o);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.out, all.out);

    // A list of more samples than one pass takes: scored in groups (no
    // limit on a list's length), one read each.
    const std::string many = c.dir.file("many.vcf");
    run_result sim = run_command({binary_path("tools/simulate-array"), "-n", "201", "-m", "20",
                                  "-o", many});
    ASSERT_EQ(sim.status, 0) << sim.err;
    std::string long_list = head + "\n";
    for (int i = 1; i <= 201; i++) {
        char name[16];
        snprintf(name, sizeof(name), "S%05d", i);
        long_list += std::string(name) + "\t0.0300\t10\tsd\n";
    }
    write_file(c.dir.file("long.tsv"), long_list);
    run_result grouped = run_plugin({"--flagged", "long.tsv", "--sums", "x.ss", many}, o);
    ASSERT_EQ(grouped.status, 0) << grouped.err;
    // The list's rule chose them, not --source-min: the warning says so.
    EXPECT_EQ(grouped.err, "Warning: long.tsv flags 201 samples; --sources scores them in 2 "
                           "groups, reading the input 2 times\n");
    run_result whole = run_plugin({"--flagged", "long.tsv", "--sources", "-", many}, o);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(run_plugin({"--merge", "x.ss"}, o).out, whole.out);
    EXPECT_EQ(parse_table(whole.out).size(), 202u);
}

// What --flagged and the merge of source sums refuse: status 255, one
// message, no table.
TEST(Flagged, Refusals)
{
    source_cohort c;
    const run_opts o = in_dir(c.dir);
    ASSERT_EQ(run_plugin({"-e", "est.tsv", c.vcf}, o).status, 0);
    write_file(c.dir.file("none.tsv"), "sample_id\tmorvane\tNhom\nS00001\t0.0100\t50\n");
    for (const auto &run : std::vector<std::vector<std::string>>{
             {"--flagged", "est.tsv", "--source-min", "0.025", "--sums", "s1.ss", "-r", "1"},
             {"--flagged", "est.tsv", "--source-min", "0.025", "--sums", "s2.ss", "-r", "2"},
             {"--flagged", "est.tsv", "--source-min", "0.025", "--sums", "s12.ss", "-r", "1,2"},
             {"--flagged", "est.tsv", "--source-min", "0.04", "--sums", "hi.ss", "-r", "3"},
             {"--flagged", "none.tsv", "--sums", "none.ss", "-r", "3"},
             {"--sums", "e3.sums", "-e", "/dev/null", "-r", "3"}}) {
        std::vector<std::string> args = run;
        args.push_back(c.vcf);
        run_result r = run_plugin(args, o);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // No sample of none.tsv reaches 0.02: a header and no flagged sample.
    run_result r = run_plugin({"--merge", "none.ss"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, SOURCES_HEADER);
    const std::string s1 = read_file(c.dir.file("s1.ss"));
    write_file(c.dir.file("cut.ss"), s1.substr(0, s1.size() - 40));
    std::string altered = s1;
    altered[altered.size() - 200] ^= 1;
    write_file(c.dir.file("altered.ss"), altered);
    write_file(c.dir.file("bad.tsv"), "name\tvalue\nS00001\t0.5\n");
    write_file(c.dir.file("stranger.tsv"), "sample_id\tmorvane\tNhom\nS00001\t0.5\t10\nX9\t0.3\t10\n");

    // Contig 1's span as s1.ss records it: "FIRST and LAST", "FIRST-LAST".
    const size_t at = s1.find("\ncontig\t1\t");
    ASSERT_NE(at, std::string::npos);
    const auto fields = parse_table(s1.substr(at + 1, s1.find('\n', at + 1) - at));
    ASSERT_EQ(fields.size(), 1u);
    ASSERT_EQ(fields[0].size(), 5u);
    const std::string span1 = fields[0][2] + " and " + fields[0][3];
    const std::string span1_dash = fields[0][2] + "-" + fields[0][3];

    struct refusal_case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string vcf = c.vcf;
    const refusal_case cases[] = {
        {{"--merge", "s1.ss", "s12.ss"},
         "Error: cannot merge s1.ss and s12.ss: both hold markers of contig 1 between " + span1 +
             " (" + span1_dash + " and " + span1_dash + "), which would count twice\n"},
        {{"--merge", "s1.ss", "hi.ss"},
         "Error: cannot merge s1.ss and hi.ss: they score other flagged samples (made from "
         "another table or --source-min)\n"},
        {{"--merge", "s1.ss", "e3.sums"},
         "Error: cannot merge s1.ss and e3.sums: the one holds source sums (--flagged), the "
         "other estimate sums\n"},
        {{"--merge", "e3.sums", "s2.ss"},
         "Error: cannot merge e3.sums and s2.ss: the one holds estimate sums, the other source "
         "sums (--flagged)\n"},
        {{"--merge", "s2.ss", "cut.ss"},
         "Error: cut.ss is cut short or damaged (it does not end with its closing line): make it "
         "again\n"},
        {{"--merge", "altered.ss", "s2.ss"},
         "Error: altered.ss is cut short or damaged (its closing line does not match the bytes "
         "before it): make it again\n"},
        {{"--flagged", "stranger.tsv", "--sources", "x.tsv", vcf},
         "Error: the flagged sample X9 of stranger.tsv is not a sample of the input " + vcf +
             "\n"},
        {{"--flagged", "est.tsv", "--source-min", "0.025", "-s", "^S00001", "--sources", "x.tsv",
          vcf},
         "Error: the flagged sample S00001 of est.tsv is not a sample of the input " + vcf + "\n"},
        {{"--flagged", "bad.tsv", "--sources", "x.tsv", vcf},
         "Error: bad.tsv is not an estimates table: its first line is not sample_id, morvane, "
         "Nhom\n"},
        {{"--flagged", "est.tsv", vcf},
         "Error: --flagged needs --sources or --sums: it scores the table's samples in place of "
         "the estimates\n"},
        {{"--flagged", "est.tsv", "--sources", "y.tsv", "-o", "x.tsv", vcf},
         "Error: --flagged reads the input for the sources only: -o cannot be given with it\n"},
        {{"--flagged", "est.tsv", "--sources", "est.tsv", vcf},
         "Error: the sources file est.tsv is the flagged table est.tsv\n"},
    };
    refusal_opts in_folder;
    in_folder.run = o;
    for (const refusal_case &rc : cases) {
        expect_refused(rc.args, rc.err, in_folder);
        EXPECT_FALSE(file_exists(c.dir.file("x.tsv")));
    }
}

// The results do not depend on the thread count: the sums file neither.
TEST(SumsFile, SameAtEveryThreadCount)
{
    temp_dir dir;
    cohort_opts o;
    o.n_records = 2000;
    o.n_samples = 64;
    const std::string vcf = dir.file("c.vcf.gz");
    write_file(dir.file("c.vcf"), cohort_vcf(o));
    bgzip_file(dir.file("c.vcf"), vcf);
    std::string first;
    for (const char *threads : {"0", "1", "4"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        const std::string sums = dir.file(std::string("t") + threads + ".sums");
        run_result r = run_plugin({"--sums", sums, "--threads", threads, "-e", "/dev/null", vcf});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = read_file(sums);
        if (first.empty()) first = text;
        EXPECT_EQ(text, first);
    }
}

// tools/morvane-shards on 50 records of contig 1 and 50 of contig 2, at
// positions 1000, 1010, ..., 1490 each (contig 3 declared, without records).
// Each contig's span runs from its first record's start to its last's, 491
// positions (0-based 999 to 1489); two pieces cut it at 999 + 1 + 491 / 2 =
// 1245. Three regions for two equal contigs: one each, and the remainder to
// the first.
TEST(ShardLister, ContigsAndRegions)
{
    temp_dir dir;
    cohort_opts o;
    o.extra_header = "##contig=<ID=3>\n";
    const std::string vcf = dir.file("c.vcf.gz");
    write_file(dir.file("c.vcf"), cohort_vcf(o));
    bgzip_file(dir.file("c.vcf"), vcf);
    const std::string lister = binary_path("tools/morvane-shards");
    struct lister_case {
        std::vector<std::string> args;
        std::string out;
    };
    const lister_case before_index[] = {
        {{"--samples", vcf}, "30\n"},
        {{"--names", vcf}, "S1\nS2\nS3\nS4\nS5\nS6\nS7\nS8\nS9\nS10\nS11\nS12\nS13\nS14\nS15\n"
                           "S16\nS17\nS18\nS19\nS20\nS21\nS22\nS23\nS24\nS25\nS26\nS27\nS28\n"
                           "S29\nS30\n"},
    };
    for (const auto &c : before_index) {
        run_result r = run_command({lister, c.args[0], c.args[1]});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    run_result r = run_command({lister, vcf});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("morvane-shards: " + vcf + " has no index: make one with tabix -p vcf " + vcf +
                         " or bcftools index " + vcf + "\n"),
              std::string::npos)
        << r.err;
    index_tbi(vcf);
    const lister_case cases[] = {
        {{vcf}, "1\n2\n"},
        {{"-n", "1", vcf}, "1\n2\n"},
        {{"-n", "2", vcf}, "1\n2\n"},
        {{"-n", "3", vcf}, "1:1-1244\n1:1245-\n2\n"},
        {{"-n", "4", vcf}, "1:1-1244\n1:1245-\n2:1-1244\n2:1245-\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{lister};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.size() > 2 ? c.args[1] : "contigs");
        run_result rr = run_command(argv);
        EXPECT_EQ(rr.status, 0) << rr.err;
        EXPECT_EQ(rr.out, c.out);
    }
    // A BCF without an index: the advice is tabix without -p (with -p vcf
    // tabix reads the binary as text); indexed that way it lists the same.
    const std::string bcf = dir.file("c.bcf");
    convert_vcf(vcf, bcf, "wb");
    r = run_command({lister, bcf});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("morvane-shards: " + bcf + " has no index: make one with tabix " + bcf +
                         " or bcftools index " + bcf + "\n"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(run_command({"/usr/bin/tabix", bcf}).status, 0);
    r = run_command({lister, "-n", "4", bcf});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1:1-1244\n1:1245-\n2:1-1244\n2:1245-\n");
    // The regions split the records between them: their Nhom add up.
    run_result whole = run_plugin({vcf});
    std::vector<long> nhom(30, 0);
    for (const char *region : {"1:1-1244", "1:1245-", "2:1-1244", "2:1245-"}) {
        run_result p = run_plugin({"-r", region, "--regions-overlap", "0", vcf});
        ASSERT_EQ(p.status, 0) << p.err;
        const auto t = parse_table(p.out);
        ASSERT_EQ(t.size(), 31u);
        for (int i = 0; i < 30; i++) nhom[i] += atol(t[i + 1][2].c_str());
    }
    const auto w = parse_table(whole.out);
    ASSERT_EQ(w.size(), 31u);
    for (int i = 0; i < 30; i++) EXPECT_EQ(nhom[i], atol(w[i + 1][2].c_str())) << w[i + 1][0];
    r = run_command({lister, "-n", "0", vcf});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvane-shards: -n takes a number of regions from 1 to 1000000, not 0\n");
}

// More flagged samples than one pass takes: 260 samples by 1,500 markers,
// every one flagged with --source-min -1 (samples 0, 140 and 200 took DNA
// from samples 250, 251 and 252). --flagged --sums scores them in two
// groups of 130, one read each and one warning, and writes one file whose
// body holds every group's pairs (44 bytes a pair, 28 a flagged sample):
// its merge prints --sources' table byte for byte, with --sources beside
// it the same table, and two region shards made so merge to it too. The
// sums of a grouped run go to their places in the file, which standard
// output cannot take.
TEST(Flagged, ManyFlaggedSourceSumsInGroups)
{
    temp_dir dir;
    const run_opts o = in_dir(dir);
    run_result s = run_command({binary_path("tools/simulate-array"), "-o", dir.file("many.bcf"), "-n",
                                "260", "-m", "1500", "-s", "9", "-c",
                                "0=0.1@250,140=0.1@251,200=0.05@252", "--index"});
    ASSERT_EQ(s.status, 0) << s.err;
    run_result one = run_plugin({"--sources", "one.tsv", "-e", "est.tsv", "--source-min", "-1",
                                 "many.bcf"}, o);
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string expected = read_file(dir.file("one.tsv"));
    ASSERT_EQ(parse_table(expected).size(), 261u);
    const std::string warning =
        "Warning: 260 samples have an estimate of at least -1; --sources scores them in 2 groups, "
        "reading the input 2 times\n";
    for (const char *threads : {"0", "3"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        run_result r = run_plugin({"--flagged", "est.tsv", "--source-min", "-1", "--sums", "all.ss",
                                   "--sources", "both.tsv", "--threads", threads, "many.bcf"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, warning);
        EXPECT_EQ(read_file(dir.file("both.tsv")), expected);
        const std::string file = read_file(dir.file("all.ss"));
        const size_t body = file.find("\nbody\t");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(file.substr(body + 1, file.find('\n', body + 1) - body),
                  "body\t" + std::to_string(260 * 28 + 260 * 260 * 44) + "\tlittle-endian\n");
        run_result m = run_plugin({"--merge", "all.ss"}, o);
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(m.out, expected);
    }
    for (const char *r : {"1:1-750000", "1:750001-"}) {
        run_result sh = run_plugin({"--flagged", "est.tsv", "--source-min", "-1", "--sums",
                                    std::string(r).substr(2) + ".ss", "-r", r, "--regions-overlap",
                                    "0", "many.bcf"}, o);
        ASSERT_EQ(sh.status, 0) << sh.err;
    }
    run_result m = run_plugin({"--merge", "1-750000.ss", "750001-.ss"}, o);
    ASSERT_EQ(m.status, 0) << m.err;
    const auto a = parse_table(m.out), b = parse_table(expected);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 1; i < a.size(); i++) {
        SCOPED_TRACE(b[i][0]);
        for (int col : {0, 1, 2, 5}) EXPECT_EQ(a[i][col], b[i][col]);
        EXPECT_NEAR(atof(a[i][4].c_str()), atof(b[i][4].c_str()), 0.1 + 1e-9);
    }
    EXPECT_EQ(b[1][2], "S00251");
    EXPECT_EQ(b[141][2], "S00252");
    EXPECT_EQ(b[201][2], "S00253");

    // One batch of all 260 samples: the same candidates as without
    // --batches, scored in groups by pairs (at most 200 x 260 a pass: two
    // again); its file's merge, the same table.
    std::string sheet = "sample_id\tbatch\n";
    for (int i = 1; i <= 260; i++) {
        char name[16];
        snprintf(name, sizeof(name), "S%05d", i);
        sheet += std::string(name) + "\tB1\n";
    }
    write_file(dir.file("one-batch.tsv"), sheet);
    run_result r = run_plugin({"--flagged", "est.tsv", "--source-min", "-1", "--sums", "b.ss",
                               "--batches", "one-batch.tsv", "many.bcf"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(run_plugin({"--merge", "b.ss"}, o).out, expected);

    refusal_opts in_folder;
    in_folder.run = o;
    expect_refused({"--flagged", "est.tsv", "--source-min", "-1", "--sums", "-", "many.bcf"},
                   "Error: the source sums of 260 flagged samples, scored in 2 groups, are written "
                   "in place group by group: - must be a regular file\n",
                   in_folder);
}
