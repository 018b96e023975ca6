// --sources end to end: on simulated cohorts whose contaminated samples took
// their DNA from named samples of the cohort, or from outside it; the second
// pass reads the same records and samples as the first; its failures.
#include "plugins/options.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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
    for (const char *threads : {"0", "1", "2", "4", "8", "15"}) {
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
// 255.
TEST(Sources, Failures)
{
    temp_dir dir;
    const std::string in = dir.file("small.bcf"), out = dir.file("s.tsv");
    run_result s = run_command({binary_path("tools/simulate-array"), "-o", in, "-n", "210", "-m", "300", "-s", "3"});
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct {
        std::vector<std::string> args;
        std::string stdin_file;
        std::string err;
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
    };
    for (const auto &c : cases) {
        refusal_opts o;
        o.run.stdin_file = c.stdin_file;
        expect_refused(c.args, c.err, o);
    }
    EXPECT_FALSE(file_exists(out)) << "a failed run makes no sources file";

    // 200 is allowed: the first 200 samples, every one flagged.
    std::string list;
    for (int i = 0; i < 200; i++) list += (i ? "," : "") + sample_name(i);
    run_result r = run_plugin({"--sources", out, "--source-min", "-1", "-s", list, in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_table(read_file(out)).size(), 201u);
}

/* ---------------------------------------------------------------------------
   A second pass that would read another file
   ------------------------------------------------------------------------ */

namespace {

/* The plugin with the arguments, its standard output into a pipe of one
   page that is read only after change() has run. The estimates table is
   written between the two passes; several times longer than the pipe
   holds, it keeps the run there (the pipe full) while change() alters the
   files. held is set when the run was seen waiting so. */
run_result run_held(const std::vector<std::string> &args, const std::function<void()> &change,
                    bool *held)
{
    run_opts o;
    o.stdout_pipe_size = 4096;
    process p = start_plugin(args, o);
    *held = p.wait_until_output_full(60);
    if (*held) change();
    return p.wait();
}

void copy_file(const std::string &from, const std::string &to)
{
    write_file(to, read_file(from));
}

/* Writes content over path in place (the same inode), and with keep_time
   gives it back its modification time: only what the file holds tells
   the change. */
void rewrite_in_place(const std::string &path, const std::string &content, bool keep_time)
{
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    FILE *fh = fopen(path.c_str(), "r+");
    ASSERT_NE(fh, nullptr);
    ASSERT_EQ(ftruncate(fileno(fh), 0), 0);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), fh), content.size());
    ASSERT_EQ(fclose(fh), 0);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    if (!keep_time) return;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

/* The VCF text with every marker's ALT allele replaced by another base that
   is not its REF: the same size, other markers. */
std::string other_alleles(const std::string &vcf)
{
    std::string out;
    size_t pos = 0;
    while (pos < vcf.size()) {
        size_t end = vcf.find('\n', pos);
        std::string line = vcf.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        pos = end == std::string::npos ? vcf.size() : end + 1;
        if (line[0] != '#') {
            size_t f3 = 0;
            for (int k = 0; k < 4; k++) f3 = line.find('\t', f3) + 1;  // the ALT column
            const char ref = line[f3 - 2], alt = line[f3];
            for (char b : {'A', 'C', 'G', 'T'})
                if (b != ref && b != alt) {
                    line[f3] = b;
                    break;
                }
        }
        out += line;
    }
    return out;
}

/* The VCF text with the last digit of every sample's BAF moved by one: the
   same size, positions and alleles, other data. */
std::string other_bafs(const std::string &vcf)
{
    std::string out = vcf;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        if (out[pos] != '#') {
            size_t f = pos;
            for (int k = 0; k < 9; k++) f = out.find('\t', f) + 1;  // the first sample
            while (f > pos && f < end) {
                size_t next = out.find('\t', f);
                if (next == std::string::npos || next > end) next = end;
                char &last = out[next - 1];
                if (last >= '0' && last <= '9') last = last == '9' ? '0' : (char)(last + 1);
                f = next + 1;
            }
        }
        pos = end + 1;
    }
    return out;
}

} // namespace

// The run is held after its first pass (its estimates table waits in a full
// pipe) while its files are changed; the second pass (--no-spill, or the
// one that scores a flagged sample the spill did not keep) must then refuse to
// read: a table of sources from another file, or another subset of samples,
// would be passed off as this one's. Each change ends 255 with one message
// naming the file, after the whole estimates table and with no sources
// table. The cohort: 1,600 samples (a table of 30 kB; 15 with -S), three contaminated
// from samples of the cohort. A run whose files are left alone succeeds with
// the table of a run that was not held.
TEST(Sources, SecondPassRefusesAnotherFile)
{
    temp_dir base;
    auto sim = [&](const std::string &out, const char *seed, bool index) {
        std::vector<std::string> a{binary_path("tools/simulate-array"), "-o", out, "-n", "1600", "-m",
                                   "400", "-s", seed, "-c", "0=0.1@700,1=0.05@701,2=0.2@702"};
        if (index) a.push_back("--index");
        run_result r = run_command(a);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    sim(base.file("in.bcf"), "5", true);
    sim(base.file("other.bcf"), "6", true);
    sim(base.file("in.vcf"), "5", false);
    std::string names, shifted;
    for (int i = 0; i < 800; i++) names += sample_name(i) + "\n";
    for (int i = 1; i < 801; i++) shifted += sample_name(i) + "\n";
    ASSERT_EQ(names.size(), shifted.size());

    struct held_case {
        const char *what;
        std::vector<std::string> files;  // copied from base into the case's folder
        std::vector<std::string> args;   // FOLDER/ stands for the case's folder
        std::function<void(const std::string &dir)> change;
        std::string changed;             // the file the message names; empty: no change
        const char *message;
    };
    const char *const INPUT = "Error: the input changed between the two passes: ";
    const char *const SAMPLES = "Error: the samples list changed between the two passes: ";
    const held_case cases[] = {
        {"nothing changed", {"in.bcf"}, {"FOLDER/in.bcf"}, [](const std::string &) {}, "", ""},
        {"input renamed over", {"in.bcf", "other.bcf"}, {"FOLDER/in.bcf"},
         [](const std::string &d) { ASSERT_EQ(rename((d + "/other.bcf").c_str(), (d + "/in.bcf").c_str()), 0); },
         "in.bcf", INPUT},
        {"input rewritten in place", {"in.bcf", "other.bcf"}, {"FOLDER/in.bcf"},
         [](const std::string &d) { rewrite_in_place(d + "/in.bcf", read_file(d + "/other.bcf"), false); },
         "in.bcf", INPUT},
        // The same size and time: the status change time tells, and the
        // markers' fingerprint.
        {"input rewritten in place, its size and time kept", {"in.vcf"}, {"FOLDER/in.vcf"},
         [](const std::string &d) {
             rewrite_in_place(d + "/in.vcf", other_alleles(read_file(d + "/in.vcf")), true);
         },
         "in.vcf", INPUT},
        // Only the BAF values: the fingerprint is the same; the status
        // change time, which no user sets back, tells.
        {"input's BAF values rewritten in place, its size and time kept", {"in.vcf"},
         {"FOLDER/in.vcf"},
         [](const std::string &d) {
             const std::string text = read_file(d + "/in.vcf"), changed = other_bafs(text);
             ASSERT_NE(changed, text);
             rewrite_in_place(d + "/in.vcf", changed, true);
         },
         "in.vcf", INPUT},
        {"input's mode changed", {"in.bcf"}, {"FOLDER/in.bcf"},
         [](const std::string &d) { ASSERT_EQ(chmod((d + "/in.bcf").c_str(), 0400), 0); },
         "in.bcf", INPUT},
        {"input given a hard link", {"in.bcf"}, {"FOLDER/in.bcf"},
         [](const std::string &d) {
             ASSERT_EQ(link((d + "/in.bcf").c_str(), (d + "/alias.bcf").c_str()), 0);
         },
         "in.bcf", INPUT},
        {"input renamed away and back", {"in.bcf"}, {"FOLDER/in.bcf"},
         [](const std::string &d) {
             ASSERT_EQ(rename((d + "/in.bcf").c_str(), (d + "/away.bcf").c_str()), 0);
             ASSERT_EQ(rename((d + "/away.bcf").c_str(), (d + "/in.bcf").c_str()), 0);
         },
         "in.bcf", INPUT},
        {"--af file renamed over", {"in.bcf", "in.bcf.csi", "other.bcf"},
         {"--af", "FOLDER/af.bcf", "FOLDER/in.bcf"},
         [](const std::string &d) { ASSERT_EQ(rename((d + "/other.bcf").c_str(), (d + "/af.bcf").c_str()), 0); },
         "af.bcf", INPUT},
        {"-S list rewritten", {"in.bcf", "names.txt"}, {"-S", "FOLDER/names.txt", "FOLDER/in.bcf"},
         [&](const std::string &d) { rewrite_in_place(d + "/names.txt", shifted, false); },
         "names.txt", SAMPLES},
        // The same size and time: the status change time tells, and the
        // names the second pass gets.
        {"-S list rewritten, its size and time kept", {"in.bcf", "names.txt"},
         {"-S", "FOLDER/names.txt", "FOLDER/in.bcf"},
         [&](const std::string &d) { rewrite_in_place(d + "/names.txt", shifted, true); },
         "names.txt", SAMPLES},
    };
    for (const held_case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        for (const std::string &f : c.files) copy_file(base.file(f), dir.file(f));
        write_file(dir.file("names.txt"), names);
        copy_file(base.file("in.bcf"), dir.file("af.bcf"));
        copy_file(base.file("in.bcf.csi"), dir.file("af.bcf.csi"));
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(a.compare(0, 7, "FOLDER/") == 0 ? dir.file(a.substr(7)) : a);
        // The second pass itself: with the spill these samples are scored
        // from one read (Spill.ADroppedSampleIsScoredByASecondPass).
        std::vector<std::string> with_sources{"--no-spill", "--sources", dir.file("s.tsv")};
        with_sources.insert(with_sources.end(), args.begin(), args.end());
        // What an undisturbed run prints, from the same files before the
        // change.
        run_result plain = run_plugin(with_sources);
        ASSERT_EQ(plain.status, 0) << plain.err;
        const std::string plain_sources = read_file(dir.file("s.tsv"));
        ASSERT_GT(plain.out.size(), 12000u);
        ASSERT_GT(parse_table(plain_sources).size(), 1u) << "a sample is flagged";
        ASSERT_EQ(unlink(dir.file("s.tsv").c_str()), 0);

        bool held = false;
        run_result r = run_held(with_sources, [&] { c.change(dir.path()); }, &held);
        EXPECT_TRUE(held);
        EXPECT_EQ(r.out, plain.out) << "the estimates table is whole";
        if (c.changed.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(dir.file("s.tsv")), plain_sources);
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.message + dir.file(c.changed) + "\n");
        EXPECT_EQ(read_file(dir.file("s.tsv")), "") << "no sources table";
    }
}

/* ---------------------------------------------------------------------------
   More flagged samples than one pass takes
   ------------------------------------------------------------------------ */

// 260 samples by 1,500 markers, every one flagged with --source-min -1:
// more than the 200 one pass scores, so two groups of 130, without the
// spill each in a pass of its own, and one warning that says so. Samples 0, 140 and 200 (one in
// each group, and the last) took DNA from samples 250, 251 and 252, and
// name them. A flagged sample's row depends only on it and the candidates:
// a run whose --source-min flags at most 200 of them (one pass, no warning)
// gives each of its samples the very row of the grouped run, and those
// samples lie in both groups. The table is the same with threads.
TEST(Sources, ManyFlaggedSamplesScoredInGroups)
{
    temp_dir dir;
    const std::string in = dir.file("many.bcf"), out = dir.file("s.tsv");
    run_result s = run_command({binary_path("tools/simulate-array"), "-o", in, "-n", "260", "-m",
                                "1500", "-s", "9", "-c", "0=0.1@250,140=0.1@251,200=0.05@252"});
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string warning =
        "Warning: 260 samples have an estimate of at least -1; --sources scores them in 2 groups, "
        "reading the input 3 times\n";
    std::string grouped;
    for (const char *threads : {"0", "3"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        // Each group a read of the input: the passes of --no-spill (with
        // the spill, one read serves both groups and no warning is due).
        run_result r = run_plugin({"--no-spill", "--sources", out, "--source-min", "-1", "--threads",
                                   threads, in});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, warning);
        EXPECT_EQ(r.out, run_plugin({in}).out);
        if (grouped.empty()) grouped = read_file(out);
        EXPECT_EQ(read_file(out), grouped);
    }
    std::vector<std::vector<std::string>> all = parse_table(grouped);
    ASSERT_EQ(all.size(), 261u);
    std::map<std::string, std::vector<std::string>> by_sample;
    for (size_t i = 1; i < all.size(); i++) {
        EXPECT_EQ(all[i][0], sample_name((int)i - 1));
        by_sample[all[i][0]] = all[i];
    }
    EXPECT_EQ(by_sample[sample_name(0)][2], sample_name(250));
    EXPECT_EQ(by_sample[sample_name(140)][2], sample_name(251));
    EXPECT_EQ(by_sample[sample_name(200)][2], sample_name(252));

    // A --source-min at the 171st highest estimate as printed: about 170
    // samples flagged, one pass.
    std::vector<double> est;
    for (size_t i = 1; i < all.size(); i++) est.push_back(atof(all[i][1].c_str()));
    std::sort(est.begin(), est.end(), std::greater<double>());
    char min[32];
    snprintf(min, sizeof(min), "%.5f", est[170] - 0.00005);
    run_result r = run_plugin({"--sources", out, "--source-min", min, in});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::vector<std::string>> one = parse_table(read_file(out));
    ASSERT_GT(one.size(), 101u);
    ASSERT_LE(one.size(), 201u);
    int first_group = 0, second_group = 0;
    for (size_t i = 1; i < one.size(); i++) {
        SCOPED_TRACE(one[i][0]);
        ASSERT_TRUE(by_sample.count(one[i][0]));
        EXPECT_EQ(one[i], by_sample[one[i][0]]);
        const int index = atoi(one[i][0].c_str() + 1) - 1;
        (index < 130 ? first_group : second_group)++;
    }
    EXPECT_GT(first_group, 20);
    EXPECT_GT(second_group, 20);
}

/* ---------------------------------------------------------------------------
   Candidates with few calls
   ------------------------------------------------------------------------ */

// tests/data/one_call.vcf.gz: S0110 has a call at one marker only, where it
// fitted S0003's one shift exactly and was named its source with an
// improvement of inf. A candidate needs 100 markers shared with the flagged
// sample to be scored: S0110 is named nowhere, and S0003 names its true
// source S0103, whose fit (967.0, printed as the runner-up before) does not
// change. The rows that never involved S0110 stay as they were.
TEST(Sources, OneCallSampleIsNoSource)
{
    run_result r = run_plugin({"--sources", "-", "-e", "/dev/null", source_path("tests/data/one_call.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::vector<std::string>> t = parse_table(r.out);
    ASSERT_EQ(t.size(), 6u) << r.out;
    std::map<std::string, std::vector<std::string>> rows;
    for (size_t i = 1; i < t.size(); i++) {
        ASSERT_EQ(t[i].size(), 7u);
        EXPECT_NE(t[i][2], "S0110");
        EXPECT_NE(t[i][5], "S0110");
        EXPECT_NE(t[i][4], "inf");
        rows[t[i][0]] = t[i];
    }
    const std::vector<std::string> &s3 = rows["S0003"];
    ASSERT_EQ(s3.size(), 7u);
    EXPECT_EQ(s3[1], "0.1028");
    EXPECT_EQ(s3[2], "S0103");
    EXPECT_NEAR(atof(s3[3].c_str()), 0.10, 0.01);
    EXPECT_EQ(s3[4], "967.0");
    const std::vector<std::string> s4 = rows["S0004"];
    ASSERT_EQ(s4.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(s4.begin(), s4.begin() + 5),
              (std::vector<std::string>{"S0004", "0.1971", "S0104", "0.1978", "2120.5"}));
    EXPECT_EQ(rows["S0002"], (std::vector<std::string>{"S0002", "0.0465", "S0102", "0.0460", "262.2", "S0103", "-121.5"}));
    EXPECT_EQ(rows["S0005"], (std::vector<std::string>{"S0005", "0.0522", ".", ".", "-99.3", "S0047", "-100.4"}));
    EXPECT_EQ(rows["S0006"], (std::vector<std::string>{"S0006", "0.0482", "S0101", "0.0497", "275.6", "S0003", "-104.7"}));
}

// 300 samples by 3,000 markers whose contaminants are all from outside,
// and twenty near-empty samples beside them: S00281-S00300 keep their
// calls at 1 (eight of them), 2, 2, 3, 3, 5, 10, 20, 50, 99 and 99 markers
// and are missing elsewhere. A fit over one marker is exact, over a few it
// is nearly so by chance: before, such a candidate could clear the level
// (with inf). None may be named, or even ranked: each shares fewer than the
// 100 markers a candidate needs. So the level's bound holds again: no
// flagged sample is given a source, and every improvement is a number.
TEST(Sources, NearEmptySamplesAreNoSources)
{
    temp_dir dir;
    run_result s = run_command({binary_path("tools/simulate-array"), "-o", dir.file("full.vcf"), "-n",
                                "300", "-m", "3000", "-s", "13", "-c",
                                "0=0.02,1=0.03,2=0.05,3=0.1,4=0.2,5=0.05,6=0.1,7=0.2,8=0.03,9=0.15",
                                "--missing-gt", "0.005"});
    ASSERT_EQ(s.status, 0) << s.err;
    const int kept[20] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 3, 5, 10, 20, 50, 99, 99, 99, 99};
    std::vector<std::string> few;
    for (int q = 0; q < 20; q++) few.push_back(sample_name(280 + q));
    const std::string full = read_file(dir.file("full.vcf"));
    std::string text;
    size_t pos = 0;
    int marker = 0;
    while (pos < full.size()) {
        size_t end = full.find('\n', pos);
        std::string line = full.substr(pos, end - pos);
        pos = end + 1;
        if (line[0] == '#') {
            text += line + "\n";
            continue;
        }
        std::vector<std::string> f;
        size_t a = 0, b;
        while ((b = line.find('\t', a)) != std::string::npos) {
            f.push_back(line.substr(a, b - a));
            a = b + 1;
        }
        f.push_back(line.substr(a));
        ASSERT_EQ(f.size(), 309u);
        for (int q = 0; q < 20; q++) {
            // Sample q keeps markers q * 137 + i * 29 (mod 3,000), i < kept[q].
            bool keep = false;
            for (int i = 0; i < kept[q]; i++) keep |= marker == (q * 137 + i * 29) % 3000;
            if (!keep) f[9 + 280 + q] = "./.:.";
        }
        for (size_t k = 0; k < f.size(); k++) text += (k ? "\t" : "") + f[k];
        text += "\n";
        marker++;
    }
    ASSERT_EQ(marker, 3000);
    write_file(dir.file("in.vcf"), text);

    std::string first;
    for (const char *threads : {"0", "2"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        run_result r = run_plugin({"--sources", dir.file("s.tsv"), "--source-min", "0.01", "--threads",
                                   threads, dir.file("in.vcf")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (first.empty()) first = read_file(dir.file("s.tsv"));
        EXPECT_EQ(read_file(dir.file("s.tsv")), first);
    }
    std::vector<std::vector<std::string>> t = parse_table(first);
    std::map<std::string, bool> flagged;
    for (size_t i = 1; i < t.size(); i++) {
        SCOPED_TRACE(t[i][0]);
        ASSERT_EQ(t[i].size(), 7u);
        flagged[t[i][0]] = true;
        EXPECT_EQ(t[i][2], ".");
        const double improvement = atof(t[i][4].c_str()), second = atof(t[i][6].c_str());
        EXPECT_TRUE(isfinite(improvement)) << t[i][4];
        EXPECT_TRUE(isfinite(second)) << t[i][6];
        EXPECT_LT(improvement, LEVEL_299);
        for (const std::string &name : few) EXPECT_NE(t[i][5], name);
    }
    for (int i = 0; i < 10; i++) {
        if (i == 0 || i == 1 || i == 8) continue;  // 2-3% may print below 0.01
        EXPECT_TRUE(flagged.count(sample_name(i))) << sample_name(i);
    }
}

/* ---------------------------------------------------------------------------
   The spill: what the scores need, kept by the first pass
   ------------------------------------------------------------------------ */

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

/* The names in a folder, . and .. aside. */
std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d) return {"(cannot list " + path + ")"};
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

/* 400 samples x 6,000 markers (seed 5; sample 3 takes 10% from sample 9
   throughout) as an indexed BCF: with spliced, sample 0 is clean over the
   first 4,200 markers and takes 30% from sample 1 over the rest, so that
   its running estimate sits near 0 at the spill's looks (markers 2,048
   and 4,096; at the second it is more than 4 standard errors below 0.02)
   and its whole estimate is about 0.09. The other samples' draws
   do not depend on sample 0's contamination. */
std::string splice_cohort(temp_dir &dir, bool spliced)
{
    const std::string clean = dir.file("clean.vcf"), late = dir.file("late.vcf");
    for (const auto &[out, list] : {std::make_pair(clean, std::string("3=0.1@9")),
                                    std::make_pair(late, std::string("3=0.1@9,0=0.3@1"))}) {
        run_result r = run_command({binary_path("tools/simulate-array"), "-o", out, "-n", "400", "-m",
                                    "6000", "-s", "5", "-c", list});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> a = lines_of(read_file(clean)), b = lines_of(read_file(late));
    EXPECT_EQ(a.size(), b.size());
    std::string text;
    int marker = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const bool header = a[i][0] == '#';
        text += (header || (spliced && marker < 4200) ? a[i] : b[i]) + "\n";
        if (!header) marker++;
    }
    const std::string vcf = dir.file(spliced ? "spliced.vcf" : "whole.vcf");
    const std::string bcf = dir.file(spliced ? "spliced.bcf" : "whole.bcf");
    write_file(vcf, text);
    run_result r = run_plugin({"-o", bcf, "-Ob", "--write-index", vcf});
    EXPECT_EQ(r.status, 0) << r.err;
    return bcf;
}

} // namespace

// The sources table, the estimates and the messages of a run with the
// spill are those of the second pass (--no-spill), at every thread count:
// over the cohort of these tests (20,000 markers), the cohort whose
// flagged samples the spill cannot all score (sample 0 is dropped at the
// spill's looks and scored by a second pass beside the spill's), 260 flagged
// samples in two groups (one read of the input: no warning with the
// spill), the example plates by batch and a subset of samples.
TEST(Spill, TheTablesOfTheSecondPass)
{
    temp_dir dir;
    const std::string spliced = splice_cohort(dir, true);
    const std::string many = dir.file("many.bcf");
    run_result s = run_command({binary_path("tools/simulate-array"), "-o", many, "-n", "260", "-m",
                                "1500", "-s", "9", "-c", "0=0.1@250,140=0.1@251,200=0.05@252"});
    ASSERT_EQ(s.status, 0) << s.err;
    struct spill_case {
        const char *what;
        std::vector<std::string> args;
        int min_rows;  // flagged samples at least
    };
    const spill_case cases[] = {
        {"the tests' cohort", {"--source-min", "0.01", cohort(true)}, 8},
        {"a flagged sample dropped at a look", {spliced}, 2},
        {"260 flagged samples in two groups", {"--source-min", "-1", many}, 260},
        {"the plates by batch",
         {"--batches", source_path("examples/plates.sheet.tsv"), source_path("examples/plates.vcf.gz")},
         3},
        {"a subset of samples", {"-s", "^S00010,S00200", "--source-min", "0.01", cohort(true)}, 7},
    };
    for (const spill_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> second{"--no-spill", "--sources", dir.file("second.tsv")};
        second.insert(second.end(), c.args.begin(), c.args.end());
        run_result want = run_plugin(second);
        ASSERT_EQ(want.status, 0) << want.err;
        const std::string table = read_file(dir.file("second.tsv"));
        EXPECT_GE((int)parse_table(table).size(), c.min_rows + 1);
        for (const char *threads : {"0", "1", "4", "8"}) {
            SCOPED_TRACE(std::string("--threads ") + threads);
            std::vector<std::string> args{"--sources", dir.file("s.tsv"), "--threads", threads};
            args.insert(args.end(), c.args.begin(), c.args.end());
            run_result r = run_plugin(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, want.out);
            EXPECT_EQ(read_file(dir.file("s.tsv")), table);
        }
    }
}

// Whether the input is read again, seen from outside: a run held after its
// first pass while its input changes mode refuses to read it again, and a
// run that reads it once does not notice. The whole cohort's flagged
// samples (0 and 3, contaminated throughout) are scored from the spill:
// one read, status 0 and the table of an undisturbed run. In the spliced
// cohort sample 0 was dropped at a look: the second pass that
// scores it finds the changed input. Either way the spill's folder shows
// no file while the run is held: the spill has no name.
TEST(Spill, ADroppedSampleIsScoredByASecondPass)
{
    temp_dir dir;
    for (bool spliced : {false, true}) {
        SCOPED_TRACE(spliced ? "spliced" : "whole");
        const std::string in = splice_cohort(dir, spliced);
        temp_dir spill_dir;
        const std::vector<std::string> args{"--sources", dir.file("s.tsv"), "--spill-dir",
                                            spill_dir.path(), in};
        run_result plain = run_plugin(args);
        ASSERT_EQ(plain.status, 0) << plain.err;
        const std::string table = read_file(dir.file("s.tsv"));
        ASSERT_EQ(parse_table(table).size(), 3u) << table;
        EXPECT_EQ(parse_table(table)[1][0], sample_name(0));
        bool held = false;
        size_t seen = 99;
        run_result r = run_held(args, [&] {
            seen = list_dir(spill_dir.path()).size();
            ASSERT_EQ(chmod(in.c_str(), 0400), 0);
        }, &held);
        ASSERT_EQ(chmod(in.c_str(), 0644), 0);
        EXPECT_TRUE(held);
        EXPECT_EQ(seen, 0u);
        EXPECT_EQ(r.out, plain.out);
        if (spliced) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "Error: the input changed between the two passes: " + in + "\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(dir.file("s.tsv")), table);
        }
    }
}

// A spill that cannot be written whole: the run gives it up with one
// warning and scores every flagged sample by a second pass, to the same
// table. The file-size limit stops the spill's first chunk (256 KiB) and
// not the small tables (SIGXFSZ ignored, as the limit then fails the
// write); a folder that takes no new file cannot hold the spill at all.
TEST(Spill, ASpillThatCannotBeWrittenFallsBack)
{
    temp_dir dir;
    const std::string in = cohort(true);
    run_result want = run_plugin({"--no-spill", "--sources", dir.file("want.tsv"), "--source-min", "0.01", in});
    ASSERT_EQ(want.status, 0) << want.err;
    const std::string table = read_file(dir.file("want.tsv"));
    for (const char *threads : {"0", "4"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        run_opts o;
        o.env.push_back(std::string("BCFTOOLS_PLUGINS=") + MORVANE_PLUGIN_DIR);
        run_result r = run_command({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 256; exec \"$@\"", "sh",
                                    MORVANE_HOST, "+Morvane", "--sources", dir.file("s.tsv"),
                                    "--source-min", "0.01", "--threads", threads, in},
                                   o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "Warning: cannot write the spill in " + dir.path() +
                             " (File too large): --sources reads the input again\n");
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(read_file(dir.file("s.tsv")), table);
    }
    std::string why;
    if (!permission_bits_apply(&why)) GTEST_SKIP() << why;
    temp_dir shut;
    write_file(shut.file("s.tsv"), "old\n");
    ASSERT_EQ(chmod(shut.path().c_str(), 0555), 0);
    run_opts o;
    o.without_permission_overrides = true;
    run_result r = run_plugin({"--sources", shut.file("s.tsv"), "--source-min", "0.01", in}, o);
    chmod(shut.path().c_str(), 0755);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: cannot make the spill in " + shut.path() +
                         " (Permission denied): --sources reads the input again\n");
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(read_file(shut.file("s.tsv")), table);
}

// A folder short of room for the spill, a tmpfs mounted in a mount
// namespace of the run's own (skipped where none can be had). Of 256 KiB:
// one warning before the first pass, naming what is free and what the
// spill needs (a quarter of the input's size and every sample's BAF over
// the first 2,048 markers). Of 8 MiB, with every sample flagged (every
// sample's BAF kept to the end: some 26 MB): the spill passes the room it
// checked for while less than as much again is free, and gives way before
// it fills the disk. Either way the second pass's table follows.
TEST(Spill, AShortFolderFallsBack)
{
    if (!file_exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
    temp_dir dir;
    const std::string in = cohort(true);
    struct stat st;
    ASSERT_EQ(stat(in.c_str(), &st), 0);
    char needed[64];
    snprintf(needed, sizeof(needed), "%.1f MB", (double)(st.st_size / 4 + 2048 * 300 * 4) / 1e6);
    struct short_case {
        const char *size;
        std::vector<std::string> args;
        std::string err;  // SMALL/ stands for the folder
    };
    const short_case cases[] = {
        {"256k", {}, std::string("Warning: SMALL/ has 0.3 MB free, the spill needs about ") + needed +
                         ": --sources reads the input again\n"},
        {"8m", {"--source-min", "-1"},
         std::string("Warning: the spill in SMALL/ outgrew the ") + needed +
             " it checked for, with less than that left free: --sources reads the input again\n"
             "Warning: 300 samples have an estimate of at least -1; --sources scores them in 2 "
             "groups, reading the input 3 times\n"},
    };
    for (const short_case &c : cases) {
        SCOPED_TRACE(c.size);
        temp_dir small;
        std::vector<std::string> second{"--no-spill", "--sources", dir.file("want.tsv")};
        second.insert(second.end(), c.args.begin(), c.args.end());
        second.push_back(in);
        run_result want = run_plugin(second);
        ASSERT_EQ(want.status, 0) << want.err;
        run_opts o;
        o.env.push_back(std::string("BCFTOOLS_PLUGINS=") + MORVANE_PLUGIN_DIR);
        std::vector<std::string> argv{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                      std::string("mount -t tmpfs -o size=") + c.size +
                                          " tmpfs \"$0\" 2>/dev/null || exit 77; exec \"$@\"",
                                      small.path(), MORVANE_HOST, "+Morvane", "--sources",
                                      dir.file("s.tsv"), "--spill-dir", small.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(in);
        run_result r = run_command(argv, o);
        if (r.status == 77 || (r.status != 0 && r.err.find("unshare") != std::string::npos))
            GTEST_SKIP() << "no mount namespace here: " << r.err;
        ASSERT_EQ(r.status, 0) << r.err;
        std::string err = c.err;
        for (size_t at; (at = err.find("SMALL/")) != std::string::npos;) err.replace(at, 6, small.path());
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(read_file(dir.file("s.tsv")), read_file(dir.file("want.tsv")));
    }
}

// --spill-dir and --no-spill: a folder that cannot take the spill, or
// either option without --sources or with the other, ends 255 before the
// first pass, with one line.
TEST(Spill, OptionRefusals)
{
    temp_dir dir;
    const std::string in = source_path("examples/cohort.vcf.gz"), out = dir.file("s.tsv");
    const std::string missing = dir.file("no-such-folder");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--sources", out, "--spill-dir", missing, in},
         "Error: --spill-dir " + missing + " cannot take the spill: No such file or directory\n"},
        {{"--sources", out, "--spill-dir", in, in},
         "Error: --spill-dir " + in + " cannot take the spill: Not a directory\n"},
        {{"--spill-dir", dir.path(), in},
         "Error: --spill-dir needs --sources: it says where the scores' spill goes\n"},
        {{"--no-spill", in}, "Error: --no-spill needs --sources: it says where the scores' spill goes\n"},
        {{"--sources", out, "--spill-dir", dir.path(), "--no-spill", in},
         "Error: --spill-dir and --no-spill cannot be given together\n"},
    };
    for (const auto &c : cases) expect_refused(c.first, c.second);
    EXPECT_FALSE(file_exists(out));
}
