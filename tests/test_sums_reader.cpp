// The readers of what --merge and --flagged take, end to end through the
// host: edits to good sums and source-sums files made by real --sums runs,
// each closing line made again after the edit so that the edit reaches the
// parser behind the checksum; and the estimates tables --flagged refuses.
#include "testutil.h"

#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// FNV-1a, 64 bits, typed from its definition: offset basis 14695981039346656037,
// each byte XORed in and the hash multiplied by the prime 1099511628211.
uint64_t fnv1a(const std::string &text)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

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
    std::vector<edited_file> files;  // merged as e0.sums, e1.sums, ...
    std::string err;                 // empty: the merge succeeds with the good table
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
        {"format version not a number", {{"all.sums", replace("morvane-sums\t1", "morvane-sums\tx")}},
         damage(e0, "its first line")},
        {"no plugin line", {{"all.sums", replace("plugin\t", "plugins\t")}},
         damage(e0, "no plugin line")},
        {"samples line renamed", {{"all.sums", replace("samples\t3", "sample\t3")}},
         damage(e0, "no sample count")},
        {"negative sample count", {{"all.sums", replace("samples\t3", "samples\t-3")}},
         damage(e0, "its sample count")},
        {"sample count past int", {{"all.sums", replace("samples\t3", "samples\t2147483648")}},
         damage(e0, "its sample count")},
        {"contigs line renamed", {{"all.sums", replace("contigs\t2", "contig\t2")}},
         damage(e0, "no contig count")},
        {"contig count not a number", {{"all.sums", replace("contigs\t2", "contigs\t2x")}},
         damage(e0, "its contig count")},
        {"contig first past last", {{"all.sums", replace("contig\t1\t100\t200", "contig\t1\t201\t200")}},
         damage(e0, "a contig line")},
        {"contig of no marker", {{"all.sums", replace("\t100\t200\t2\n", "\t100\t200\t0\n")}},
         damage(e0, "a contig line")},
        {"contig line short of a field", {{"all.sums", replace("\t100\t200\t2\n", "\t100\t200\n")}},
         damage(e0, "a contig line")},
        {"more contigs than lines", {{"all.sums", replace("contigs\t2", "contigs\t3")}},
         damage(e0, "a contig line")},
        {"no column line", {{"all.sums", replace("columns\t", "column\t")}},
         damage(e0, "no column line")},
        {"negative Nhom", {{"all.sums", replace("S1\t3\t", "S1\t-3\t")}}, damage(e0, "a sample line")},
        {"sum not a number", {{"all.sums", replace("0x1p+0", "0x1p+0x")}}, damage(e0, "a sample line")},
        {"empty sum", {{"all.sums", replace("\t0x1.cp-2\t", "\t\t")}}, damage(e0, "a sample line")},
        {"sample line short of a field", {{"all.sums", replace("\t0x1.5p-4\t3\t3\n", "\t0x1.5p-4\t3\n")}},
         damage(e0, "a sample line")},
        {"sample line of a field more", {{"all.sums", replace("\t0x1.5p-4\t3\t3\n", "\t0x1.5p-4\t3\t3\t3\n")}},
         damage(e0, "a sample line")},
        {"sample line renamed", {{"all.sums", replace("sample\tS2", "sampel\tS2")}},
         damage(e0, "a sample line")},
        {"more samples than lines", {{"all.sums", replace("samples\t3", "samples\t4")}},
         damage(e0, "a sample line")},
        {"fewer samples than lines", {{"all.sums", replace("samples\t3", "samples\t2")}},
         damage(e0, "lines after the samples")},
        {"the second file damaged", {{"c1.sums", none}, {"c2.sums", replace("columns\t", "column\t")}},
         damage(e1, "no column line")},

        // Source sums.
        {"source: no plugin line", {{"all.ss", replace("plugin\t", "plugins\t")}},
         damage(e0, "no plugin line")},
        {"source: sample line of a field more", {{"all.ss", replace("sample\tS2\n", "sample\tS2\tx\n")}},
         damage(e0, "a sample line")},
        {"source: flagged line renamed", {{"all.ss", replace("flagged\t1", "flags\t1")}},
         damage(e0, "no flagged count")},
        {"source: more flagged than samples", {{"all.ss", replace("flagged\t1", "flagged\t4")}},
         damage(e0, "its flagged count")},
        {"source: flag of no sample", {{"all.ss", replace("flag\t0\t", "flag\t3\t")}},
         damage(e0, "a flag line")},
        {"source: flag estimate not a number", {{"all.ss", replace("flag\t0\t0x1.4p-1", "flag\t0\tx")}},
         damage(e0, "a flag line")},
        {"source: contig count", {{"all.ss", replace("contigs\t2", "contigs\tx")}},
         damage(e0, "its contig count")},
        {"source: body size", {{"all.ss", replace("body\t160", "body\t161")}}, damage(e0, "its body")},
        {"source: byte order", {{"all.ss", replace("little-endian", "big-endian")}},
         damage(e0, "its body")},
        {"source: body line renamed", {{"all.ss", replace("body\t160", "bodies\t160")}},
         damage(e0, "its body")},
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
        {"sample_id\tmorvane\n",
         "Error: t.tsv is not an estimates table: its first line is not sample_id, morvane, Nhom\n"},
        {"sample_id\tmorvane\tNhomx\n",
         "Error: t.tsv is not an estimates table: its first line is not sample_id, morvane, Nhom\n"},
        {head + "S1\t0.6250\t3\nS2\n", "Error: t.tsv: line 3 is not a row of an estimates table\n"},
        {head + "S1\tx\t3\n", "Error: t.tsv: line 2 has no estimate\n"},
        {head + "S1\t0.6250x\t3\n", "Error: t.tsv: line 2 has no estimate\n"},
    };
    for (const table_case &c : cases) {
        SCOPED_TRACE(c.table);
        write_file(g.dir.file("t.tsv"), c.table);
        run_result r = run_plugin({"--flagged", "t.tsv", "--sources", "out.tsv", "hand.vcf.gz"}, g.o);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(g.dir.file("out.tsv")));
    }
}
