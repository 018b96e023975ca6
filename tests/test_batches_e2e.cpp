// --batches end to end: the sample sheet's refusals; on a small cohort laid
// out on plates, each flagged sample's candidates are the samples of its
// batch (the neighbouring well named, a contaminant from outside the batch
// "."); --flagged --sums --batches over shards merged against one pass, and
// the merge's refusal of shards made with another sheet.
#include "plugins/sample_sheet.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace testutil;

namespace {

std::string sample_name(int i)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "S%05d", i + 1);
    return buf;
}

// Six plates of 96 wells filled column by column (A01, B01, ..., H01,
// A02, ...), two plates a batch: batch B1 holds samples 0-191, B2 192-383,
// B3 384-575.
const int PLATES = 6, PLATE = 96, SAMPLES = PLATES * PLATE;

std::string well(int i)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "%c%02d", 'A' + i % PLATE % 8, i % PLATE / 8 + 1);
    return buf;
}

int batch_of(int i) { return i / (2 * PLATE); }

/* The sheet, columns in another order than the plugin reads them and one
   it ignores; batch_for gives each sample's batch name. */
std::string plate_sheet(const std::function<std::string(int)> &batch_for)
{
    std::string s = "plate\twell\tsample_id\tnote\tbatch\n";
    for (int i = 0; i < SAMPLES; i++)
        s += "P" + std::to_string(i / PLATE + 1) + "\t" + well(i) + "\t" + sample_name(i) +
             "\tx\t" + batch_for(i) + "\n";
    return s;
}

std::string batch_name(int i) { return "B" + std::to_string(batch_of(i) + 1); }

// The contaminated samples (0-based) and their sources: the next well
// down the column (13, 133, 378 and 485; sample 103 is at H08 of plate 2,
// so its neighbour is the well above, 102), two from outside the cohort,
// and 300 (batch B2) from sample 20 of batch B1.
const char CONTAMINATION[] =
    "13=0.03@14,133=0.05@134,378=0.1@379,485=0.2@486,103=0.1@102,265=0.1,564=0.2,300=0.1@20";

struct plate_cohort {
    temp_dir dir;
    std::string vcf, sheet;
    plate_cohort() : vcf(dir.file("plates.bcf")), sheet(dir.file("sheet.tsv"))
    {
        run_result sim = run_command({binary_path("tools/simulate-array"), "-o", vcf, "-n",
                                      std::to_string(SAMPLES), "-m", "3000", "-s", "3", "-c",
                                      CONTAMINATION, "--index"});
        if (sim.status != 0) ADD_FAILURE() << sim.err;
        write_file(sheet, plate_sheet(batch_name));
    }
};

/* The sources table by flagged sample. */
std::map<std::string, std::vector<std::string>> by_sample(const std::string &table)
{
    std::map<std::string, std::vector<std::string>> rows;
    const auto t = parse_table(table);
    for (size_t i = 1; i < t.size(); i++) {
        EXPECT_EQ(t[i].size(), 7u) << i;
        rows[t[i][0]] = t[i];
    }
    return rows;
}

int sample_index(const std::string &name) { return atoi(name.c_str() + 1) - 1; }

std::string fingerprint(const std::function<std::string(int)> &batch_for)
{
    std::string lines;
    for (int i = 0; i < SAMPLES; i++) lines += sample_name(i) + "\t" + batch_for(i) + "\n";
    char buf[32];
    snprintf(buf, sizeof(buf), "%016" PRIx64, fnv1a(lines));
    return buf;
}

} // namespace

// With --batches every neighbouring well is named with its fraction, the
// contaminants from outside the cohort and sample 300's, from another
// batch, are "."; every runner-up is of the flagged sample's batch. Without
// --batches the same sources are named and sample 300 names its source in
// the other batch. The estimates table does not change, the sources table
// does not depend on the thread count, and --flagged with the estimates
// gives it byte for byte.
TEST(Batches, CandidatesFromTheFlaggedSamplesBatch)
{
    plate_cohort c;
    run_result plain = run_plugin({"--sources", c.dir.file("plain.tsv"), c.vcf});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::string first;
    for (const char *threads : {"0", "3"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        run_result r = run_plugin({"--sources", c.dir.file("b.tsv"), "--batches", c.sheet,
                                   "--threads", threads, c.vcf});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, plain.out);
        if (first.empty()) first = read_file(c.dir.file("b.tsv"));
        EXPECT_EQ(read_file(c.dir.file("b.tsv")), first);
    }
    const std::map<int, int> in_batch = {{13, 14}, {133, 134}, {378, 379}, {485, 486}, {103, 102}};
    const std::map<int, double> fraction = {{13, 0.03}, {133, 0.05}, {378, 0.1}, {485, 0.2}, {103, 0.1}};
    auto rows = by_sample(first), plain_rows = by_sample(read_file(c.dir.file("plain.tsv")));
    ASSERT_EQ(rows.size(), 8u) << first;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.first);
        const int i = sample_index(r.first);
        const std::vector<std::string> &f = r.second;
        EXPECT_EQ(batch_of(sample_index(f[5])), batch_of(i)) << "the runner-up " << f[5];
        if (in_batch.count(i)) {
            EXPECT_EQ(f[2], sample_name(in_batch.at(i)));
            EXPECT_NEAR(atof(f[3].c_str()), fraction.at(i), 0.005 + 0.1 * fraction.at(i));
            EXPECT_EQ(plain_rows[r.first][2], f[2]);
        } else {
            EXPECT_EQ(f[2], ".");
            EXPECT_EQ(f[3], ".");
        }
    }
    for (int i : {265, 564, 300}) EXPECT_TRUE(rows.count(sample_name(i))) << i;
    EXPECT_EQ(plain_rows[sample_name(300)][2], sample_name(20));
    EXPECT_EQ(plain_rows[sample_name(265)][2], ".");

    run_result est = run_plugin({"-e", c.dir.file("est.tsv"), c.vcf});
    ASSERT_EQ(est.status, 0) << est.err;
    run_result fl = run_plugin({"--flagged", c.dir.file("est.tsv"), "--batches", c.sheet,
                                "--sources", "-", c.vcf});
    ASSERT_EQ(fl.status, 0) << fl.err;
    EXPECT_EQ(fl.out, first);

    // A subset: its samples' rows are read, the others' ignored; sample
    // 14 left out, sample 13 has no source in its batch.
    run_result sub = run_plugin({"--sources", "-", "-e", "/dev/null", "-s", "^" + sample_name(14),
                                 "--batches", c.sheet, c.vcf});
    ASSERT_EQ(sub.status, 0) << sub.err;
    auto sub_rows = by_sample(sub.out);
    EXPECT_EQ(sub_rows[sample_name(13)][2], ".");
    EXPECT_EQ(sub_rows[sample_name(133)][2], sample_name(134));
}

// One --flagged --sums --batches run per quarter of the markers, merged:
// the sources table of one --sources --batches pass, names exactly and
// each number within its last printed digit; the merge of the whole
// input's file is that table byte for byte. A shard made with a sheet that
// moves one sample to another batch, or without --batches, is refused with
// the two fingerprints (of the lines SAMPLE, tab, BATCH).
TEST(Batches, SourceSumsOfShardsMerge)
{
    plate_cohort c;
    run_opts o;
    o.cwd = c.dir.path();
    run_result one = run_plugin({"--sources", "one.tsv", "-e", "est.tsv", "--batches", "sheet.tsv",
                                 c.vcf}, o);
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string expected = read_file(c.dir.file("one.tsv"));
    std::vector<std::string> merge{"--merge"};
    const char *const regions[] = {"1:1-750000", "1:750001-1500000", "1:1500001-2250000",
                                   "1:2250001-"};
    for (int k = 0; k < 4; k++) {
        const std::string sums = "q" + std::to_string(k + 1) + ".ss";
        run_result r = run_plugin({"--flagged", "est.tsv", "--batches", "sheet.tsv", "--sums", sums,
                                   "-r", regions[k], "--regions-overlap", "0", c.vcf}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        merge.push_back(sums);
    }
    const std::string print = fingerprint(batch_name);
    EXPECT_NE(read_file(c.dir.file("q1.ss")).find("\nsetting\tbatches\t" + print + "\nsamples\t"),
              std::string::npos);
    run_result m = run_plugin(merge, o);
    ASSERT_EQ(m.status, 0) << m.err;
    const auto a = parse_table(m.out), b = parse_table(expected);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.size(), 9u);
    for (size_t i = 0; i < a.size(); i++) {
        SCOPED_TRACE(b[i][0]);
        ASSERT_EQ(a[i].size(), 7u);
        for (int col : {0, 1, 2, 5}) EXPECT_EQ(a[i][col], b[i][col]);
        if (i == 0) continue;
        if (b[i][3] != ".") EXPECT_NEAR(atof(a[i][3].c_str()), atof(b[i][3].c_str()), 0.0001 + 1e-12);
        EXPECT_NEAR(atof(a[i][4].c_str()), atof(b[i][4].c_str()), 0.1 + 1e-9);
        EXPECT_NEAR(atof(a[i][6].c_str()), atof(b[i][6].c_str()), 0.1 + 1e-9);
    }
    run_result whole = run_plugin({"--flagged", "est.tsv", "--batches", "sheet.tsv", "--sums",
                                   "all.ss", c.vcf}, o);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(run_plugin({"--merge", "all.ss"}, o).out, expected);

    // Sample 191, the last of B1, moved to B2: the same candidates but for
    // it, and another assignment.
    auto moved = [](int i) { return i == 191 ? std::string("B2") : batch_name(i); };
    write_file(c.dir.file("moved.tsv"), plate_sheet(moved));
    ASSERT_EQ(run_plugin({"--flagged", "est.tsv", "--batches", "moved.tsv", "--sums", "moved.ss",
                          "-r", regions[1], "--regions-overlap", "0", c.vcf}, o).status, 0);
    ASSERT_EQ(run_plugin({"--flagged", "est.tsv", "--sums", "none.ss", "-r", regions[1],
                          "--regions-overlap", "0", c.vcf}, o).status, 0);
    refusal_opts in_folder;
    in_folder.run = o;
    expect_refused({"--merge", "q1.ss", "moved.ss"},
                   "Error: cannot merge q1.ss and moved.ss: they were made with other settings "
                   "(batches " + print + " in the one, batches " + fingerprint(moved) +
                       " in the other)\n",
                   in_folder);
    expect_refused({"--merge", "q1.ss", "none.ss"},
                   "Error: cannot merge q1.ss and none.ss: they were made with other settings "
                   "(batches " + print + " in the one, nothing in the other)\n",
                   in_folder);
    expect_refused({"--merge", "none.ss", "q1.ss"},
                   "Error: cannot merge none.ss and q1.ss: they were made with other settings "
                   "(nothing in the one, batches " + print + " in the other)\n",
                   in_folder);
}

// A well: a row letter A to P and a column 1 to 24, with one digit or two.
TEST(Batches, Wells)
{
    for (const char *w : {"A1", "A01", "H12", "P24", "B09", "C10", "P1"})
        EXPECT_TRUE(morvane::sheet_well_valid(w)) << w;
    for (const char *w : {"", "A", "A0", "A00", "A25", "Q01", "a01", "A001", "A1x", "01", "AA1",
                          " A1", "A-1"})
        EXPECT_FALSE(morvane::sheet_well_valid(w)) << w;
}

// What the sheet and --batches refuse: status 255, one line naming the
// line or the sample, before the first pass (no estimates written).
TEST(Batches, SheetRefusals)
{
    temp_dir dir;
    const std::string in = dir.file("in.bcf");
    run_result sim = run_command({binary_path("tools/simulate-array"), "-o", in, "-n", "6", "-m",
                                  "200", "-s", "2"});
    ASSERT_EQ(sim.status, 0) << sim.err;
    const std::string head = "sample_id\tbatch\twell\n";
    std::string good = head;
    for (int i = 0; i < 6; i++) good += sample_name(i) + "\tB" + std::to_string(i % 2) + "\tA0" + std::to_string(i + 1) + "\n";
    struct sheet_case {
        std::string name, text, err;  // err: the message after "Error: "
        std::vector<std::string> extra;
    };
    const std::string S = dir.file("s.tsv");
    const sheet_case cases[] = {
        {"empty", "", S + " is not a sample sheet: it is empty\n"},
        {"no batch column", "sample_id\tplate\tbatches\nS00001\tP1\tB1\n",
         S + " is not a sample sheet: its first line names no batch column\n"},
        {"no sample_id column", "sample\tbatch\nS00001\tB1\n",
         S + " is not a sample sheet: its first line names no sample_id column\n"},
        {"a column twice", "sample_id\tbatch\tbatch\nS00001\tB1\tB2\n",
         S + " is not a sample sheet: its first line names the column batch twice\n"},
        {"too few fields", head + "S00001\tB1\tA01\nS00002\tB1\n",
         S + ": line 3 has fewer fields (2) than its first line names (3)\n"},
        {"a blank line", head + "S00001\tB1\tA01\n\n",
         S + ": line 3 has fewer fields (1) than its first line names (3)\n"},
        {"a malformed well", head + "S00001\tB1\tQ07\n",
         S + ": line 2 gives sample S00001 the malformed well Q07 (a row letter A to P and a column "
             "1 to 24, as A1 or A01)\n"},
        {"no well", head + "S00001\tB1\t\n", S + ": line 2 gives sample S00001 no well\n"},
        {"a column past 24", head + "S00001\tB1\tA25\n",
         S + ": line 2 gives sample S00001 the malformed well A25 (a row letter A to P and a "
             "column 1 to 24, as A1 or A01)\n"},
        // A row without a sample holds no sample of the input.
        {"no sample_id", head + "\tB1\tA01\n",
         "the sample S00001 of the input " + in + " is not in the sample sheet " + S + "\n"},
        {"no batch", head + "S00001\t\tA01\n", S + ": line 2 gives sample S00001 no batch\n"},
        {"a sample twice", good + "X1\tB1\tA01\nS00003\tB0\tA03\n",
         S + ": sample S00003 is listed twice, on lines 4 and 9\n"},
        {"an input sample absent", head + "S00001\tB1\tA01\nS00002\tB1\tA01\n",
         "the sample S00003 of the input " + in + " is not in the sample sheet " + S + "\n"},
        // -s keeps S00003 out: its absence is no fault, another's is.
        {"a subset sample absent", head + "S00001\tB1\tA01\nS00002\tB1\tA01\nS00004\tB1\tA01\n",
         "the sample S00005 of the input " + in + " is not in the sample sheet " + S + "\n",
         {"-s", "^S00003"}},
    };
    for (const sheet_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(S, c.text);
        for (const char *mode : {"--sources", "--flagged"}) {
            std::vector<std::string> args;
            if (std::string(mode) == "--sources") {
                args = {"--sources", dir.file("out.tsv")};
            } else {
                write_file(dir.file("est.tsv"), "sample_id\tmorvane\tNhom\n");
                args = {"--flagged", dir.file("est.tsv"), "--sums", dir.file("out.ss")};
            }
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            args.insert(args.end(), {"--batches", S, in});
            expect_refused(args, "Error: " + c.err);
        }
        EXPECT_FALSE(file_exists(dir.file("out.tsv")));
        EXPECT_FALSE(file_exists(dir.file("out.ss")));
    }

    // The rows of samples the input lacks are read for their fields alone:
    // one listed twice, with no batch or a malformed well, stops nothing.
    write_file(S, good + "X1\tB1\tQ07\nX1\t\tA01\n");
    {
        run_result r = run_plugin({"--sources", dir.file("out.tsv"), "--batches", S, in});
        EXPECT_EQ(r.status, 0) << r.err;
        unlink(dir.file("out.tsv").c_str());
    }

    // The options.
    write_file(S, good);
    const std::string missing = dir.file("missing.tsv");
    struct {
        std::vector<std::string> args;
        std::string err;
    } options[] = {
        {{"--batches", S, in},
         "Error: --batches needs --sources or --flagged: it chooses the candidate sources of the "
         "flagged samples\n"},
        {{"--merge", "--batches", S, "x.sums"},
         "Error: --merge reads sums files, not an input: --batches cannot be given with it\n"},
        {{"--sources", dir.file("out.tsv"), "--batches", missing, in},
         "Error: cannot open " + missing + ": No such file or directory\n"},
        {{"--sources", S, "--batches", S, in},
         "Error: the sources file " + S + " is the sample sheet " + S + "\n"},
    };
    for (const auto &c : options) expect_refused(c.args, c.err);
    EXPECT_EQ(read_file(S), good);

    // The good sheet, with rows of samples the input lacks: accepted.
    write_file(S, good + "X1\tB9\tP24\n");
    run_result r = run_plugin({"--sources", dir.file("out.tsv"), "--batches", S, in});
    EXPECT_EQ(r.status, 0) << r.err;
}
