// The shared output helpers: write modes from a file-type code, a name and a
// level; the --write-index value; on-the-fly index set-up; overlap words.
#include "bcftools.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>

using namespace testutil;

namespace {

// ---------------------------------------------------------------------------
// Write modes

TEST(OutputHelpers, WmodeOfEveryCode)
{
    // Only the code 4 alone is uncompressed BCF; the VCF bit is never looked at.
    const char *expected[8] = {"w", "wz", "w", "wz", "wbu", "wb", "wb", "wb"};
    for (int code = 0; code < 8; code++)
        EXPECT_STREQ(hts_bcf_wmode(code), expected[code]) << "code " << code;
}

struct wmode_case {
    int file_type;
    const char *fname;  // nullptr: no name
    int clevel;
    const char *mode;   // what set_wmode writes
};

// The extension of the name proper (before "##idx##") overrides the code,
// compared without regard to case; a .bcf name keeps a code that is BCF
// already, so 4 stays uncompressed.
const wmode_case set_wmode_cases[] = {
    {2, "out.vcf", -1, "w"},
    {3, "out.vcf", -1, "w"},
    {5, "out.vcf", -1, "w"},
    {2, "out.vcf.gz", -1, "wz"},
    {2, "OUT.VCF.BGZ", -1, "wz"},
    {4, "out.vcf.gz", 6, "wz6"},
    {2, "out.vcf.gz##idx##out.vcf.gz.csi", 6, "wz6"},
    {3, "-", -1, "wz"},
    {3, "-", 9, "wz9"},
    {3, "out.txt", 0, "wz0"},
    {2, "out.bcf", -1, "wb"},
    {3, "out.bcf", 6, "wb6"},
    {5, "-", 6, "wb6"},
    {4, "out.bcf", -1, "wbu"},
    {4, "-", -1, "wbu"},
    {3, "out.vcf", 10, "w"},
    {2, ".bcf", -1, "wb"},
    {4, "vcf.bgz", -1, "wbu"},
    {5, nullptr, -1, "wb"},
    // Further corners of the extension rule.
    {2, "OUT.BCF", -1, "wb"},
    {2, "out.Vcf.Gz", -1, "wz"},
    {3, ".vcf", -1, "w"},
    {2, ".vcf.gz", -1, "wz"},       // a whole name of 7 characters
    {2, ".vcf.bgz", -1, "wz"},      // and of 8
    {2, "out.bcf##idx##out.vcf", -1, "wb"},
    {3, "##idx##out.vcf", -1, "wz"},  // empty name proper: the code stands
    {2, "out.bcf.gz", -1, "w"},
    {3, "out.txt.gz", -1, "wz"},
    {5, "out.vcf.gz", -1, "wz"},
    {3, "out.vcf", -5, "w"},
};

TEST(OutputHelpers, SetWmodeTable)
{
    for (const wmode_case &c : set_wmode_cases) {
        char dst[8];
        memset(dst, 'x', sizeof(dst));
        set_wmode(dst, c.file_type, c.fname, c.clevel);
        EXPECT_STREQ(dst, c.mode) << c.file_type << " " << (c.fname ? c.fname : "(null)") << " "
                                  << c.clevel;
    }
}

TEST(OutputHelpers, HtsBcfWmode2Table)
{
    // The same modes as set_wmode without a level, except that a .bcf name
    // always means compressed BCF, whatever the code.
    for (const wmode_case &c : set_wmode_cases) {
        if (c.clevel >= 0 && c.clevel <= 9) continue;
        std::string expected = c.mode;
        if (c.file_type == 4 && c.fname && expected == "wbu" &&
            std::string(c.fname).find(".bcf") != std::string::npos)
            expected = "wb";
        EXPECT_STREQ(hts_bcf_wmode2(c.file_type, c.fname), expected.c_str())
            << c.file_type << " " << (c.fname ? c.fname : "(null)");
    }
    EXPECT_STREQ(hts_bcf_wmode2(4, "out.bcf"), "wb");
    EXPECT_STREQ(hts_bcf_wmode2(4, "OUT.BCF##idx##x.csi"), "wb");
    EXPECT_STREQ(hts_bcf_wmode2(4, "-"), "wbu");
    EXPECT_STREQ(hts_bcf_wmode2(4, "vcf.bgz"), "wbu");
}

// A level with an uncompressed mode ends the process; the message shows the
// level and the name as given.
TEST(OutputHelpersDeathTest, SetWmodeRefusesLevelOnUncompressed)
{
    struct refused {
        int file_type;
        const char *fname;
        int clevel;
    } cases[] = {
        {4, "out.bcf", 6},
        {2, "out.vcf", 6},
        {2, "-", 6},
        {5, "out.vcf", 0},  // the extension makes it uncompressed VCF
        {4, "-", 9},
    };
    for (const refused &c : cases) {
        std::string msg = "Error: compression level (" + std::to_string(c.clevel) +
                          ") cannot be set on uncompressed streams (" + c.fname + ")\n";
        char dst[8];
        EXPECT_EXIT(set_wmode(dst, c.file_type, c.fname, c.clevel),
                    ::testing::ExitedWithCode(255),
                    ::testing::Matcher<const std::string &>(msg))
            << c.file_type << " " << c.fname << " " << c.clevel;
    }
}

// ---------------------------------------------------------------------------
// Option values

TEST(OutputHelpers, WriteIndexParseTable)
{
    struct {
        const char *arg;
        int code;
    } cases[] = {
        {nullptr, 128}, {"csi", 128}, {"=csi", 128}, {"tbi", 130}, {"=tbi", 130},
        {"CSI", 0},     {"TBI", 0},   {"", 0},       {"csi ", 0},  {"==csi", 0},
        {"bai", 0},     {"=", 0},
    };
    for (const auto &c : cases) {
        std::vector<char> buf;
        char *arg = nullptr;
        if (c.arg) {
            buf.assign(c.arg, c.arg + strlen(c.arg) + 1);
            arg = buf.data();
        }
        EXPECT_EQ(write_index_parse(arg), c.code) << (c.arg ? c.arg : "(null)");
        if (c.arg) {
            EXPECT_STREQ(arg, c.arg) << "the value is not changed";
        }
    }
}

TEST(OutputHelpers, ParseOverlapOptionTable)
{
    struct {
        const char *arg;
        int code;
    } cases[] = {
        {"pos", 0},  {"POS", 0},    {"Pos", 0},     {"0", 0},      {"record", 1},
        {"Record", 1}, {"RECORD", 1}, {"1", 1},     {"variant", 2}, {"VARIANT", 2},
        {"2", 2},    {"00", -1},    {"1 ", -1},     {" 1", -1},    {"3", -1},
        {"", -1},    {"posx", -1},  {"rec", -1},    {"-1", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_overlap_option(c.arg), c.code) << "'" << c.arg << "'";
}

// ---------------------------------------------------------------------------
// Index set-up on real outputs

// A header with a contig and one record on it, read back through htslib.
struct vcf_source {
    htsFile *fh = nullptr;
    bcf_hdr_t *hdr = nullptr;
    bcf1_t *rec = nullptr;
    explicit vcf_source(const temp_dir &dir)
    {
        std::string path = dir.file("source.vcf");
        write_file(path, array_header({"S1"}) +
                             "1\t100\t.\tA\tC\t.\t.\tALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/1:0.5\n");
        fh = hts_open(path.c_str(), "r");
        hdr = bcf_hdr_read(fh);
        rec = bcf_init();
        if (bcf_read(fh, hdr, rec) != 0) ADD_FAILURE() << "cannot read the source record";
    }
    ~vcf_source()
    {
        bcf_destroy(rec);
        bcf_hdr_destroy(hdr);
        hts_close(fh);
    }
};

// What a saved index file says about itself: its magic, and for CSI the
// min_shift stored right after it.
struct index_facts {
    std::string magic;
    int32_t min_shift = -1;
};

index_facts read_index_facts(const std::string &path)
{
    index_facts f;
    BGZF *fp = bgzf_open(path.c_str(), "r");
    if (!fp) return f;
    char buf[8];
    if (bgzf_read(fp, buf, 8) == 8) {
        f.magic.assign(buf, 4);
        if (f.magic == std::string("CSI\1", 4)) memcpy(&f.min_shift, buf + 4, 4);
    }
    bgzf_close(fp);
    return f;
}

const std::string CSI_MAGIC("CSI\1", 4), TBI_MAGIC("TBI\1", 4);

struct init_index_case {
    int idx_fmt;
    const char *mode;   // hts_open mode of the output
    std::string fname;  // relative to the temp dir; "##idx##" parts too
    std::string index;  // expected index name, relative; "" none written
    int min_shift;      // 14 CSI, 0 TBI, -1 not used
    int result;
};

TEST(OutputHelpers, InitIndex2Table)
{
    // Rows: code, output mode, name handed to hts_open and init_index2,
    // index file name, min_shift (observed in the saved index), result.
    const init_index_case cases[] = {
        {128, "wz", "out.vcf.gz", "out.vcf.gz.csi", 14, 0},
        {130, "wz", "out.vcf.gz", "out.vcf.gz.tbi", 0, 0},
        {130, "wb", "out.bcf", "out.bcf.csi", 14, 0},
        {128, "wb", "out.bcf", "out.bcf.csi", 14, 0},
        {128, "wz", "out.vcf.gz##idx##idx/out.tbi", "idx/out.tbi", 0, 0},
        {130, "wz", "out.vcf.gz##idx##out.csi", "out.csi", 0, 0},
        {128, "wz", "out.vcf.gz##idx##out.TBI", "out.TBI", 14, 0},
        {128, "wb", "out.bcf##idx##out.bcf.csi", "out.bcf.csi", 14, 0},
        // Any code with low bits other than 2 asks for CSI.
        {129, "wz", "out.vcf.gz", "out.vcf.gz.csi", 14, 0},
    };
    for (const init_index_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.idx_fmt) + " " + c.mode + " " + c.fname);
        temp_dir dir;
        mkdir(dir.file("idx").c_str(), 0755);
        vcf_source src(dir);
        std::string fname = dir.file(c.fname);
        // A "##idx##" name carries the index path after it; make it absolute
        // the same way.
        size_t delim = fname.find("##idx##");
        if (delim != std::string::npos) fname.insert(delim + 7, dir.path() + "/");
        htsFile *out = hts_open(fname.c_str(), c.mode);
        ASSERT_TRUE(out);
        ASSERT_EQ(bcf_hdr_write(out, src.hdr), 0);
        char *idx_fname = nullptr;
        EXPECT_EQ(init_index2(out, src.hdr, fname.c_str(), &idx_fname, c.idx_fmt), c.result);
        ASSERT_TRUE(idx_fname);
        EXPECT_EQ(std::string(idx_fname), dir.file(c.index));
        ASSERT_EQ(bcf_write(out, src.hdr, src.rec), 0);
        ASSERT_EQ(bcf_idx_save(out), 0);
        ASSERT_EQ(hts_close(out), 0);
        index_facts f = read_index_facts(dir.file(c.index));
        if (c.min_shift == 0) {
            EXPECT_EQ(f.magic, TBI_MAGIC);
        } else {
            EXPECT_EQ(f.magic, CSI_MAGIC);
            EXPECT_EQ(f.min_shift, c.min_shift);
        }
        free(idx_fname);
    }
}

TEST(OutputHelpers, InitIndex2NothingToDoOrNoName)
{
    temp_dir dir;
    vcf_source src(dir);
    std::string path = dir.file("out.vcf.gz");
    htsFile *out = hts_open(path.c_str(), "wz");
    ASSERT_TRUE(out);
    ASSERT_EQ(bcf_hdr_write(out, src.hdr), 0);
    char sentinel[] = "untouched";
    struct {
        int idx_fmt;
        const char *fname;
        int result;
    } cases[] = {
        {0, "-", 0},          // code 0: nothing is done, whatever the name
        {0, path.c_str(), 0},
        {0, "", 0},
        {128, "-", -1},       // standard output cannot be indexed
        {130, "-", -1},
        {130, "", -1},
        {128, "", -1},
        {128, nullptr, -1},
    };
    for (const auto &c : cases) {
        char *idx_fname = sentinel;
        EXPECT_EQ(init_index2(out, src.hdr, c.fname, &idx_fname, c.idx_fmt), c.result)
            << c.idx_fmt << " '" << (c.fname ? c.fname : "(null)") << "'";
        EXPECT_EQ(idx_fname, sentinel);
    }
    char *idx_fname = sentinel;
    EXPECT_EQ(init_index(out, src.hdr, path.c_str(), &idx_fname), 0);
    EXPECT_EQ(idx_fname, sentinel);
    EXPECT_EQ(init_index(out, src.hdr, "-", &idx_fname), 0);
    EXPECT_EQ(idx_fname, sentinel);
    ASSERT_EQ(hts_close(out), 0);
    EXPECT_FALSE(file_exists(path + ".csi"));
}

TEST(OutputHelpers, InitIndex2UncompressedOutputFails)
{
    // Only BGZF output can be indexed: a plain VCF or uncompressed BCF stream
    // gets -1, and the name, chosen as for any output of that format, stays
    // allocated for the caller to free.
    struct {
        int idx_fmt;
        const char *mode, *name, *index;
    } cases[] = {
        {128, "w", "out.vcf", "out.vcf.csi"},
        {130, "w", "out.vcf", "out.vcf.tbi"},
        {128, "wbu", "out.bcf", "out.bcf.csi"},
        {130, "wbu", "out.bcf", "out.bcf.csi"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.idx_fmt) + " " + c.mode);
        temp_dir dir;
        vcf_source src(dir);
        std::string path = dir.file(c.name);
        htsFile *out = hts_open(path.c_str(), c.mode);
        ASSERT_TRUE(out);
        ASSERT_EQ(bcf_hdr_write(out, src.hdr), 0);
        char *idx_fname = nullptr;
        EXPECT_EQ(init_index2(out, src.hdr, path.c_str(), &idx_fname, c.idx_fmt), -1);
        ASSERT_TRUE(idx_fname);
        EXPECT_EQ(std::string(idx_fname), dir.file(c.index));
        EXPECT_EQ(hts_close(out), 0);
        free(idx_fname);
    }
}

TEST(OutputHelpers, InitIndex2EmptyNameAfterSeparator)
{
    // "out.vcf.gz##idx##" names an empty index file: the empty name goes to
    // bcf_idx_init, which takes it.
    temp_dir dir;
    vcf_source src(dir);
    std::string fname = dir.file("out.vcf.gz##idx##");
    htsFile *out = hts_open(fname.c_str(), "wz");
    ASSERT_TRUE(out);
    ASSERT_EQ(bcf_hdr_write(out, src.hdr), 0);
    char *idx_fname = nullptr;
    EXPECT_EQ(init_index2(out, src.hdr, fname.c_str(), &idx_fname, 128), 0);
    ASSERT_TRUE(idx_fname);
    EXPECT_STREQ(idx_fname, "");
    hts_close(out);
    free(idx_fname);
}

} // namespace
