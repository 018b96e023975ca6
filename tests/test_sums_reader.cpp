// The readers of what --merge and --flagged take, end to end through the
// host: edits to good sums and source-sums files made by real --sums runs,
// each closing line made again after the edit so that the edit reaches the
// parser behind the checksum; and the estimates tables --flagged refuses.
#include "testutil.h"

#include <gtest/gtest.h>

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// A sums file whose closing line "end COUNT HASH" is made again over what
// stands before it: the count is of its lines in a sums file, of its bytes
// in a source-sums file; the hash FNV-1a of those bytes.
std::string reclosed(const std::string &file)
{
    std::string body = file.substr(0, file.rfind("end\t"));
    const bool source = body.compare(0, 20, "morvane-source-sums\t") == 0;
    size_t count = body.size();
    if (!source) {
        count = 0;
        for (char c : body) count += c == '\n';
    }
    char end[64];
    snprintf(end, sizeof(end), "end\t%zu\t%016" PRIx64 "\n", count, fnv1a(body));
    return body + end;
}

using edit_fn = std::function<void(std::string &)>;

// The first `from` of the file made `to`; a row whose text is not there is
// a fault of the table.
edit_fn replace(const std::string &from, const std::string &to)
{
    return [from, to](std::string &s) {
        const size_t at = s.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        s.replace(at, from.size(), to);
    };
}

edit_fn both(edit_fn a, edit_fn b)
{
    return [a, b](std::string &s) {
        a(s);
        b(s);
    };
}

// Bytes of a source-sums body written over, at an offset into the body.
// The body of the hand-worked file's source sums (one flagged sample, S1;
// three candidates) lies in this order: n (int32), syy, sxy, sxx (doubles),
// then per candidate syd, miss_yy, miss_xy, miss_xx (doubles) and n_half,
// n_full, n_miss (int32).
const size_t BODY_N = 0, BODY_SYY = 4, BODY_SYD = 28, BODY_MISS_XX = 100, BODY_N_HALF = 124,
             BODY_N_MISS = 148;

edit_fn at_body(size_t offset, const std::string &bytes)
{
    return [offset, bytes](std::string &s) {
        static const char mark[] = "\tlittle-endian\n";
        const size_t body = s.find(mark);
        ASSERT_NE(body, std::string::npos);
        s.replace(body + strlen(mark) + offset, bytes.size(), bytes);
    };
}

// The whole body made `bytes`, its size on the body line to match.
edit_fn replace_body(const std::string &bytes)
{
    return [bytes](std::string &s) {
        const size_t line = s.find("\nbody\t");
        ASSERT_NE(line, std::string::npos);
        s.replace(line + 1, std::string::npos,
                  "body\t" + std::to_string(bytes.size()) + "\tlittle-endian\n" + bytes + "\n");
    };
}

std::string int32_bytes(int32_t v)
{
    return std::string((const char *)&v, 4);
}

std::string double_bytes(double v)
{
    return std::string((const char *)&v, 8);
}

// The good files, each made by a real run in dir: the hand-worked markers'
// sums whole and per contig, and their source sums with S1 flagged (its
// estimate 0.625 in the table of an earlier run), whole and per contig.
struct good_files {
    temp_dir dir;
    run_opts o;
    good_files()
    {
        o.cwd = dir.path();
        const std::string vcf = dir.file("hand.vcf"), gz = dir.file("hand.vcf.gz");
        write_file(vcf, array_header({"S1", "S2", "S3"}) + HAND_RECORDS);
        bgzip_file(vcf, gz);
        index_tbi(gz);
        const std::vector<std::vector<std::string>> runs{
            {"-e", "est.tsv", "--sums", "all.sums", "hand.vcf.gz"},
            {"-e", "/dev/null", "--sums", "c1.sums", "-r", "1", "--regions-overlap", "0",
             "hand.vcf.gz"},
            {"-e", "/dev/null", "--sums", "c2.sums", "-r", "2", "--regions-overlap", "0",
             "hand.vcf.gz"},
            {"--flagged", "est.tsv", "--source-min", "0.5", "--sums", "all.ss", "hand.vcf.gz"},
            {"--flagged", "est.tsv", "--source-min", "0.5", "--sums", "c1.ss", "-r", "1",
             "--regions-overlap", "0", "hand.vcf.gz"},
            {"--flagged", "est.tsv", "--source-min", "0.5", "--sums", "c2.ss", "-r", "2",
             "--regions-overlap", "0", "hand.vcf.gz"},
        };
        for (const auto &args : runs) {
            run_result r = run_plugin(args, o);
            EXPECT_EQ(r.status, 0) << args[3] << ": " << r.err;
        }
    }
    std::string read(const std::string &name) const { return read_file(dir.file(name)); }
};

const char SOURCES_TABLE[] =
    "sample_id\tmorvane\tsource_id\tsource_fraction\timprovement\tsecond_id\tsecond_improvement\n"
    "S1\t0.6250\t.\t.\t.\t.\t.\n";

// One file of a merge: a good file, edited, its closing line made again.
struct edited_file {
    std::string base;
    edit_fn edit;
};

struct reader_case {
    const char *what;
    std::vector<edited_file> files; // merged as e0.sums, e1.sums, ...
    std::string err;                // empty: the merge succeeds with the good table
};

std::string damage(const std::string &fname, const std::string &why)
{
    return "Error: " + fname + " is cut short or damaged (" + why + "): make it again\n";
}

const std::string S1_LINE = "sample\tS1\t3\t0x1p+0\t0x1.cp-2\t0x1.8p-2\t0x1.6p-3\t0x1.5p-4\t3\t3\n";

} // namespace

// Every message the sums reader gives behind the checksum, each edit of a
// good file to its exact message and status 255, with nothing on standard
// output; the good files themselves merge to their runs' tables.
TEST(SumsReader, EditsBehindTheChecksum)
{
    good_files g;
    edit_fn none = [](std::string &) {};
    const std::string e0 = "e0.sums", e1 = "e1.sums";
    const std::vector<reader_case> cases = {
        {"the good estimate sums", {{"all.sums", none}}, ""},
        {"the good shards", {{"c1.sums", none}, {"c2.sums", none}}, ""},
        {"the good source sums", {{"all.ss", none}}, ""},
        {"the good source shards", {{"c1.ss", none}, {"c2.ss", none}}, ""},

        // Estimate sums.
        {"format version not a number",
         {{"all.sums", replace("morvane-sums\t1", "morvane-sums\tx")}},
         damage(e0, "its first line")},
        {"no plugin line",
         {{"all.sums", replace("plugin\t", "plugins\t")}},
         damage(e0, "no plugin line")},
        {"samples line renamed",
         {{"all.sums", replace("samples\t3", "sample\t3")}},
         damage(e0, "no sample count")},
        {"negative sample count",
         {{"all.sums", replace("samples\t3", "samples\t-3")}},
         damage(e0, "its sample count")},
        {"sample count past int",
         {{"all.sums", replace("samples\t3", "samples\t2147483648")}},
         damage(e0, "its sample count")},
        {"contigs line renamed",
         {{"all.sums", replace("contigs\t2", "contig\t2")}},
         damage(e0, "no contig count")},
        {"contig count not a number",
         {{"all.sums", replace("contigs\t2", "contigs\t2x")}},
         damage(e0, "its contig count")},
        {"contig first past last",
         {{"all.sums", replace("contig\t1\t100\t200", "contig\t1\t201\t200")}},
         damage(e0, "a contig line")},
        {"contig of no marker",
         {{"all.sums", replace("\t100\t200\t2\n", "\t100\t200\t0\n")}},
         damage(e0, "a contig line")},
        {"contig line short of a field",
         {{"all.sums", replace("\t100\t200\t2\n", "\t100\t200\n")}},
         damage(e0, "a contig line")},
        {"more contigs than lines",
         {{"all.sums", replace("contigs\t2", "contigs\t3")}},
         damage(e0, "a contig line")},
        {"no column line",
         {{"all.sums", replace("columns\t", "column\t")}},
         damage(e0, "no column line")},
        {"negative Nhom",
         {{"all.sums", replace("S1\t3\t", "S1\t-3\t")}},
         damage(e0, "a sample line")},
        {"sum not a number",
         {{"all.sums", replace("0x1p+0", "0x1p+0x")}},
         damage(e0, "a sample line")},
        {"empty sum", {{"all.sums", replace("\t0x1.cp-2\t", "\t\t")}}, damage(e0, "a sample line")},
        {"sample line short of a field",
         {{"all.sums", replace("\t0x1.5p-4\t3\t3\n", "\t0x1.5p-4\t3\n")}},
         damage(e0, "a sample line")},
        {"sample line of a field more",
         {{"all.sums", replace("\t0x1.5p-4\t3\t3\n", "\t0x1.5p-4\t3\t3\t3\n")}},
         damage(e0, "a sample line")},
        {"sample line renamed",
         {{"all.sums", replace("sample\tS2", "sampel\tS2")}},
         damage(e0, "a sample line")},
        {"more samples than lines",
         {{"all.sums", replace("samples\t3", "samples\t4")}},
         damage(e0, "a sample line")},
        {"fewer samples than lines",
         {{"all.sums", replace("samples\t3", "samples\t2")}},
         damage(e0, "lines after the samples")},
        {"the second file damaged",
         {{"c1.sums", none}, {"c2.sums", replace("columns\t", "column\t")}},
         damage(e1, "no column line")},

        // Source sums.
        {"source: no plugin line",
         {{"all.ss", replace("plugin\t", "plugins\t")}},
         damage(e0, "no plugin line")},
        {"source: sample line of a field more",
         {{"all.ss", replace("sample\tS2\n", "sample\tS2\tx\n")}},
         damage(e0, "a sample line")},
        {"source: flagged line renamed",
         {{"all.ss", replace("flagged\t1", "flags\t1")}},
         damage(e0, "no flagged count")},
        {"source: more flagged than samples",
         {{"all.ss", replace("flagged\t1", "flagged\t4")}},
         damage(e0, "its flagged count")},
        {"source: flag of no sample",
         {{"all.ss", replace("flag\t0\t", "flag\t3\t")}},
         damage(e0, "a flag line")},
        {"source: flag estimate not a number",
         {{"all.ss", replace("flag\t0\t0x1.4p-1", "flag\t0\tx")}},
         damage(e0, "a flag line")},
        {"source: contig count",
         {{"all.ss", replace("contigs\t2", "contigs\tx")}},
         damage(e0, "its contig count")},
        {"source: body size",
         {{"all.ss", replace("body\t160", "body\t161")}},
         damage(e0, "its body")},
        {"source: byte order",
         {{"all.ss", replace("little-endian", "big-endian")}},
         damage(e0, "its body")},
        {"source: body line of a field more",
         {{"all.ss", replace("little-endian\n", "little-endian\tx\n")}},
         damage(e0, "its body")},

        // NUL bytes, anywhere before a source-sums body: each a line cut short.
        {"NUL in a setting",
         {{"all.sums", replace("AC/AN", std::string("AC\0AN", 5))}},
         damage(e0, "a NUL byte")},
        {"NUL in a sample name",
         {{"all.sums", replace("sample\tS2", std::string("sample\tS\0", 9))}},
         damage(e0, "a NUL byte")},
        {"NUL in the format line",
         {{"all.sums", replace("morvane-sums\t1\n", std::string("morvane-sums\t1\0\n", 16))}},
         damage(e0, "its first line")},
        {"NUL in the second file",
         {{"c1.sums", none}, {"c2.sums", replace("contig\t2", std::string("contig\t\0", 8))}},
         damage(e1, "a NUL byte")},
        {"source: NUL in a sample name",
         {{"all.ss", replace("sample\tS2", std::string("sample\tS\0", 9))}},
         damage(e0, "a NUL byte")},
        {"source: NUL in a setting",
         {{"all.ss", replace("AC/AN", std::string("AC\0AN", 5))}},
         damage(e0, "a NUL byte")},
        {"source: NUL in a flag line",
         {{"all.ss", replace("0x1.4p-1", std::string("0x1.4p\0", 7))}},
         damage(e0, "a NUL byte")},
        {"source: a lost body line, and the body's NULs read as lines",
         {{"all.ss", replace("body\t160", "bodies\t160")}},
         damage(e0, "a NUL byte")},

        // Counts a run cannot write, or that overflow across files.
        {"Nhom above called",
         {{"all.sums", replace("S1\t3\t", "S1\t4\t")}},
         damage(e0, "a sample line")},
        {"called above classified",
         {{"all.sums", replace("\t0\t3\n", "\t4\t3\n")}},
         damage(e0, "a sample line")},
        {"classified beyond the markers spanned",
         {{"all.sums", replace("\t0\t3\n", "\t0\t4\n")}},
         damage(e0, "a sample line")},
        {"called beyond an int",
         {{"all.sums", both(replace("\t300\t300\t1\n", "\t300\t300\t3000000000\n"),
                            replace("\t0\t3\n", "\t2147483648\t2147483648\n"))}},
         damage(e0, "a sample line")},
        {"Nhom at the int64 maximum",
         {{"all.sums", replace("S1\t3\t", "S1\t9223372036854775807\t")}},
         damage(e0, "a sample line")},
        {"markers spanned past int64",
         {{"all.sums", replace("\t100\t200\t2\n", "\t100\t200\t9223372036854775807\n")}},
         damage(e0, "a contig line")},
        {"classified added past int64",
         {{"c1.sums", both(replace("\t100\t200\t2\n", "\t100\t200\t5000000000000000000\n"),
                           replace("\t0\t2\n", "\t0\t5000000000000000000\n"))},
          {"c2.sums", both(replace("\t300\t300\t1\n", "\t300\t300\t5000000000000000000\n"),
                           replace("\t0\t1\n", "\t0\t5000000000000000000\n"))}},
         damage(e1, "sums that overflow when added to those of the files before it")},
        {"a sum added past the largest double",
         {{"c1.sums", replace("S1\t2\t0x1.8p-1", "S1\t2\t0x1.8p+1023")},
          {"c2.sums", replace("S1\t1\t0x1p-2", "S1\t1\t0x1.8p+1023")}},
         damage(e1, "sums that overflow when added to those of the files before it")},

        // Sums a run cannot write.
        {"NaN sum", {{"all.sums", replace("0x1.cp-2", "nan")}}, damage(e0, "a sample line")},
        {"infinite sum", {{"all.sums", replace("0x1.6p-3", "-inf")}}, damage(e0, "a sample line")},
        {"sum out of range",
         {{"all.sums", replace("0x1p+0", "1e999")}},
         damage(e0, "a sample line")},
        {"sum below range",
         {{"all.sums", replace("0x1p+0", "1e-999")}},
         damage(e0, "a sample line")},
        {"negative sum of squares of x",
         {{"all.sums", replace("0x1.8p-2", "-0x1.8p-2")}},
         damage(e0, "a sample line")},
        {"negative sum of squares of y",
         {{"all.sums", replace("0x1.5p-4", "-0x1.5p-4")}},
         damage(e0, "a sample line")},

        // Names and the format line.
        {"two samples of one name",
         {{"all.sums", replace("sample\tS3", "sample\tS1")}},
         damage(e0, "two samples named S1")},
        {"an empty name",
         {{"all.sums", replace("sample\tS3", "sample\t")}},
         damage(e0, "a sample line")},
        {"format version with a leading zero",
         {{"all.sums", replace("morvane-sums\t1", "morvane-sums\t01")}},
         damage(e0, "its first line")},
        {"format version with a sign",
         {{"all.sums", replace("morvane-sums\t1", "morvane-sums\t+1")}},
         damage(e0, "its first line")},
        {"format version after a space",
         {{"all.sums", replace("morvane-sums\t1", "morvane-sums\t 1")}},
         damage(e0, "its first line")},
        {"source: two samples of one name",
         {{"all.ss", replace("sample\tS3", "sample\tS2")}},
         damage(e0, "two samples named S2")},
        {"source: an empty name",
         {{"all.ss", replace("sample\tS3\n", "sample\t\n")}},
         damage(e0, "a sample line")},
        {"source: format version with a leading zero",
         {{"all.ss", replace("morvane-source-sums\t1", "morvane-source-sums\t01")}},
         damage(e0, "its first line")},
        {"source: a sample flagged twice",
         {{"all.ss", both(replace("flagged\t1\nflag\t0\t0x1.4p-1\n",
                                  "flagged\t2\nflag\t0\t0x1.4p-1\nflag\t0\t0x1.4p-1\n"),
                          replace_body(std::string(2 * 28 + 6 * 44, '\0')))}},
         damage(e0, "a flag line")},
        {"source: flags out of sample order",
         {{"all.ss", both(replace("flagged\t1\nflag\t0\t0x1.4p-1\n",
                                  "flagged\t2\nflag\t1\t0x1.4p-1\nflag\t0\t0x1.4p-1\n"),
                          replace_body(std::string(2 * 28 + 6 * 44, '\0')))}},
         damage(e0, "a flag line")},

        // Source-sums bodies a run cannot write (S1's points: 3 of 3 markers).
        {"source: points at INT_MIN",
         {{"all.ss", at_body(BODY_N, int32_bytes(INT32_MIN))}},
         damage(e0, "its body")},
        {"source: points beyond the markers spanned",
         {{"all.ss", at_body(BODY_N, int32_bytes(4))}},
         damage(e0, "its body")},
        {"source: a negative pair count",
         {{"all.ss", at_body(BODY_N_HALF, int32_bytes(-1))}},
         damage(e0, "its body")},
        {"source: pair counts beyond the points",
         {{"all.ss", at_body(BODY_N_MISS + 4, int32_bytes(1))}}, // S2 has 3 halves already
         damage(e0, "its body")},
        {"source: a negative sum of squares",
         {{"all.ss", at_body(BODY_SYY, double_bytes(-0.5))}},
         damage(e0, "its body")},
        {"source: a negative sum of missed squares",
         {{"all.ss", at_body(BODY_MISS_XX, double_bytes(-0.5))}},
         damage(e0, "its body")},
        {"source: a NaN sum",
         {{"all.ss", at_body(BODY_SYD, double_bytes(NAN))}},
         damage(e0, "its body")},
        {"source: an infinite sum",
         {{"all.ss", at_body(BODY_SYD + 8, double_bytes(-INFINITY))}},
         damage(e0, "its body")},
        {"source: points added past int32",
         {{"c1.ss", both(replace("\t100\t200\t2\n", "\t100\t200\t2000000000\n"),
                         at_body(BODY_N, int32_bytes(2000000000)))},
          {"c2.ss", both(replace("\t300\t300\t1\n", "\t300\t300\t2000000000\n"),
                         at_body(BODY_N, int32_bytes(2000000000)))}},
         damage(e1, "sums that overflow when added to those of the files before it")},
        {"source: a sum added past the largest double",
         {{"c1.ss", at_body(BODY_SYD + 8, double_bytes(1.5e308))},
          {"c2.ss", at_body(BODY_SYD + 8, double_bytes(1.5e308))}},
         damage(e1, "sums that overflow when added to those of the files before it")},
    };
    for (const reader_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--merge"};
        for (size_t k = 0; k < c.files.size(); k++) {
            std::string text = g.read(c.files[k].base);
            c.files[k].edit(text);
            const std::string name = "e" + std::to_string(k) + ".sums";
            write_file(g.dir.file(name), reclosed(text));
            args.push_back(name);
        }
        run_result r = run_plugin(args, g.o);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.files[0].base.find(".ss") != std::string::npos ? SOURCES_TABLE
                                                                              : HAND_TABLE);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// Files found from outside, each with its closing line made to match: a NUL
// in a sample name (the merge crashed), an Nhom at the int64 maximum beside
// a good second half of the markers (the sum printed as -9223372036854775734)
// and source sums of INT_MIN points (an improvement of -258628262.8).
TEST(SumsReader, FilesFoundFromOutside)
{
    run_opts o;
    o.cwd = source_path("tests/fixtures");
    const struct {
        std::vector<std::string> files;
        std::string err;
    } cases[] = {
        {{"nul-in-name.sums"}, damage("nul-in-name.sums", "a NUL byte")},
        {{"nhom-max.sums", "second-half.sums"}, damage("nhom-max.sums", "a sample line")},
        {{"points-intmin.ss"}, damage("points-intmin.ss", "its body")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.files[0]);
        std::vector<std::string> args{"--merge"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        run_result r = run_plugin(args, o);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // The good half alone merges.
    run_result r = run_plugin({"--merge", "second-half.sums"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
}

// What --flagged refuses of an estimates table: status 255, one line naming
// the table (and the line), no sources table.
TEST(FlaggedTable, Refusals)
{
    good_files g;
    struct table_case {
        std::string table, err;
    };
    const std::string head = "sample_id\tmorvane\tNhom\n";
    const table_case cases[] = {
        {"", "Error: t.tsv is not an estimates table: it is empty\n"},
        {"sample_id\tmorvane\n", "Error: t.tsv is not an estimates table: its first line is not "
                                 "sample_id, morvane, Nhom\n"},
        {"sample_id\tmorvane\tNhomx\n", "Error: t.tsv is not an estimates table: its first line is "
                                        "not sample_id, morvane, Nhom\n"},
        {head + "S1\t0.6250\t3\nS2\n", "Error: t.tsv: line 3 is not a row of an estimates table\n"},
        {head + "S1\tx\t3\n", "Error: t.tsv: line 2 has no estimate\n"},
        {head + "S1\t0.6250x\t3\n", "Error: t.tsv: line 2 has no estimate\n"},
        // An empty estimate, not the Nhom after it.
        {head + "S1\t\t3\n", "Error: t.tsv: line 2 has no estimate\n"},
        {head + "S2\t0.0100\t5\nS1\t\t 3\n", "Error: t.tsv: line 3 has no estimate\n"},
        // A sample twice, whichever rows are flagged.
        {head + "S1\t0.6250\t3\nS2\tnan\t0\nS1\t0.6250\t3\n",
         "Error: t.tsv: line 4 names the sample S1 a second time\n"},
        {head + "S2\t0.0100\t1\nS2\t0.5000\t1\n",
         "Error: t.tsv: line 3 names the sample S2 a second time\n"},
        {head + "X9\t0.0100\t1\nS1\t0.6250\t3\nX9\t0.0100\t1\n",
         "Error: t.tsv: line 4 names the sample X9 a second time\n"},
    };
    for (const table_case &c : cases) {
        SCOPED_TRACE(c.table);
        write_file(g.dir.file("t.tsv"), c.table);
        run_result r =
            run_plugin({"--flagged", "t.tsv", "--sources", "out.tsv", "hand.vcf.gz"}, g.o);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(g.dir.file("out.tsv")));
    }
}
