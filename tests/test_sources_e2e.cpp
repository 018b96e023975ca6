// --sources end to end: on simulated cohorts whose contaminated samples took
// their DNA from named samples of the cohort, or from outside it; the second
// pass reads the same records and samples as the first; its failures.
#include "plugins/options.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <getopt.h>
#include <math.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

using namespace testutil;

namespace {

const std::string SOURCES_HEADER =
    "sample_id\tmorvane\tsource_id\tsource_fraction\timprovement\tsecond_id\tsecond_improvement\n";

// Fractions of samples 0 to 11 (0-based) and, within the cohort, their
// sources: 0-4 and 5-9 at 1%, 2%, 5%, 10% and 20% from samples 100-109;
// 10 and 11 both from sample 120.
const char *const COHORT_FRACTIONS[] = {"0.01", "0.02", "0.05", "0.10", "0.20", "0.01",
                                        "0.02", "0.05", "0.10", "0.20", "0.05", "0.10"};
const int COHORT_SOURCES[] = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 120, 120};

std::string contamination_list(bool within)
{
    std::string list;
    for (int i = 0; i < 12; i++) {
        if (i) list += ",";
        list += std::to_string(i) + "=" + COHORT_FRACTIONS[i];
        if (within) list += "@" + std::to_string(COHORT_SOURCES[i]);
    }
    return list;
}

/* 300 samples x MARKERS markers, seed 7, a few missing calls and BAF values;
   indexed BCF. The same draws with and without the sources in the cohort. */
void simulate(const std::string &out, bool within, int markers)
{
    run_result r = run_command({binary_path("tools/simulate-array"), "-o", out, "-n", "300", "-m",
                                std::to_string(markers), "-s", "7", "-c", contamination_list(within),
                                "--missing-gt", "0.005", "--missing-baf", "0.002", "--index", "--threads", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
}

struct source_row {
    double morvane, fraction, improvement, second_improvement;
    std::string source, second;
};

/* The sources table by sample; every line must have its seven fields. */
std::map<std::string, source_row> read_sources(const std::string &text)
{
    std::map<std::string, source_row> rows;
    std::vector<std::vector<std::string>> t = parse_table(text);
    EXPECT_FALSE(t.empty());
    for (size_t i = 1; i < t.size(); i++) {
        const std::vector<std::string> &f = t[i];
        EXPECT_EQ(f.size(), 7u) << i;
        if (f.size() != 7) continue;
        rows[f[0]] = {atof(f[1].c_str()), atof(f[3].c_str()), atof(f[4].c_str()), atof(f[6].c_str()),
                      f[2], f[5]};
    }
    return rows;
}

std::string sample_name(int i)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "S%05d", i + 1);
    return buf;
}

/* The smallest improvement that clears the level over 299 candidates: the
   chi-square(1) point of tail .01 / 299, erfc(sqrt(t / 2)) = .01 / 299. */
const double LEVEL_299 = 17.2113;

/* The cohort with its sources within, and the same draws with every
   contaminant from outside; each made once per test program, when first
   asked for. */
const std::string &cohort(bool within)
{
    static temp_dir dir;
    static std::string files[2];
    std::string &f = files[within];
    if (f.empty()) {
        f = dir.file(within ? "within.bcf" : "outside.bcf");
        simulate(f, within, 20000);
    }
    return f;
}

} // namespace

/* ---------------------------------------------------------------------------
   Finding the source
   ------------------------------------------------------------------------ */

// 300 samples x 20,000 markers, --source-min 0.01 (estimates read a little
// low: a true 2% often prints below 0.02). Every sample at 2% and above
// names its true source with a fraction within 0.005 + 10% of the truth.
// The runner-up is another sample of the cohort: its genotypes are
// independent of the shifts, so its improvement stays below the level
// (in this cohort it is negative, -14 to -3,600, as a candidate's
// genotypes explain the shifts worse than the population frequencies),
// while the source's is 350 and more at 2% (95 at 1%) and above 15,000 at
// 20%. At 1% the level may or may not be cleared, but no sample may ever
// name a wrong source. The sources themselves are clean and not flagged;
// samples 10 and 11, both from sample 120, both name it. The estimates
// table is the same with and without --sources, and the sources table the
// same with and without threads.
TEST(Sources, FindsTheSourceWithinTheCohort)
{
    const std::string within = cohort(true);
    temp_dir dir;
    run_result plain = run_plugin({within});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::string first;
    for (const char *threads : {"0", "4"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        const std::string table = dir.file(std::string("sources") + threads + ".tsv");
        run_result r = run_plugin({"--sources", table, "--source-min", "0.01", "--threads", threads, within});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, plain.out) << "the estimates table must not change";
        const std::string text = read_file(table);
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << "the sources table must not depend on the thread count";
    }
    ASSERT_EQ(first.compare(0, SOURCES_HEADER.size(), SOURCES_HEADER), 0) << first;
    std::map<std::string, source_row> rows = read_sources(first);
    printf("%s", first.c_str());

    for (int i = 0; i < 12; i++) {
        const std::string name = sample_name(i), source = sample_name(COHORT_SOURCES[i]);
        const double c = atof(COHORT_FRACTIONS[i]);
        SCOPED_TRACE(name + " at " + COHORT_FRACTIONS[i] + " from " + source);
        if (c < 0.02) {
            if (rows.count(name)) {
                EXPECT_TRUE(rows[name].source == source || rows[name].source == ".") << rows[name].source;
            }
            continue;
        }
        ASSERT_TRUE(rows.count(name));
        const source_row &row = rows[name];
        EXPECT_EQ(row.source, source);
        EXPECT_NEAR(row.fraction, c, 0.005 + 0.1 * c);
        EXPECT_GT(row.improvement, 5 * LEVEL_299);
        EXPECT_LT(row.second_improvement, LEVEL_299);
        EXPECT_NE(row.second, source);
    }
    for (const auto &r : rows) {
        // Only the contaminated samples are flagged: the clean ones, the
        // sources among them, read far below 0.01.
        bool contaminated = false;
        for (int i = 0; i < 12; i++) contaminated |= r.first == sample_name(i);
        EXPECT_TRUE(contaminated) << r.first << " is flagged";
    }
    EXPECT_EQ(rows[sample_name(10)].source, sample_name(120));
    EXPECT_EQ(rows[sample_name(11)].source, sample_name(120));
}

// The same draws with every contaminant from outside the cohort: no
// candidate explains the shifts, and every flagged sample prints "." for its
// source and its fraction, with the best candidate's improvement (negative
// here) still shown beside its runner-up.
TEST(Sources, OutsideTheCohortNamesNoSource)
{
    const std::string outside = cohort(false);
    temp_dir dir;
    run_result r = run_plugin({"--sources", dir.file("s.tsv"), "--source-min", "0.01", outside});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run_plugin({outside}).out);
    std::map<std::string, source_row> rows = read_sources(read_file(dir.file("s.tsv")));
    // The eight samples at 2% and more are flagged at least.
    EXPECT_GE(rows.size(), 8u);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first);
        EXPECT_EQ(row.second.source, ".");
        EXPECT_LT(row.second.improvement, LEVEL_299);
        EXPECT_NE(row.second.second, ".");
    }
    // With --stats too: its table does not change, nor does the sources one.
    run_result stats = run_plugin({"--stats", "--sources", dir.file("s2.tsv"), "--source-min", "0.01", outside});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(stats.out, run_plugin({"--stats", outside}).out);
    EXPECT_EQ(read_file(dir.file("s2.tsv")), read_file(dir.file("s.tsv")));
}

// Without a sample at or above --source-min the table is its header line,
// and the input is read once only.
TEST(Sources, NoFlaggedSampleLeavesTheHeaderAlone)
{
    temp_dir dir;
    run_result r = run_plugin({"--sources", dir.file("s.tsv"), "--source-min", "0.5", cohort(true)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("s.tsv")), SOURCES_HEADER);
}

/* ---------------------------------------------------------------------------
   The second pass reads what the first read
   ------------------------------------------------------------------------ */

// -t, -r and -s reach the second pass as they reach the first. The first
// 10,000 markers of the cohort are a file of their own (the simulation
// draws marker after marker, so they are the same records); the targets or
// regions of that half on the whole file give the tables of the half file.
// A subset without sample 102 (the source of sample 2) names no source for
// sample 2 and still finds the others.
TEST(Sources, SameRecordsAndSamplesAsTheEstimates)
{
    temp_dir dir;
    const std::string within = cohort(true);
    simulate(dir.file("half.bcf"), true, 10000);
    run_result half = run_plugin({"--sources", dir.file("half.tsv"), "--source-min", "0.01", dir.file("half.bcf")});
    ASSERT_EQ(half.status, 0) << half.err;
    for (const char *opt : {"-t", "-r"}) {
        SCOPED_TRACE(opt);
        run_result r = run_plugin({"--sources", dir.file("t.tsv"), "--source-min", "0.01", opt, "1:1-10000000", within});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, half.out);
        EXPECT_EQ(read_file(dir.file("t.tsv")), read_file(dir.file("half.tsv")));
    }

    std::string subset = "^" + sample_name(102);
    run_result r = run_plugin({"--sources", dir.file("s.tsv"), "--source-min", "0.01", "-s", subset, within});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, source_row> rows = read_sources(read_file(dir.file("s.tsv")));
    ASSERT_TRUE(rows.count(sample_name(2)));
    EXPECT_EQ(rows[sample_name(2)].source, ".");
    EXPECT_EQ(rows[sample_name(3)].source, sample_name(103));
    EXPECT_EQ(rows[sample_name(4)].source, sample_name(104));
}

/* ---------------------------------------------------------------------------
   Options and failures
   ------------------------------------------------------------------------ */

TEST(Sources, OptionValues)
{
    struct {
        std::vector<std::string> args;
        const char *sources;
        double source_min;
    } cases[] = {
        {{"in.vcf"}, nullptr, 0.02},
        {{"--sources", "s.tsv", "in.vcf"}, "s.tsv", 0.02},
        {{"--source-min", "0.05", "in.vcf"}, nullptr, 0.05},
        {{"--source-min", "-1", "in.vcf"}, nullptr, -1},
        {{"--source-min", "1e-2", "in.vcf"}, nullptr, 0.01},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words{"Morvane"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        morvane::settings_t s;
        morvane::settings_init(&s);
        optind = 0;
        morvane::parse_args((int)words.size(), argv.data(), &s);
        if (c.sources)
            EXPECT_STREQ(s.sources_fname, c.sources);
        else
            EXPECT_EQ(s.sources_fname, nullptr);
        EXPECT_EQ(s.source_min, c.source_min);
    }
}

// Each case stops before anything is written, with one message and status
// 255, except the last two rows: more than 200 flagged samples stop after
// the estimates table is out (it is whole, and it is what the user needs to
// choose a higher --source-min).
TEST(Sources, Failures)
{
    temp_dir dir;
    const std::string in = dir.file("small.bcf"), out = dir.file("s.tsv");
    run_result s = run_command({binary_path("tools/simulate-array"), "-o", in, "-n", "210", "-m", "300", "-s", "3"});
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string too_many =
        "Error: 210 samples have an estimate of at least -1, more than the 200 that --sources takes "
        "(its cost grows as flagged samples x samples x markers): raise --source-min or choose a "
        "subset of the samples with -s/-S\n";
    struct {
        std::vector<std::string> args;
        std::string stdin_file;
        std::string err;
        bool estimates = false;  // the estimates table is printed in full
    } cases[] = {
        {{"--sources", out, "-"}, in,
         "Error: --sources reads the input twice, which standard input cannot give: name the input file\n"},
        {{"--sources", out}, in,
         "Error: --sources reads the input twice, which standard input cannot give: name the input file\n"},
        {{"--sources", out, dir.file("fifo")}, "",
         "Error: --sources reads the input twice, which " + dir.file("fifo") +
             " cannot give: it is not a regular file\n"},
        // The lists are read again by the second pass: from a pipe they
        // would be empty by then.
        {{"--sources", out, "-R", dir.file("fifo"), in}, "",
         "Error: --sources reads the regions list twice, which " + dir.file("fifo") +
             " cannot give: it is not a regular file\n"},
        {{"--sources", out, "-T", "^" + dir.file("fifo"), in}, "",
         "Error: --sources reads the targets list twice, which " + dir.file("fifo") +
             " cannot give: it is not a regular file\n"},
        {{"--sources", out, "-S", dir.file("fifo"), in}, "",
         "Error: --sources reads the samples list twice, which " + dir.file("fifo") +
             " cannot give: it is not a regular file\n"},
        {{"--sources", out, "-S", "-", in}, "",
         "Error: --sources reads the samples list twice, which - cannot give: it is not a "
         "regular file\n"},
        {{"--source-min", "abc", in}, "", "Could not parse: --source-min abc\n"},
        {{"--source-min", "", in}, "", "Could not parse: --source-min \n"},
        {{"--source-min", "0.02x", in}, "", "Could not parse: --source-min 0.02x\n"},
        {{"--source-min", "nan", in}, "", "Could not parse: --source-min nan\n"},
        {{"--source-min", "inf", in}, "", "Could not parse: --source-min inf\n"},
        {{"--sources", in, in}, "", "Error: the sources file " + in + " is the input file " + in + "\n"},
        {{"--sources", "-", in}, "",
         "Error: the sources and the estimates cannot both be written to standard output\n"},
        {{"--sources", out, "-e", out, in}, "",
         "Error: the sources file " + out + " and the estimates file " + out + " are the same file\n"},
        {{"--sources", out, "-o", out, in}, "",
         "Error: the VCF output " + out + " and the sources file " + out + " are the same file\n"},
        {{"--sources", "-", "-e", dir.file("e.tsv"), "-o", "-", in}, "",
         "Error: the VCF output and the sources cannot both be written to standard output\n"},
        {{"--sources", out, "--source-min", "-1", in}, "", too_many, true},
        {{"--sources", out, "--source-min", "-1", "--threads", "2", in}, "", too_many, true},
    };
    const std::string estimates = run_plugin({in}).out;
    for (const auto &c : cases) {
        std::string what;
        for (const std::string &a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        run_opts o;
        o.stdin_file = c.stdin_file;
        run_result r = run_plugin(c.args, o);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.estimates ? estimates : "");
    }
    EXPECT_FALSE(file_exists(out)) << "a failed run makes no sources file";

    // 200 is allowed: the first 200 samples, every one flagged.
    std::string list;
    for (int i = 0; i < 200; i++) list += (i ? "," : "") + sample_name(i);
    run_result r = run_plugin({"--sources", out, "--source-min", "-1", "-s", list, in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_table(read_file(out)).size(), 201u);
}
