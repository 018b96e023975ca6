// Malformed and extreme inputs made from valid fixtures. Whatever the input,
// a run ends by itself within a bound and either succeeds with a complete
// table (the header line and one line per sample, in header order) or fails
// with status 255, a message on standard error and nothing on standard
// output: never a signal, another status or a sanitizer report.
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/vcf.h>

using namespace testutil;

namespace {

/* Small deterministic generator: the mutants are the same on every run. */
struct lcg {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

/* The sample names that htslib reads from the file's header, after the
   subset of -s (or -S, with subset_is_file) when one is given; false when it
   cannot read a header at all. */
bool header_samples(const std::string &path, std::vector<std::string> *names,
                    const std::string *subset = nullptr, int subset_is_file = 0)
{
    names->clear();
    htsFile *fp = hts_open(path.c_str(), "r");
    if (!fp) return false;
    bcf_hdr_t *hdr = bcf_hdr_read(fp);
    if (hdr && subset && bcf_hdr_set_samples(hdr, subset->c_str(), subset_is_file) < 0) {
        bcf_hdr_destroy(hdr);
        hdr = nullptr;
    }
    if (hdr) {
        for (int i = 0; i < bcf_hdr_nsamples(hdr); i++) names->push_back(hdr->samples[i]);
        bcf_hdr_destroy(hdr);
    }
    hts_close(fp);
    return hdr != nullptr;
}

/* How a run may end. A success must carry the table of every sample the
   input's header names (as htslib reads it, independent of the plugin). */
enum class allowed { either, fails, succeeds };

void expect_clean_end(const run_result &r, const std::string &input, allowed what,
                      const std::string &expected_table = "", const std::string *subset = nullptr,
                      int subset_is_file = 0)
{
    ASSERT_FALSE(r.timed_out) << "did not end within the bound";
    ASSERT_FALSE(r.signaled) << "killed by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    ASSERT_TRUE(r.status == 0 || r.status == 255) << "status " << r.status << "\n" << r.err;
    if (what == allowed::fails) {
        EXPECT_EQ(r.status, 255) << r.out.substr(0, 200);
    }
    if (what == allowed::succeeds) {
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 400);
    }
    if (r.status == 255) {
        EXPECT_EQ(r.out, "") << "a table after a failure";
        ASSERT_FALSE(r.err.empty()) << "failed without a message";
        EXPECT_EQ(r.err.back(), '\n') << r.err;
        return;
    }
    if (!expected_table.empty()) {
        EXPECT_EQ(r.out, expected_table);
        return;
    }
    std::vector<std::string> names;
    ASSERT_TRUE(header_samples(input, &names, subset, subset_is_file))
        << "success on an input without a readable header";
    auto rows = parse_table(r.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(r.out.substr(0, sizeof(TABLE_HEADER) - 1), TABLE_HEADER);
    ASSERT_EQ(rows.size(), names.size() + 1) << "the table does not have one line per sample";
    EXPECT_EQ(r.out.back(), '\n');
    for (size_t i = 0; i < names.size(); i++) {
        ASSERT_EQ(rows[i + 1].size(), 3u) << i;
        EXPECT_EQ(rows[i + 1][0], names[i]);
        EXPECT_FALSE(rows[i + 1][2].empty());
        EXPECT_EQ(rows[i + 1][2].find_first_not_of("0123456789"), std::string::npos) << rows[i + 1][2];
    }
}

run_result run_on(const std::vector<std::string> &args, int timeout_s = 30)
{
    run_opts o;
    o.timeout_s = timeout_s;
    return run_plugin(args, o);
}

/* One text written as plain VCF, bgzipped VCF (in blocks of 10 lines), BCF
   and uncompressed BCF. */
struct four_formats {
    four_formats(const temp_dir &dir, const std::string &text)
        : vcf(dir.file("whole.vcf")), gz(dir.file("whole.vcf.gz")), bcf(dir.file("whole.bcf")),
          ubcf(dir.file("whole.u.bcf"))
    {
        write_file(vcf, text);
        bgzip_in_blocks(text, gz, 10);
        convert_vcf(vcf, bcf, "wb");
        convert_vcf(vcf, ubcf, "wbu");
    }
    std::string vcf, gz, bcf, ubcf;
};

class HostileInputs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { hts_set_log_level(HTS_LOG_OFF); }
    temp_dir dir;
};

/* ---------------------------------------------------------------------------
   Truncation and damage
   ------------------------------------------------------------------------ */

/* Cut at many offsets, header and records alike. Compressed files (bgzipped
   VCF, BCF) always lose their end-of-file marker, and the reader reports
   that, so every cut must fail. Plain text has no such marker: a cut at a
   line end leaves a shorter valid file, and htslib also accepts a last line
   cut before its FORMAT column (a record without samples) or inside its
   last sample's value. Such a cut may succeed, with the table of the
   samples the surviving header names. Uncompressed BCF has no marker
   either: a cut between records reads as a shorter file. */
TEST_F(HostileInputs, TruncatedAtManyOffsets)
{
    cohort_opts co;
    co.n_records = 60;
    co.seed = 777;
    const std::string text = cohort_vcf(co);
    const four_formats f4(dir, text);
    const std::string &vcf = f4.vcf, &gz = f4.gz, &bcf = f4.bcf, &ubcf = f4.ubcf;

    // The whole files give one and the same complete table.
    run_result ref = run_on({vcf});
    expect_clean_end(ref, vcf, allowed::succeeds);
    for (const std::string &f : {gz, bcf, ubcf}) {
        run_result r = run_on({f});
        EXPECT_EQ(r.status, 0) << f << "\n" << r.err;
        EXPECT_EQ(r.out, ref.out) << f;
    }

    struct {
        std::string whole, suffix;
        allowed cut;
        int n_cuts;
    } formats[] = {
        {vcf, ".vcf", allowed::either, 150},
        {gz, ".vcf.gz", allowed::fails, 60},
        {bcf, ".bcf", allowed::fails, 50},
        {ubcf, ".u.bcf", allowed::either, 80},
    };
    int tried = 0;
    for (const auto &f : formats) {
        std::string data = read_file(f.whole);
        ASSERT_GT(data.size(), (size_t)f.n_cuts);
        // Evenly spread cuts, shifted by a few bytes each so that they do not
        // all land on the same place of a record, plus the first bytes.
        std::vector<size_t> cuts{0, 1, 2, 17};
        size_t stride = data.size() / f.n_cuts;
        for (int i = 1; i < f.n_cuts; i++) cuts.push_back(i * stride + (size_t)(i * 7) % stride);
        cuts.push_back(data.size() - 1);
        for (size_t cut : cuts) {
            SCOPED_TRACE(f.suffix + " cut at " + std::to_string(cut) + " of " + std::to_string(data.size()));
            std::string path = dir.file("cut" + f.suffix);
            write_file(path, data.substr(0, cut));
            expect_clean_end(run_on({path}), path, f.cut);
            tried++;
        }
    }
    RecordProperty("inputs", tried);
}

/* One to four bytes changed at random places, in every format. In the plain
   formats every byte is structure (the text, the binary BCF records); in the
   compressed ones a change is caught by the block checksum or breaks the
   compressed stream. */
TEST_F(HostileInputs, FlippedBytes)
{
    cohort_opts co;
    co.n_records = 40;
    co.seed = 777;
    const std::string text = cohort_vcf(co);
    const four_formats f4(dir, text);
    const std::string &vcf = f4.vcf, &gz = f4.gz, &bcf = f4.bcf, &ubcf = f4.ubcf;
    struct {
        std::string whole, suffix;
        int n_mutants;
    } formats[] = {{vcf, ".vcf", 80}, {ubcf, ".u.bcf", 80}, {gz, ".vcf.gz", 30}, {bcf, ".bcf", 30}};
    lcg g{2024};
    int tried = 0;
    for (const auto &f : formats) {
        const std::string data = read_file(f.whole);
        for (int m = 0; m < f.n_mutants; m++) {
            std::string mutant = data;
            std::string where;
            int n_flips = 1 + (int)(g.next() % 4);
            for (int k = 0; k < n_flips; k++) {
                size_t pos = g.next() % mutant.size();
                mutant[pos] = (char)(mutant[pos] ^ (1 + g.next() % 255));
                where += " " + std::to_string(pos);
            }
            SCOPED_TRACE(f.suffix + " mutant " + std::to_string(m) + ", bytes changed at" + where);
            std::string path = dir.file("mutant" + f.suffix);
            write_file(path, mutant);
            expect_clean_end(run_on({path}), path, allowed::either);
            tried++;
        }
    }
    RecordProperty("inputs", tried);
}

/* ---------------------------------------------------------------------------
   Headers
   ------------------------------------------------------------------------ */

/* array_header with one declaration replaced (or dropped, for an empty
   replacement). */
std::string header_with(const std::string &id, const std::string &replacement)
{
    std::istringstream in(array_header({"S1", "S2", "S3"}));
    std::string out, line;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.find("<ID=" + id + ",") != std::string::npos) {
            found = true;
            if (!replacement.empty()) out += replacement + "\n";
        } else {
            out += line + "\n";
        }
    }
    EXPECT_TRUE(found) << id;
    return out;
}

/* Declarations that disagree with what the records hold, and headers with
   lines missing. A field the plugin needs but the header lacks stops the run
   with its message; other missing lines are added by htslib as it meets the
   records. Where the outcome follows from how htslib stores the records, it
   is pinned:
   - the VCF parser refuses a value that does not fit the declared type
     (0.0625 as an Integer, 0/0 as an Integer or Float, any value of a
     FORMAT Flag), so the run fails on the first record;
   - a BAF stored as text (declared String, or declared only as INFO, which
     leaves htslib to add the FORMAT field as String) is not a float: every
     record is dropped and every sample reads nan and 0;
   - a BAF declared Number=2 is stored with the one value per sample that the
     records hold, so the hand-worked table stands;
   - an AC stored as Float or String (declared so, or added as String when
     undeclared) is not a count the frequency can come from: every record
     is dropped;
   - a contig line missing is added from the records: the table stands.
   - ALLELE_A or ALLELE_B of another type than Integer stops the run at
     start-up with its message.
   The rest (AN of other types, AN undeclared) must only end cleanly. */
TEST_F(HostileInputs, HeaderDeclarations)
{
    const std::string nan3 = nan_table({"S1", "S2", "S3"});
    const std::string warn = small_sample_warning(3);
    struct {
        const char *id, *line;
        allowed end;
        std::string table;    // the whole of standard output, when it succeeds
        const char *message;  // the whole of standard error, when pinned
    } cases[] = {
        {"BAF", "##FORMAT=<ID=BAF,Number=1,Type=Integer,Description=\"x\">", allowed::fails, "", nullptr},
        {"BAF", "##FORMAT=<ID=BAF,Number=1,Type=String,Description=\"x\">", allowed::succeeds, nan3, warn.c_str()},
        {"BAF", "##FORMAT=<ID=BAF,Number=2,Type=Float,Description=\"x\">", allowed::succeeds, HAND_TABLE,
         warn.c_str()},
        {"BAF", "##FORMAT=<ID=BAF,Number=0,Type=Flag,Description=\"x\">", allowed::fails, "", nullptr},
        {"BAF", "##INFO=<ID=BAF,Number=1,Type=Float,Description=\"x\">", allowed::succeeds, nan3, nullptr},
        {"ALLELE_A", "##INFO=<ID=ALLELE_A,Number=1,Type=Float,Description=\"x\">", allowed::fails, "",
         "Error: INFO/ALLELE_A is declared as Float, but an allele index must be Integer\n"},
        {"ALLELE_A", "##INFO=<ID=ALLELE_A,Number=1,Type=String,Description=\"x\">", allowed::fails, "",
         "Error: INFO/ALLELE_A is declared as String, but an allele index must be Integer\n"},
        {"ALLELE_A", "##INFO=<ID=ALLELE_A,Number=0,Type=Flag,Description=\"x\">", allowed::fails, "",
         "Error: INFO/ALLELE_A is declared as Flag, but an allele index must be Integer\n"},
        {"ALLELE_B", "##INFO=<ID=ALLELE_B,Number=1,Type=Float,Description=\"x\">", allowed::fails, "",
         "Error: INFO/ALLELE_B is declared as Float, but an allele index must be Integer\n"},
        {"ALLELE_B", "##INFO=<ID=ALLELE_B,Number=2,Type=String,Description=\"x\">", allowed::fails, "",
         "Error: INFO/ALLELE_B is declared as String, but an allele index must be Integer\n"},
        {"GT", "##FORMAT=<ID=GT,Number=1,Type=Integer,Description=\"x\">", allowed::fails, "", nullptr},
        {"GT", "##FORMAT=<ID=GT,Number=2,Type=Float,Description=\"x\">", allowed::fails, "", nullptr},
        {"AC", "##INFO=<ID=AC,Number=A,Type=Float,Description=\"x\">", allowed::succeeds, nan3, warn.c_str()},
        {"AC", "##INFO=<ID=AC,Number=A,Type=String,Description=\"x\">", allowed::succeeds, nan3, warn.c_str()},
        {"AN", "##INFO=<ID=AN,Number=1,Type=Float,Description=\"x\">", allowed::either, "", nullptr},
        {"AN", "##INFO=<ID=AN,Number=.,Type=String,Description=\"x\">", allowed::either, "", nullptr},
        {"GT", "", allowed::fails, "", "Format GT was not found in the input header\n"},
        {"BAF", "", allowed::fails, "", "Format BAF was not found in the input header\n"},
        {"ALLELE_A", "", allowed::fails, "", "Format ALLELE_A was not found in the input header\n"},
        {"ALLELE_B", "", allowed::fails, "", "Format ALLELE_B was not found in the input header\n"},
        {"AC", "", allowed::succeeds, nan3, nullptr},
        {"AN", "", allowed::either, "", nullptr},
        {"1", "", allowed::succeeds, HAND_TABLE, nullptr},  // a contig
        {"2", "", allowed::succeeds, HAND_TABLE, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.id) + " as [" + c.line + "]");
        std::string path = dir.file("in.vcf");
        write_file(path, header_with(c.id, c.line) + HAND_RECORDS);
        run_result r = run_on({path});
        expect_clean_end(r, path, c.end, c.table);
        if (c.message) {
            EXPECT_EQ(r.err, c.message);
        }
    }

    // BAF declared Integer with values that are integers: htslib stores
    // them as integers, in VCF and in BCF, and the plugin reads BAF only as
    // floats, so every record is dropped and every sample reads nan and 0.
    {
        std::string text = header_with("BAF", "##FORMAT=<ID=BAF,Number=1,Type=Integer,Description=\"x\">") +
                           "1\t100\t.\tA\tG\t.\t.\tAC=2;AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0\t0/1:1\t1/1:1\n"
                           "1\t200\t.\tC\tT\t.\t.\tAC=4;AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t1/1:1\t0/0:0\t0/0:0\n";
        std::string vcf = dir.file("int-baf.vcf"), bcf = dir.file("int-baf.bcf");
        write_file(vcf, text);
        convert_vcf(vcf, bcf, "wb");
        for (const std::string &path : {vcf, bcf}) {
            SCOPED_TRACE(path);
            run_result r = run_on({path});
            expect_clean_end(r, path, allowed::succeeds, nan3);
            EXPECT_EQ(r.err, warn);
        }
    }

    // The header alone, cut down: without the file-format line, without the
    // column line, nothing but the column line, and an empty file.
    const std::string full = array_header({"S1", "S2", "S3"});
    const std::string chrom = full.substr(full.find("#CHROM"));
    struct {
        const char *what;
        std::string text;
    } bare[] = {
        {"no fileformat line", full.substr(full.find('\n') + 1) + HAND_RECORDS},
        {"no column line", full.substr(0, full.find("#CHROM")) + HAND_RECORDS},
        {"only the column line", chrom + HAND_RECORDS},
        {"column line twice", full + chrom + HAND_RECORDS},
        {"records before the header", HAND_RECORDS + full},
        {"empty file", ""},
        {"one newline", "\n"},
    };
    for (const auto &b : bare) {
        SCOPED_TRACE(b.what);
        std::string path = dir.file("bare.vcf");
        write_file(path, b.text);
        expect_clean_end(run_on({path}), path, allowed::either);
    }
}

/* ---------------------------------------------------------------------------
   Records
   ------------------------------------------------------------------------ */

std::string many_alts(int n)
{
    // Distinct ALT sequences, all different from the REF "A".
    static const char bases[] = "CGT";
    std::string alts;
    for (int i = 0; i < n; i++) {
        std::string s;
        int k = i;
        do {
            s += bases[k % 3];
            k /= 3;
        } while (k);
        alts += (i ? "," : "") + s;
    }
    return alts;
}

std::string ploidy_gt(int ploidy, int allele)
{
    std::string gt;
    for (int i = 0; i < ploidy; i++) gt += (i ? "/" : "") + std::to_string(i == ploidy - 1 ? allele : 0);
    return gt;
}

/* A record no estimate can use, put among the hand-worked ones: the run must
   still give exactly the hand-worked table. Some of these once ended the
   process with status 1 from inside htslib's allele counting (AN below AC,
   a GT allele the record does not have), some read GT values of 16 and
   32 bits that sit unaligned in the record. */
TEST_F(HostileInputs, RecordsThatNoEstimateUses)
{
    const std::string info = "AC=2;AN=8;ALLELE_A=0;ALLELE_B=1";
    const std::string no_counts = "ALLELE_A=0;ALLELE_B=1";
    struct {
        const char *what;
        std::string record;
    } cases[] = {
        {"3,000 alleles, 16-bit GT",
         "1\t150\t.\tA\t" + many_alts(3000) + "\t.\t.\t" + info + "\tGT:BAF\t0/2999:0.5\t2999/2999:0.9\t0/0:0.1"},
        {"40,000 alleles, 32-bit GT",
         "1\t150\t.\tA\t" + many_alts(40000) + "\t.\t.\t" + info + "\tGT:BAF\t0/39999:0.5\t39999/1:0.9\t0/0:0.1"},
        {"ploidy 5,000", "1\t150\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t" + ploidy_gt(5000, 1) + ":0.5\t" +
                             ploidy_gt(5000, 0) + ":0.1\t0/0:0.1"},
        {"haploid calls", "1\t150\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t0:0.01\t1:0.99\t0:0.02"},
        {"AN below AC", "1\t150\t.\tA\tG\t.\t.\tAC=9;AN=4;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.01\t1/1:0.9\t0/0:0.1"},
        {"negative AC", "1\t150\t.\tA\tG\t.\t.\tAC=-3;AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.01\t1/1:0.9\t0/0:0.1"},
        {"two AC values for one ALT", "1\t150\t.\tA\tG\t.\t.\tAC=1,2;AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.01\t1/1:0.9\t0/0:0.1"},
        {"GT allele beyond the alleles, no AC/AN",
         "1\t150\t.\tA\tG\t.\t.\t" + no_counts + "\tGT:BAF\t0/5:0.01\t1/1:0.9\t0/0:0.1"},
        {"GT allele 127, no AC/AN", "1\t150\t.\tA\tG\t.\t.\t" + no_counts + "\tGT:BAF\t127/0:0.01\t0/1:0.9\t0/0:0.1"},
        {"ALLELE_A beyond 8 bits", "1\t150\t.\tA\tG\t.\t.\tAC=2;AN=8;ALLELE_A=300;ALLELE_B=1\tGT:BAF\t0/0:0.01\t1/1:0.9\t0/0:0.1"},
        {"no ALT", "1\t150\t.\tA\t.\t.\t.\t" + info + "\tGT:BAF\t0/0:0.01\t0/0:0.9\t0/0:0.1"},
        {"three BAF values each", "1\t150\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t0/0:0.01,0.2,0.3\t1/1:0.9,1,1\t0/0:0.1,0,0"},
        {"no FORMAT column", "1\t150\t.\tA\tG\t.\t.\t" + info},
        {"only GT", "1\t150\t.\tA\tG\t.\t.\t" + info + "\tGT\t0/0\t1/1\t0/0"},
    };
    const std::string head = array_header({"S1", "S2", "S3"});
    std::string hand(HAND_RECORDS);
    int tried = 0;
    size_t second = hand.find('\n') + 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Between the first and second hand-worked records, in position order.
        std::string path = dir.file("in.vcf");
        write_file(path, head + hand.substr(0, second) + c.record + "\n" + hand.substr(second));
        expect_clean_end(run_on({path}), path, allowed::succeeds, HAND_TABLE);
        tried++;
        // As BCF too, where the reader meets the binary encoding. htslib
        // refuses to write a record without the sample columns that the
        // header names.
        if (c.record.find("\tGT") == std::string::npos) continue;
        std::string bcf = dir.file("in.bcf");
        convert_vcf(path, bcf, "wb");
        expect_clean_end(run_on({bcf}), bcf, allowed::succeeds, HAND_TABLE);
        tried++;
    }
    RecordProperty("inputs", tried);
}

/* An uncompressed BCF of `text` written by htslib, with its header text
   then replaced by `header` (and the length field in front of the text set
   to match), as a file whose header and records disagree arises. */
std::string bcf_with_header(const temp_dir &dir, const std::string &name, const std::string &text,
                            const std::string &header)
{
    std::string vcf = dir.file(name + ".vcf"), ubcf = dir.file(name + ".u.bcf");
    write_file(vcf, text);
    convert_vcf(vcf, ubcf, "wbu");
    std::string data = read_file(ubcf);
    EXPECT_EQ(data.compare(0, 5, std::string("BCF\2\2", 5)), 0);
    const unsigned char *p = (const unsigned char *)data.data() + 5;
    size_t l_text = p[0] | (p[1] << 8) | (p[2] << 16) | ((size_t)p[3] << 24);
    std::string text_field = header + '\0';
    std::string out = data.substr(0, 5);
    for (int i = 0; i < 4; i++) out.push_back((char)((text_field.size() >> (8 * i)) & 0xff));
    out += text_field + data.substr(9 + l_text);
    write_file(ubcf, out);
    return ubcf;
}

/* BCF records with another number of sample columns than the header names.
   htslib takes each record's own count as it stands, so reading the
   header's count of GT and BAF values from a record of one sample ran past
   its data (the sanitizer build reported it; the normal one printed a
   table). Such a file is corrupt: the run stops at the first such record,
   before it is copied to an output, with the position and both counts. */
TEST_F(HostileInputs, RecordsWithAnotherSampleCount)
{
    const std::string one =
        "1\t100\t.\tA\tG\t.\t.\tAC=2;AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.0625\n"
        "1\t200\t.\tC\tT\t.\t.\tAC=4;AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t1/1:0.75\n";
    const std::string four =
        "2\t300\t.\tG\tA\t.\t.\tAC=6;AN=8;ALLELE_A=1;ALLELE_B=0\tGT:BAF\t1/1:0.125\t1/0:0.5\t./.:.\t0/0:0.9\n";
    struct {
        const char *what;
        std::string ubcf, where;
        int columns, samples;
    } cases[] = {
        {"records of 1 sample, header of 3,000",
         bcf_with_header(dir, "short", array_header({"S1"}) + one, array_header(sample_names(3000))),
         "1:100", 1, 3000},
        {"records of 4 samples, header of 3",
         bcf_with_header(dir, "long", array_header(sample_names(4)) + four, array_header(sample_names(3))),
         "2:300", 4, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bcf = c.ubcf.substr(0, c.ubcf.size() - 6) + ".bcf";
        bgzip_file(c.ubcf, bcf);
        for (const std::string &file : {bcf, c.ubcf}) {
            SCOPED_TRACE(file);
            const std::string message = "Error: " + file + " is corrupt: the record at " + c.where +
                                        " has " + std::to_string(c.columns) +
                                        " sample columns, the header " + std::to_string(c.samples) + "\n";
            std::string out = dir.file("out.vcf");
            for (const std::vector<std::string> &args :
                 {std::vector<std::string>{file}, {"--tag", "AF", file}, {"-e", dir.file("est"), "-o", out, file}}) {
                run_result r = run_on(args);
                expect_clean_end(r, file, allowed::fails);
                // After the small-sample warning, when there is one.
                EXPECT_EQ(r.err.substr(r.err.find("Error: ")), message);
            }
            // The output was opened under a temporary name, which the
            // failed run removed: no file, and no record copied anywhere.
            EXPECT_FALSE(file_exists(out));
            EXPECT_FALSE(file_exists(dir.file("est")));
        }
    }
}

/* A sample list that keeps no sample (every one excluded, or only a name the
   header lacks): htslib then reads a VCF line without its sample columns but
   a BCF record whole. Every format gives the header line alone, and the
   pass-through output the records without FORMAT or sample columns; an
   unknown name is warned about first. */
TEST_F(HostileInputs, SampleListThatKeepsNoSample)
{
    const four_formats f4(dir, array_header({"S1", "S2", "S3"}) + HAND_RECORDS);
    const std::string not_found = "Warning: sample #1 (NOSUCH) of the list was not found in the header\n";
    struct {
        const char *list;
        std::string warning;
    } lists[] = {{"^S1,S2,S3", ""}, {"NOSUCH", not_found}};
    for (const auto &l : lists) {
        SCOPED_TRACE(l.list);
        for (const std::string &file : {f4.vcf, f4.gz, f4.bcf, f4.ubcf}) {
            SCOPED_TRACE(file);
            const std::string out = dir.file("out.vcf");
            run_result r = run_on({"-s", l.list, "-o", out, file});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, TABLE_HEADER);
            EXPECT_EQ(r.err, l.warning + small_sample_warning(0));
            // The three records, each cut after INFO.
            std::istringstream copied(read_file(out));
            int records = 0;
            for (std::string line; std::getline(copied, line);) {
                if (line.compare(0, 2, "##") == 0) continue;
                EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 7) << line;
                records += line[0] != '#';
            }
            EXPECT_EQ(records, 3);
            // The second pass of --sources reads the same records.
            r = run_on({"-s", l.list, "--stats", "--sources", "-", "-e", "/dev/null", file});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "sample_id\tmorvane\tsource_id\tsource_fraction\timprovement\tsecond_id\t"
                             "second_improvement\n");
        }
    }
}

/* A BCF record may store BAF as characters (BCF type 7) under the header's
   Float, which htslib's record check lets through; htslib then ended the
   process with status 1 when asked for the values as floats. The fixture
   is an uncompressed BCF of one sample and one marker (1:100, GT 0/0)
   whose BAF is typed as one character per sample, followed by the four
   bytes of a float. Typed as four characters (the count in the type byte
   set to 4), the same bytes were left out as not one value per sample:
   characters hold no frequency at any length. The run ends with the
   plugin's own message naming the record, on one thread as on the
   pipeline. */
TEST_F(HostileInputs, BafStoredAsCharacters)
{
    const std::string one = source_path("tests/fixtures/baf-type7.bcf");
    std::string data = read_file(one);
    const std::string baf_one_char("\x11\x06\x17", 3);  // key 6 (BAF), 1 x type 7
    const size_t at = data.rfind(baf_one_char);
    ASSERT_NE(at, std::string::npos);
    data[at + 2] = '\x47';
    const std::string four = dir.file("baf-4-chars.bcf");
    write_file(four, data);
    for (const std::string &bcf : {one, four}) {
        SCOPED_TRACE(bcf);
        const std::string message = small_sample_warning(1) + "Error: " + bcf +
                                    " is corrupt: the record at 1:100 stores BAF as characters\n";
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{bcf}, {"--threads", "4", bcf}, {"--sources", "-", "-e", dir.file("est"), bcf}}) {
            run_result r = run_on(args);
            EXPECT_FALSE(r.signaled);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, message);
        }
    }
}

/* Records that are broken or extreme in ways htslib may refuse: each run must
   end cleanly either way. */
TEST_F(HostileInputs, ExtremeRecords)
{
    const std::string head = array_header({"S1", "S2", "S3"});
    const std::string info = "AC=2;AN=8;ALLELE_A=0;ALLELE_B=1";
    std::string long_allele(200000, 'C');
    struct {
        const char *what;
        std::string record;
    } cases[] = {
        {"70,000 alleles (beyond htslib's count)",
         "1\t150\t.\tA\t" + many_alts(70000) + "\t.\t.\t" + info + "\tGT:BAF\t0/1:0.5\t1/1:0.9\t0/0:0.1"},
        {"GT allele far beyond any width", "1\t150\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t0/1073741824:0.5\t1/1:0.9\t0/0:0.1"},
        {"empty sample columns", "1\t150\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t\t\t"},
        {"fewer sample columns", "1\t150\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t0/0:0.1"},
        {"more sample columns", "1\t150\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t0/0:0.1\t0/0:0.1\t0/0:0.1\t0/0:0.1"},
        {"extreme BAF values", "1\t150\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t0/0:1e39\t1/1:-inf\t0/0:nan"},
        {"BAF text", "1\t150\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t0/0:abc\t1/1:0.9\t0/0:0.1"},
        {"AN beyond int", "1\t150\t.\tA\tG\t.\t.\tAC=2;AN=99999999999;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.1\t1/1:0.9\t0/0:0.1"},
        {"position 0", "1\t0\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t0/0:0.1\t1/1:0.9\t0/0:0.1"},
        {"position beyond int", "1\t9999999999999\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t0/0:0.1\t1/1:0.9\t0/0:0.1"},
        {"undeclared contig", "chrUn\t150\t.\tA\tG\t.\t.\t" + info + "\tGT:BAF\t0/0:0.1\t1/1:0.9\t0/0:0.1"},
        {"undeclared INFO and FORMAT", "1\t150\t.\tA\tG\t.\t.\tXX=1;" + info + "\tGT:BAF:YY\t0/0:0.1:3\t1/1:0.9:3\t0/0:0.1:3"},
        {"200,000-base allele", "1\t150\t.\tA\t" + long_allele + "\t.\t.\t" + info + "\tGT:BAF\t0/0:0.1\t1/1:0.9\t0/0:0.1"},
        // Only the single-value slot of ALLELE_A is read, and htslib leaves it
        // at 0 for two values: the marker may count, with A taken as REF.
        {"ALLELE_A with two values", "1\t150\t.\tA\tG\t.\t.\tAC=2;AN=8;ALLELE_A=0,1;ALLELE_B=1\tGT:BAF\t0/0:0.01\t1/1:0.9\t0/0:0.1"},
        {"NUL byte inside", std::string("1\t150\t.\tA\tG\t.\t.\t") + info + "\tGT:BAF\t0/0:0.1\t1/1:0" + std::string(1, '\0') + ".9\t0/0:0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("in.vcf");
        write_file(path, head + c.record + "\n" + HAND_RECORDS);
        run_result plain = run_on({path});
        expect_clean_end(plain, path, allowed::either);
        // With --stats the same ending, and the same first three columns.
        run_result stats = run_on({"--stats", path});
        ASSERT_FALSE(stats.timed_out || stats.signaled) << stats.err;
        EXPECT_EQ(stats.status, plain.status);
        EXPECT_EQ(stats.err, plain.err);
        auto plain_rows = parse_table(plain.out), stats_rows = parse_table(stats.out);
        ASSERT_EQ(stats_rows.size(), plain_rows.size());
        for (size_t i = 0; i < plain_rows.size(); i++) {
            ASSERT_EQ(stats_rows[i].size(), 7u) << stats.out;
            EXPECT_EQ(std::vector<std::string>(stats_rows[i].begin(), stats_rows[i].begin() + 3), plain_rows[i]);
        }
    }
}

/* ---------------------------------------------------------------------------
   Samples and line ends
   ------------------------------------------------------------------------ */

TEST_F(HostileInputs, SampleColumns)
{
    // No sample at all: the header line alone.
    {
        std::string path = dir.file("none.vcf");
        write_file(path, array_header({}) + "1\t100\t.\tA\tG\t.\t.\tAC=2;AN=8;ALLELE_A=0;ALLELE_B=1\n");
        expect_clean_end(run_on({path}), path, allowed::succeeds, TABLE_HEADER);
    }
    // The same name twice: htslib refuses the header.
    {
        std::string path = dir.file("twice.vcf");
        write_file(path, array_header({"S1", "S2", "S1"}) + HAND_RECORDS);
        expect_clean_end(run_on({path}), path, allowed::fails);
    }
    // 100,000 samples over two markers: every one has its line. Samples
    // alternate AA and BB, and AC/AN 2/8 and 6/8 keep both markers in the
    // window, so each sample has one point from each. htslib grows its
    // sample list one entry at a time, which the sanitizer's allocator makes
    // quadratic (100,000 names take 40 s to read there): that build reads
    // 20,000.
    {
#ifdef MORVANE_SANITIZED
        const int n = 20000;
#else
        const int n = 100000;
#endif
        std::vector<std::string> names = sample_names(n);
        std::string text = array_header(names);
        for (int r = 0; r < 2; r++) {
            std::string line = "1\t" + std::to_string(100 * (r + 1)) + "\t.\tA\tG\t.\t.\tAC=" +
                               (r ? "6" : "2") + ";AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF";
            for (int i = 0; i < n; i++) line += (i % 2) ? "\t1/1:0.97" : "\t0/0:0.02";
            text += line + "\n";
        }
        std::string path = dir.file("wide.vcf.gz");
        std::string plain = dir.file("wide.vcf");
        write_file(plain, text);
        bgzip_file(plain, path);
        run_result r = run_on({path}, 120);
        expect_clean_end(r, path, allowed::succeeds);
        auto rows = parse_table(r.out);
        ASSERT_EQ(rows.size(), (size_t)n + 1);
        for (int i : {0, 1, n / 2, n - 1}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i + 1][0], names[i]);
            // Every BAF sits on its cluster's median, so every y is 0 (for
            // BB: 1 - (0.97 - (0.97 - 1)) is exactly 0 in float) and so is
            // the slope; the two x values differ, so the denominator is not 0.
            EXPECT_EQ(rows[i + 1][1], "0.0000");
            EXPECT_EQ(rows[i + 1][2], "2");  // a point from each marker
        }
    }
}

/* Windows line ends throughout. The carriage return stays in the last
   column of every line as htslib reads it; the run must still end cleanly,
   with a line for each of the samples htslib sees. */
TEST_F(HostileInputs, CarriageReturnLineFeed)
{
    std::string text = array_header({"S1", "S2", "S3"}) + HAND_RECORDS, crlf;
    for (char ch : text) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    std::string path = dir.file("crlf.vcf");
    write_file(path, crlf);
    expect_clean_end(run_on({path}), path, allowed::either);
    std::string gz = dir.file("crlf.vcf.gz");
    bgzip_file(path, gz);
    expect_clean_end(run_on({gz}), gz, allowed::either);
}

/* ---------------------------------------------------------------------------
   Paths
   ------------------------------------------------------------------------ */

/* Inputs that are not there or not files, and allele-frequency files the
   reader cannot pair: each stops with a message. */
TEST_F(HostileInputs, InputsThatCannotBeRead)
{
    std::string vcf = dir.file("in.vcf"), gz = dir.file("in.vcf.gz");
    write_file(vcf, array_header(sample_names(3)) + HAND_RECORDS);
    bgzip_file(vcf, gz);
    index_tbi(gz);
    std::string unindexed = dir.file("af.vcf.gz");
    bgzip_file(vcf, unindexed);
    std::string subdir = dir.file("folder");
    ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
    std::string empty = dir.file("empty.vcf");
    write_file(empty, "");

    struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"missing file", {dir.file("absent.vcf")}},
        {"a directory", {subdir}},
        {"an empty file", {empty}},
        {"missing --af file", {"--af", dir.file("absent.vcf.gz"), gz}},
        {"unindexed --af file", {"--af", unindexed, gz}},
        {"unindexed input with --af", {"--af", gz, unindexed}},
        {"a directory as --af", {"--af", subdir, gz}},
        {"a plain VCF as --af", {"--af", vcf, gz}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_clean_end(run_on(c.args), "", allowed::fails);
    }
}

/* An indexed allele-frequency file whose contigs the input does not have:
   no marker finds a partner, so every sample's line reads nan and 0. */
TEST_F(HostileInputs, AlleleFrequencyFileWithOtherContigs)
{
    std::string gz = dir.file("in.vcf.gz"), af = dir.file("af.vcf.gz");
    std::string vcf = dir.file("in.vcf"), afv = dir.file("af.vcf");
    write_file(vcf, array_header(sample_names(3)) + HAND_RECORDS);
    bgzip_file(vcf, gz);
    index_tbi(gz);
    write_file(afv, "##fileformat=VCFv4.2\n"
                    "##contig=<ID=7,length=1000>\n##contig=<ID=8,length=1000>\n"
                    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"x\">\n"
                    "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"x\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                    "7\t100\t.\tA\tG\t.\t.\tAC=2;AN=8\n"
                    "8\t300\t.\tG\tA\t.\t.\tAC=6;AN=8\n");
    bgzip_file(afv, af);
    index_tbi(af);
    run_result r = run_on({"--af", af, gz});
    expect_clean_end(r, gz, allowed::succeeds,
                     nan_table({"S1", "S2", "S3"}));
}

/* A file that cannot be read fails with the system's reason, after
   htslib's line. Root reads through missing read permission: the run goes
   without the capabilities that allow it. */
TEST_F(HostileInputs, UnreadableFile)
{
    std::string why;
    if (!permission_bits_apply(&why)) GTEST_SKIP() << why;
    std::string vcf = dir.file("in.vcf");
    write_file(vcf, array_header(sample_names(3)) + HAND_RECORDS);
    ASSERT_EQ(chmod(vcf.c_str(), 0), 0);
    refusal_opts o;
    o.last_line = true;
    o.run.timeout_s = 30;
    o.run.without_permission_overrides = true;
    expect_refused({vcf}, "Failed to open " + vcf + ": Permission denied\n", o);
}

/* ---------------------------------------------------------------------------
   Option values
   ------------------------------------------------------------------------ */

/* Values at the edges of what the options take: each either runs to a
   complete table or stops with a message. The region lists that name no
   region, or a region ending before its contig's start, once crashed inside
   htslib's reader (a read through a null handle, a failed assertion). */
TEST_F(HostileInputs, OptionValues)
{
    std::string vcf = dir.file("in.vcf"), gz = dir.file("in.vcf.gz");
    write_file(vcf, array_header(sample_names(3)) + HAND_RECORDS);
    bgzip_file(vcf, gz);
    index_tbi(gz);
    std::string list = dir.file("list.txt"), neg = dir.file("neg.txt"), blank = dir.file("blank.txt");
    write_file(list, "S2\n\n\nS2\r\nS9\n");
    write_file(neg, "1\t-5\n");
    write_file(blank, "\n\n");
    struct {
        std::vector<std::string> args;
        allowed end;
        std::string message;  // the last line of standard error, when it fails
    } cases[] = {
        {{"--threshold", "nan"}, allowed::fails, ""},
        {{"--threshold", "1e-45"}, allowed::either, ""},
        {{"--threshold", "0x1p-1"}, allowed::either, ""},
        {{"--threshold", ""}, allowed::fails, ""},
        {{"--adjust-BAF", "2147483648"}, allowed::fails, ""},
        {{"--adjust-BAF", "-2147483648"}, allowed::either, ""},
        {{"--adjust-BAF", "0"}, allowed::either, ""},
        {{"--tag", ""}, allowed::either, ""},
        {{"--tag", "GT"}, allowed::either, ""},
        {{"--tag", "BAF"}, allowed::either, ""},
        {{"-s", ""}, allowed::either, ""},
        {{"-s", "^"}, allowed::either, ""},
        {{"-s", ",,,"}, allowed::either, ""},
        {{"-s", "S1,S1"}, allowed::either, ""},
        {{"-S", list}, allowed::either, ""},
        {{"-r", ""}, allowed::fails, "Failed to read the regions: \n"},
        {{"-r", ","}, allowed::fails, "Failed to read the regions: ,\n"},
        {{"-r", "1:-5"}, allowed::fails, "Failed to read the regions: 1:-5\n"},
        {{"-r", "1:100-100,2:-3--2"}, allowed::fails, "Failed to read the regions: 1:100-100,2:-3--2\n"},
        {{"-R", neg}, allowed::fails, "Failed to read the regions: " + neg + "\n"},
        {{"-R", blank}, allowed::fails, ""},
        {{"-r", "1:300-100"}, allowed::either, ""},
        {{"-r", "1:0"}, allowed::either, ""},
        {{"-r", "2:-100-400"}, allowed::either, ""},
        {{"-r", "nosuchcontig"}, allowed::either, ""},
        {{"-t", ""}, allowed::either, ""},
        {{"-t", "^"}, allowed::either, ""},
        {{"-t", "1:-5"}, allowed::either, ""},
        {{"-t", "1:99999999999999999999"}, allowed::either, ""},
        {{"-T", blank}, allowed::either, ""},
        {{"-O", "z10"}, allowed::fails, ""},
        {{"--threads", "99999999999"}, allowed::fails, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " [" + c.args[1] + "]");
        std::vector<std::string> args = c.args;
        args.push_back(gz);
        run_result r = run_on(args);
        // -s and -S change which samples the table must list.
        bool subset = c.args[0] == "-s" || c.args[0] == "-S";
        expect_clean_end(r, gz, c.end, "", subset ? &c.args[1] : nullptr, c.args[0] == "-S");
        if (!c.message.empty()) {
            size_t nl = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
            EXPECT_EQ(nl == std::string::npos ? r.err : r.err.substr(nl + 1), c.message);
        }
    }
}

/* ---------------------------------------------------------------------------
   Inputs the fuzzing campaigns found
   ------------------------------------------------------------------------ */

/* Every input of fuzz/regressions/ (one per kind of crash that a campaign
   found; see fuzz/README.md) must end cleanly, run with the options of its
   NAME.args file when it has one (one word a line, "{dir}" standing for a
   scratch folder, "{gz}" for the input bgzipped and indexed there, which
   then is the input too). Two made the genotype classes read 16- and 32-bit
   GT values through misaligned pointers. The htslib-* inputs reach faults
   inside htslib 1.16 before the plugin sees their records, which the plugin
   cannot avoid: a buffer overrun in its VCF parser (a FORMAT key of NUL
   bytes, or an empty one, in a short record, read with a sample subset;
   where the write lands decides whether the run ends 255 or glibc aborts
   it), and a null pointer read by the synced reader's sorting (a record
   line without alleles in an --af file). Such a run must end as its
   NAME.ends pins ("status N" or "signal N") when there is one, else
   cleanly. The
   campaigns' empty region list is a case of OptionValues above. */
TEST_F(HostileInputs, FuzzFindings)
{
    std::string folder = source_path("fuzz/regressions");
    std::vector<std::string> inputs;
    for (const std::string &name : folder_entries(folder))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vcf") == 0) inputs.push_back(name);
    ASSERT_FALSE(inputs.empty());
    for (const std::string &name : inputs) {
        SCOPED_TRACE(name);
        std::string input = folder + "/" + name;
        const std::string stem = folder + "/" + name.substr(0, name.size() - 4);
        std::vector<std::string> args;
        if (file_exists(stem + ".args")) {
            std::istringstream in(read_file(stem + ".args"));
            std::string word;
            while (std::getline(in, word)) {
                if (word == "{gz}") {
                    const std::string gz = dir.file(name + ".gz");
                    if (!file_exists(gz)) {
                        bgzip_file(input, gz);
                        index_tbi(gz);
                    }
                    word = gz;
                }
                size_t at = word.find("{dir}");
                if (at != std::string::npos) word.replace(at, 5, dir.path());
                if (!word.empty()) args.push_back(word);
            }
        }
        if (file_exists(dir.file(name + ".gz"))) input = dir.file(name + ".gz");
        const std::string *subset = nullptr;
        for (size_t k = 0; k + 1 < args.size(); k++)
            if (args[k] == "-s") subset = &args[k + 1];
        args.push_back(input);
        // How the run ends, when NAME.ends pins it.
        std::string ends;
        if (file_exists(stem + ".ends")) {
            ends = read_file(stem + ".ends");
            while (!ends.empty() && ends.back() == '\n') ends.pop_back();
        }
        auto expect_ending = [&](const run_result &r) {
            if (ends.empty()) {
                expect_clean_end(r, input, allowed::either, "", subset);
                return;
            }
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.signaled ? "signal " + std::to_string(r.signal) : "status " + std::to_string(r.status),
                      ends)
                << r.err;
            if (ends == "status 255") expect_clean_end(r, input, allowed::fails);
        };
#ifdef MORVANE_SANITIZED
        // htslib 1.16 writes through a stale stack pointer while it parses
        // the record of htslib-nul-format-subset (see fuzz/README.md), before
        // the plugin sees it. Whether the sanitizer sees that write depends
        // only on where the stale pointer lands in the caller's frames,
        // which any change to the plugin's frame layout moves. A report of
        // it must come from inside htslib: its faulting frame is htslib's.
        // The other htslib-* faults are always reported: a heap write, a
        // null pointer read in htslib (under the sanitizer's own string
        // functions).
        if (name.compare(0, 7, "htslib-") == 0) {
            run_opts o;
            o.timeout_s = 30;
            const char *asan = getenv("ASAN_OPTIONS");
            const std::string log = dir.file("htslib-fault");
            o.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":log_path=" + log);
            run_result r = run_plugin(args, o);
            if (r.status == 86) {
                std::string report;
                for (const std::string &entry : folder_entries(dir.path()))
                    if (entry.compare(0, 12, "htslib-fault") == 0) {
                        report += read_file(dir.file(entry));
                        remove(dir.file(entry).c_str());
                    }
                if (report.find("AddressSanitizer: SEGV") != std::string::npos) {
                    // The first frame outside the sanitizer's runtime.
                    std::istringstream lines(report);
                    std::string frame;
                    for (std::string line; std::getline(lines, line);) {
                        if (line.compare(0, 5, "    #") != 0) continue;
                        if (line.find("libsanitizer") != std::string::npos ||
                            line.find("interceptor_") != std::string::npos ||
                            line.find("libasan.so") != std::string::npos)
                            continue;
                        frame = line;
                        break;
                    }
                    EXPECT_NE(frame.find("libhts.so"), std::string::npos) << report;
                    continue;
                }
                size_t at = report.find("    #1 ");
                ASSERT_NE(at, std::string::npos) << report;
                std::string frame = report.substr(at, report.find('\n', at) - at);
                EXPECT_NE(frame.find("libhts.so"), std::string::npos) << report;
                EXPECT_NE(report.find("    #0 ") , std::string::npos);
                EXPECT_NE(report.substr(0, at).find("interceptor_"), std::string::npos) << report;
                continue;
            }
            expect_ending(r);
            continue;
        }
#endif
        expect_ending(run_on(args));
    }
}

/* The sums files of fuzz/regressions/ (NAME.sums, sums or source sums, each
   with its closing line matching: what the harness hands --merge), one per
   kind of fault a campaign of the merge found (NUL bytes where the reader
   reads a line, a count that overflowed in the scores, a sample count that
   allocated gigabytes): each is damage, refused in one line with status
   255. */
TEST_F(HostileInputs, FuzzFindingsOfMerge)
{
    const std::string folder = source_path("fuzz/regressions");
    int n = 0;
    for (const std::string &name : folder_entries(folder)) {
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".sums") != 0) continue;
        SCOPED_TRACE(name);
        n++;
        const std::string input = folder + "/" + name;
        run_result r = run_on({"--merge", input});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        const std::string head = "Error: " + input + " is cut short or damaged (";
        EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    EXPECT_GT(n, 0);
}

} // namespace
