// The command line: every option's value rules and messages, the usage text,
// and each setting's effect on a real run through plugin-host.
//
// Settings are observed in two ways. Rows that end in a setting call
// morvane::parse_args directly on a made-up argument vector in this process.
// Rows that end in a message run plugin-host, since error() ends the process.
#include "plugins/options.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <getopt.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <htslib/synced_bcf_reader.h>
#include <htslib/vcf.h>

using namespace testutil;

namespace {

const std::string USAGE = expected_usage_text();

// ---------------------------------------------------------------------------
// Settings, read by parse_args in this process

// parse_args and check_settings, as a run calls them, over a made-up
// argument vector. getopt_long keeps its scanner
// state in globals (optind and a hidden position inside a word); setting
// optind to 0 makes glibc start afresh, as the host's first call would.
struct parsed {
    std::vector<std::string> words;
    std::vector<char *> argv;
    morvane::settings_t s;

    explicit parsed(const std::vector<std::string> &args)
    {
        words.push_back("Morvane");
        words.insert(words.end(), args.begin(), args.end());
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        morvane::settings_init(&s);
        optind = 0;
        morvane::parse_args((int)words.size(), argv.data(), &s);
        morvane::check_settings(&s);
    }
    // The argument vector's own copy of a word: text settings point there.
    const char *word(const std::string &w) const
    {
        for (const std::string &x : words)
            if (x == w) return x.c_str();
        return nullptr;
    }
};

// A negative thread count reads as a number and is refused with the
// settings, before any file is opened.
TEST(OptionSettingsDeathTest, NegativeThreadsRefusedByTheCheck)
{
    EXPECT_EXIT(parsed({"--threads", "-1", "in.vcf"}), ::testing::ExitedWithCode(255),
                ::testing::Eq(std::string("Failed to create threads\n")));
}

struct setting_case {
    std::vector<std::string> args;  // the input name in.vcf is added at the end
    std::function<void(const parsed &)> check;
};

TEST(OptionSettings, ValuesTable)
{
    using P = const parsed &;
    const setting_case cases[] = {
        {{"--threshold", "0.5"}, [](P p) { EXPECT_EQ(p.s.af_threshold, 0.5f); }},
        {{"--threshold=0.25"}, [](P p) { EXPECT_EQ(p.s.af_threshold, 0.25f); }},
        // A unique prefix is the option itself.
        {{"--thresh", "0.2"}, [](P p) { EXPECT_EQ(p.s.af_threshold, 0.2f); }},
        {{"--threshold", "0.3", "--threshold", "0.4"},
         [](P p) { EXPECT_EQ(p.s.af_threshold, 0.4f); }},
        // Base 0: hexadecimal, octal; an empty value reads as 0.
        {{"--adjust-BAF", "0x10"}, [](P p) { EXPECT_EQ(p.s.adj_baf, 16); }},
        {{"--adjust-BAF", "010"}, [](P p) { EXPECT_EQ(p.s.adj_baf, 8); }},
        {{"--adjust-BAF="}, [](P p) { EXPECT_EQ(p.s.adj_baf, 0); }},
        {{"--adjust-BAF", "-1"}, [](P p) { EXPECT_EQ(p.s.adj_baf, -1); }},
        {{"--adjust-BAF", " +7"}, [](P p) { EXPECT_EQ(p.s.adj_baf, 7); }},
        // --truncate-BAF turns adjustment off wherever it stands.
        {{"--adjust-BAF", "3", "--truncate-BAF"},
         [](P p) {
             EXPECT_EQ(p.s.adj_baf, -1);
             EXPECT_EQ(p.s.truncate_baf, 1);
         }},
        {{"--truncate-BAF", "--adjust-BAF", "3"},
         [](P p) {
             EXPECT_EQ(p.s.adj_baf, -1);
             EXPECT_EQ(p.s.truncate_baf, 1);
         }},
        {{"--use-MAF"}, [](P p) { EXPECT_EQ(p.s.use_maf, 1); }},
        {{"--threads", "0x2"}, [](P p) { EXPECT_EQ(p.s.n_threads, 2); }},
        {{"--regions-overlap", "2"}, [](P p) { EXPECT_EQ(p.s.regions_overlap, 2); }},
        {{"--regions-overlap", "0"}, [](P p) { EXPECT_EQ(p.s.regions_overlap, 0); }},
        {{"--targets-overlap", "1"}, [](P p) { EXPECT_EQ(p.s.targets_overlap, 1); }},
        {{"--targets-overlap=2"}, [](P p) { EXPECT_EQ(p.s.targets_overlap, 2); }},
        {{"--write-index"}, [](P p) { EXPECT_EQ(p.s.write_index, 128); }},
        {{"--write-index=tbi"}, [](P p) { EXPECT_EQ(p.s.write_index, 130); }},
        {{"--write-index=csi"}, [](P p) { EXPECT_EQ(p.s.write_index, 128); }},
        {{"--write-index==tbi"}, [](P p) { EXPECT_EQ(p.s.write_index, 130); }},
        {{"--force-samples"}, [](P p) { EXPECT_EQ(p.s.force_samples, 1); }},
        // Text options point into the argument vector, unchanged.
        {{"-a", "af.bcf", "--tag", "AF", "-e", "est.txt", "-o", "out.bcf"},
         [](P p) {
             EXPECT_EQ(p.s.af_fname, p.word("af.bcf"));
             EXPECT_EQ(p.s.af_tag, p.word("AF"));
             EXPECT_EQ(p.s.estimate_fname, p.word("est.txt"));
             EXPECT_EQ(p.s.output_fname, p.word("out.bcf"));
         }},
        {{"--af=x.vcf.gz"}, [](P p) { EXPECT_STREQ(p.s.af_fname, "x.vcf.gz"); }},
        {{"-r", "1:1-5", "-t", "^2", "-s", "^A,B"},
         [](P p) {
             EXPECT_EQ(p.s.regions_list, p.word("1:1-5"));
             EXPECT_EQ(p.s.regions_is_file, 0);
             EXPECT_EQ(p.s.targets_list, p.word("^2"));
             EXPECT_EQ(p.s.targets_is_file, 0);
             EXPECT_EQ(p.s.sample_names, p.word("^A,B"));
             EXPECT_EQ(p.s.sample_is_file, 0);
         }},
        // A file option then a list option: the list is taken as a file name.
        {{"-R", "regs.txt", "-r", "1:1-5"},
         [](P p) {
             EXPECT_EQ(p.s.regions_list, p.word("1:1-5"));
             EXPECT_EQ(p.s.regions_is_file, 1);
         }},
        {{"-T", "tgts.txt", "-t", "1:1-5"},
         [](P p) {
             EXPECT_EQ(p.s.targets_list, p.word("1:1-5"));
             EXPECT_EQ(p.s.targets_is_file, 1);
         }},
        {{"-S", "smpls.txt", "-s", "A"},
         [](P p) {
             EXPECT_EQ(p.s.sample_names, p.word("A"));
             EXPECT_EQ(p.s.sample_is_file, 1);
         }},
        // Options may follow the file name; "--" ends the options.
        {{"in2.vcf", "--threshold", "0.3", "--"},
         [](P p) {
             EXPECT_EQ(p.s.input_fname, p.word("in2.vcf"));
             EXPECT_EQ(p.s.af_threshold, 0.3f);
         }},
    };
    for (const setting_case &c : cases) {
        std::vector<std::string> args = c.args;
        if (args.empty() || args[0] != "in2.vcf") args.push_back("in.vcf");
        std::string shown;
        for (const std::string &a : args) shown += " " + a;
        SCOPED_TRACE(shown);
        parsed p(args);
        c.check(p);
    }
    // After "--" a word that looks like an option is the file name.
    parsed p({"--", "--threshold"});
    EXPECT_EQ(p.s.input_fname, p.word("--threshold"));
    EXPECT_EQ(p.s.af_threshold, 0.1f);
}

TEST(OptionSettings, OutputTypeGrammar)
{
    struct {
        std::vector<std::string> values;  // each given as -O VALUE, in order
        int output_type, clevel;
    } cases[] = {
        {{"v"}, 2, -1},       {{"z"}, 3, -1},       {{"u"}, 4, -1},  {{"b"}, 5, -1},
        {{"z9"}, 3, 9},       {{"b0"}, 5, 0},       {{"u5"}, 4, 5},  {{"v3"}, 2, 3},
        {{"5"}, 2, 5},        {{"0"}, 2, 0},        {{"05"}, 2, 5},  {{"+5"}, 2, 5},
        {{"z", "5"}, 3, 5},   {{"5", "b"}, 5, 5},   {{"z9", "v"}, 2, 9},
        {{"b", "u1", "7"}, 4, 7},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string &v : c.values) {
            args.push_back("-O");
            args.push_back(v);
            shown += " -O " + v;
        }
        args.push_back("in.vcf");
        SCOPED_TRACE(shown);
        parsed p(args);
        EXPECT_EQ(p.s.output_type, c.output_type);
        EXPECT_EQ(p.s.clevel, c.clevel);
    }
    parsed attached({"-Oz3", "in.vcf"});
    EXPECT_EQ(attached.s.output_type, 3);
    EXPECT_EQ(attached.s.clevel, 3);
    parsed long_form({"--output-type=b", "in.vcf"});
    EXPECT_EQ(long_form.s.output_type, 5);
}

// ---------------------------------------------------------------------------
// Messages, through the host

struct message_case {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error
};

void expect_each_refused(const std::vector<message_case> &cases)
{
    for (const message_case &c : cases) expect_refused(c.args, c.err);
}

// Nothing is opened before all options pass, so the input need not exist.
TEST(OptionMessages, ValueRules)
{
    const std::string range = "--threshold must input a value between 0 and 1\n";
    expect_each_refused({
        {{"--threshold", "0", "in.vcf"}, range},
        {{"--threshold", "1", "in.vcf"}, range},
        {{"--threshold", "nan", "in.vcf"}, range},
        {{"--threshold=", "in.vcf"}, range},
        {{"--threshold", "-0.5", "in.vcf"}, range},
        {{"--threshold", "0.99999999", "in.vcf"}, range},  // rounds to 1 in single precision
        {{"--thresh", "1", "in.vcf"}, range},
        {{"--threshold", "0.2x", "in.vcf"}, "Could not parse: --threshold 0.2x\n"},
        {{"--threshold", "0.5 ", "in.vcf"}, "Could not parse: --threshold 0.5 \n"},
        {{"--adjust-BAF", "2.5", "in.vcf"}, "Could not parse: --adjust-BAF 2.5\n"},
        {{"--adjust-BAF", "five", "in.vcf"}, "Could not parse: --adjust-BAF five\n"},
        {{"--threads", "two", "in.vcf"}, "Could not parse argument: --threads two\n"},
        {{"--threads", "2.0", "in.vcf"}, "Could not parse argument: --threads 2.0\n"},
        {{"--regions-overlap", "record", "in.vcf"}, "Could not parse: --regions-overlap record\n"},
        {{"--regions-overlap", "01", "in.vcf"}, "Could not parse: --regions-overlap 01\n"},
        {{"--regions-overlap", "1 ", "in.vcf"}, "Could not parse: --regions-overlap 1 \n"},
        {{"--regions-overlap=", "in.vcf"}, "Could not parse: --regions-overlap \n"},
        {{"--targets-overlap", "variant", "in.vcf"}, "Could not parse: --targets-overlap variant\n"},
        {{"--targets-overlap", "3", "in.vcf"}, "Could not parse: --targets-overlap 3\n"},
        {{"--write-index=TBI", "in.vcf"}, "Unsupported index format 'TBI'\n"},
        {{"--write-index=", "in.vcf"}, "Unsupported index format ''\n"},
        {{"--write-index=bai", "in.vcf"}, "Unsupported index format 'bai'\n"},
        // The first bad option decides.
        {{"--threads", "two", "--threshold", "0", "in.vcf"},
         "Could not parse argument: --threads two\n"},
    });
}

TEST(OptionMessages, OutputTypeGrammar)
{
    auto type_msg = [](const std::string &v) { return "The output type \"" + v + "\" not recognised\n"; };
    auto level_msg = [](const std::string &v) {
        return "Could not parse argument: --compression-level " + v + "\n";
    };
    expect_each_refused({
        {{"-O", "z10", "in.vcf"}, level_msg("10")},
        {{"-O", "zz", "in.vcf"}, level_msg("z")},
        {{"-O", "v-1", "in.vcf"}, level_msg("-1")},
        {{"-O", "b5x", "in.vcf"}, level_msg("5x")},
        {{"-O", "V", "in.vcf"}, type_msg("V")},
        {{"-O", "Z", "in.vcf"}, type_msg("Z")},
        {{"-O", "x", "in.vcf"}, type_msg("x")},
        {{"-O", "10", "in.vcf"}, type_msg("10")},
        {{"-O", "-1", "in.vcf"}, type_msg("-1")},
        {{"-O", "5x", "in.vcf"}, type_msg("5x")},
        // An empty value names neither a format nor a level.
        {{"-O", "", "in.vcf"}, type_msg("")},
        {{"-O", "z", "-O", "Z", "in.vcf"}, type_msg("Z")},
    });
}

TEST(OptionMessages, UsageText)
{
    expect_each_refused({
        {{"-h"}, USAGE},
        {{"-h", "in.vcf"}, USAGE},
        {{"-?", "in.vcf"}, USAGE},
        // A value behind a help request is never looked at.
        {{"-h", "--threshold", "0", "in.vcf"}, USAGE},
        // tbi is not attached, so it is a second file name.
        {{"--write-index", "tbi", "in.vcf"}, USAGE},
        {{"a.vcf", "b.vcf"}, USAGE},
    });
}

// getopt_long's own complaint comes first, in the system library's words,
// then the usage text.
TEST(OptionMessages, GetoptComplaintThenUsage)
{
    struct {
        std::vector<std::string> args;
        std::string named;  // what the complaint must mention
    } cases[] = {
        {{"in.vcf", "--adjust-BAF"}, "adjust-BAF"},
        {{"in.vcf", "--threshold"}, "threshold"},
        {{"in.vcf", "-a"}, "'a'"},
        {{"--reg", "1", "in.vcf"}, "--reg"},
        {{"-W", "in.vcf"}, "'W'"},
        {{"--help", "in.vcf"}, "--help"},
        {{"--write-index-now", "in.vcf"}, "--write-index-now"},
        {{"--use-MAF=1", "in.vcf"}, "use-MAF"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        run_result r = run_plugin(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        size_t nl = r.err.find('\n');
        ASSERT_NE(nl, std::string::npos) << r.err;
        std::string complaint = r.err.substr(0, nl);
        EXPECT_NE(complaint.find(c.named), std::string::npos) << complaint;
        EXPECT_EQ(r.err.substr(nl + 1), USAGE);
    }
    // The ambiguous prefix is reported as such, naming its candidates.
    run_result r = run_plugin({"--reg", "1", "in.vcf"});
    std::string complaint = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(complaint.find("--regions-file"), std::string::npos) << complaint;
    EXPECT_NE(complaint.find("--regions-overlap"), std::string::npos) << complaint;
}

// ---------------------------------------------------------------------------
// Effects of the settings on a run

// One VCF data line.
std::string rec(const std::string &chrom, int pos, const std::string &ref, const std::string &alt,
                const std::string &info, const std::vector<std::string> &calls = {})
{
    std::string l = chrom + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info;
    if (!calls.empty()) l += "\tGT:BAF";
    for (const std::string &c : calls) l += "\t" + c;
    return l + "\n";
}

// Writes name.vcf, bgzips it to name.vcf.gz and indexes that with TBI.
std::string indexed_vcf(const temp_dir &dir, const std::string &name, const std::string &text)
{
    std::string plain = dir.file(name + ".vcf"), gz = dir.file(name + ".vcf.gz");
    write_file(plain, text);
    bgzip_file(plain, gz);
    index_tbi(gz);
    return gz;
}

// Standard error is the message, after only htslib's own log lines
// ("[E::...]"), whose wording is htslib's.
void expect_message_after_htslib_log(const std::string &err, const std::string &msg)
{
    ASSERT_GE(err.size(), msg.size()) << err;
    EXPECT_EQ(err.substr(err.size() - msg.size()), msg) << err;
    std::string before = err.substr(0, err.size() - msg.size());
    size_t at = 0;
    while (at < before.size()) {
        EXPECT_EQ(before.compare(at, 4, "[E::"), 0) << err;
        size_t nl = before.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
}

void expect_run(const std::vector<std::string> &args, const std::string &out,
                const std::string &err)
{
    std::string shown;
    for (const std::string &a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    run_result r = run_plugin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}

// Frequency sources. Two samples: S1 is 0/0 (AA, x = af, y = BAF) and S2 1/1
// (BB, x = 1 - af, y = 1 - BAF) at three markers, with y = 1/16, 1/8, 1/4 for
// both. All numbers are dyadic, so the sums are exact.
struct freq_fixture {
    temp_dir dir;
    std::string input, af_file;
    freq_fixture()
    {
        const std::string extra =
            "##INFO=<ID=AF2,Number=A,Type=Float,Description=\"Input only\">\n";
        input = indexed_vcf(
            dir, "in",
            array_header({"S1", "S2"}, extra) +
                rec("1", 100, "A", "C", "AC=1;AN=4;AF=0.125;ALLELE_A=0;ALLELE_B=1",
                    {"0/0:0.0625", "1/1:0.9375"}) +
                rec("1", 200, "G", "T", "AC=2;AN=4;AF=0.875;ALLELE_A=0;ALLELE_B=1",
                    {"0/0:0.125", "1/1:0.875"}) +
                rec("1", 300, "A", "C", "AC=1;AN=8;ALLELE_A=0;ALLELE_B=1",
                    {"0/0:0.25", "1/1:0.75"}));
        // Sites only. 1:300 has other alleles than the input's, 1:400 is
        // missing from the input: neither pairs with an input record.
        af_file = indexed_vcf(dir, "af",
                              array_header({}) + rec("1", 100, "A", "C", "AC=3;AN=8;AF=0.25") +
                                  rec("1", 200, "G", "T", "AC=7;AN=8;AF=0.5") +
                                  rec("1", 300, "A", "G", "AC=1;AN=2;AF=0.5") +
                                  rec("1", 400, "A", "C", "AC=1;AN=2;AF=0.5"));
    }
};

TEST(OptionEffects, AlleleFrequencySources)
{
    freq_fixture f;
    // Input AC/AN: af = 1/4, 1/2, 1/8. S1: x = (.25, .5, .125),
    // y = (.0625, .125, .25): n = 3, Sx = .875, Sxx = .328125, Sy = .4375,
    // Sxy = .109375; denom = 3*.328125 - .875^2 = .21875,
    // num = 3*.109375 - .875*.4375 = -.0546875, slope -0.25. S2 has
    // x = 1 - af, the mirror image: slope +0.25.
    expect_run({f.input}, estimates_table({"S1\t-0.2500\t3", "S2\t0.2500\t3"}), small_sample_warning(2));

    // The file's AC/AN: af = 3/8, 7/8 at 1:100 and 1:200; 1:300 has no
    // partner with the same alleles and is not used. Two points give
    // slope = dy/dx: S1 (.125 - .0625)/(.875 - .375) = 0.125;
    // S2 x = (.625, .125): .0625/-.5 = -0.125.
    expect_run({"--af", f.af_file, f.input}, estimates_table({"S1\t0.1250\t2", "S2\t-0.1250\t2"}), "");
    expect_run({"-a", f.af_file, f.input}, estimates_table({"S1\t0.1250\t2", "S2\t-0.1250\t2"}), "");
    // The same file as BCF with a CSI index.
    std::string af_bcf = f.dir.file("af.bcf");
    convert_vcf(f.af_file, af_bcf, "wb");
    index_csi(af_bcf);
    expect_run({"--af", af_bcf, f.input}, estimates_table({"S1\t0.1250\t2", "S2\t-0.1250\t2"}), "");

    // The input's AF tag: .125, .875; 1:300 has no AF and is not used.
    // S1 .0625/.75 = 0.08333; S2 x = (.875, .125): -0.08333.
    expect_run({"--tag", "AF", f.input}, estimates_table({"S1\t0.0833\t2", "S2\t-0.0833\t2"}), "");

    // The file's AF tag: .25, .5. S1 .0625/.25 = 0.25; S2 x = (.75, .5): -0.25.
    expect_run({"--af", f.af_file, "--tag", "AF", f.input},
               estimates_table({"S1\t0.2500\t2", "S2\t-0.2500\t2"}), "");

    // With --af the tag is looked up in the file's header only.
    expect_refused({"--af", f.af_file, "--tag", "AF2", f.input},
                   "Format AF2 was not found in the allele frequency header\n");
    // Without it, in the input's: AF2 is declared there, though no record has it.
    expect_run({"--tag", "AF2", f.input}, estimates_table({"S1\tnan\t0", "S2\tnan\t0"}), "");
}

TEST(OptionEffects, UnindexedAlleleFrequencyFile)
{
    freq_fixture f;
    std::string unindexed = f.dir.file("af2.vcf.gz");
    bgzip_file(f.dir.file("af.vcf"), unindexed);
    std::string plain = f.dir.file("af.vcf");
    struct {
        std::string path;
        int errnum;
    } cases[] = {{unindexed, idx_load_failed}, {plain, not_bgzf}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        run_result r = run_plugin({"--af", c.path, f.input});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        expect_message_after_htslib_log(
            r.err, "Failed to open " + c.path + ": " + bcf_sr_strerror(c.errnum) + "\n");
    }
}

// Marker use. Each sample is 0/0 at one marker only and 0/1 elsewhere (S1
// at 1:100, S2 1:200, S3 1:300, S4 2:100, S5 at the 10-base deletion that
// covers 1:395-404), so the Nhom column says which markers were used; one
// point each gives nan (x*x is exact, so n*Sxx - Sx^2 is 0).
struct marker_fixture {
    temp_dir dir;
    std::string input;
    marker_fixture()
    {
        struct {
            const char *chrom;
            int pos;
            const char *ref, *alt, *ac_an;
            int sample;  // the one sample called 0/0 here
        } markers[] = {
            {"1", 100, "A", "C", "AC=1;AN=4", 0},           // af .25
            {"1", 200, "A", "C", "AC=2;AN=4", 1},           // .5
            {"1", 300, "A", "C", "AC=3;AN=8", 2},           // .375
            {"1", 395, "ACGTACGTAC", "A", "AC=1;AN=4", 4},  // .25
            {"2", 100, "A", "C", "AC=1;AN=8", 3},           // .125
        };
        std::string text = array_header(sample_names(5));
        for (const auto &m : markers) {
            std::vector<std::string> calls;
            for (int s = 0; s < 5; s++) calls.push_back(s == m.sample ? "0/0:0.0625" : "0/1:0.5");
            text += rec(m.chrom, m.pos, m.ref, m.alt,
                        std::string(m.ac_an) + ";ALLELE_A=0;ALLELE_B=1", calls);
        }
        input = indexed_vcf(dir, "in", text);
        write_file(dir.file("regs.txt"), "1\t150\t250\n2\t50\t150\n");
    }
    // The expected table from the markers used, S1..S5.
    static std::string used(const std::string &flags)
    {
        std::vector<std::string> rows;
        for (int s = 0; s < 5; s++)
            rows.push_back("S" + std::to_string(s + 1) + "\tnan\t" + flags[s]);
        return estimates_table(rows);
    }
};

TEST(OptionEffects, RegionsTargetsAndThreshold)
{
    marker_fixture f;
    const std::string warn = small_sample_warning(5);
    const std::string regs = f.dir.file("regs.txt");
    struct {
        std::vector<std::string> args;
        std::string used;  // Nhom of S1..S5 = marker 1..5 used
    } cases[] = {
        {{}, "11111"},
        {{"-r", "1:150-350"}, "01100"},
        {{"-r", "2"}, "00010"},
        {{"-r", "1:150-250,2:1-1000"}, "01010"},
        {{"-R", regs}, "01010"},
        {{"-t", "1:150-350"}, "01100"},
        {{"-t", "^1:150-350"}, "10011"},
        {{"-T", regs}, "01010"},
        {{"-T", "^" + regs}, "10101"},
        // The deletion overlaps 1:400-410 but starts before it.
        {{"-r", "1:400-410"}, "00001"},
        {{"-r", "1:400-410", "--regions-overlap", "0"}, "00000"},
        {{"-r", "1:400-410", "--regions-overlap", "2"}, "00001"},
        {{"-t", "1:400-410"}, "00000"},
        {{"-t", "1:400-410", "--targets-overlap", "1"}, "00001"},
        // A list option after a file option is read as a file name.
        {{"-R", "no-such-file", "-r", regs}, "01010"},
        {{"-T", "no-such-file", "-t", regs}, "01010"},
        // af .25 and .125 fall below 0.3.
        {{"--threshold", "0.3"}, "01100"},
        {{"--threshold", "0.125"}, "11111"},
        {{"--threshold", "0.126"}, "11101"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(f.input);
        expect_run(args, marker_fixture::used(c.used), warn);
    }
}

// plugin-host +Morvane with `text` on standard input through a pipe,
// which can be read only once, and ARGS (where /dev/stdin names it).
run_result run_with_piped_list(const std::string &text, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"/bin/sh", "-c", "printf '%s' \"$0\" | \"$@\"", text, MORVANE_HOST,
                                  "+Morvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_opts o;
    o.env.push_back(std::string("BCFTOOLS_PLUGINS=") + MORVANE_PLUGIN_DIR);
    return run_command(argv, o);
}

// Region and target lists from a pipe give the tables of the same lists
// from a file (the regions were once read a second time, from a pipe that
// was empty by then), on bgzipped VCF and on BCF; the lists the reader
// cannot use are still refused from a pipe. A region past the coordinate
// limit of htslib's indexes (2^44 - 1, 0-based) once ended the process
// with htslib's status 1; an end that only runs past the contig works.
TEST(OptionEffects, RegionListsFromAPipeAndRegionsOutOfReach)
{
    marker_fixture f;
    const std::string warn = small_sample_warning(5);
    std::string bcf = f.dir.file("in.bcf");
    convert_vcf(f.input, bcf, "wb");
    index_csi(bcf);
    const std::string two = "1\t150\t250\n2\t50\t150\n";  // the markers at 1:200 and 2:100
    for (const std::string &input : {f.input, bcf}) {
        SCOPED_TRACE(input);
        struct {
            std::vector<std::string> args;
            std::string list, used;
        } piped[] = {
            {{"-R", "/dev/stdin"}, two, "01010"},
            {{"-T", "/dev/stdin"}, two, "01010"},
            {{"-T", "^/dev/stdin"}, two, "10101"},
            // 1:395 is the deletion, used by S5.
            {{"-R", "/dev/stdin"}, "1\t150\t250\n1\t350\t450\n", "01001"},
        };
        for (const auto &c : piped) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1] + " [" + c.list + "]");
            std::vector<std::string> args = c.args;
            args.push_back(input);
            run_result r = run_with_piped_list(c.list, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, marker_fixture::used(c.used));
            EXPECT_EQ(r.err, warn);
        }
        for (const std::string list : {"1\t-5\n", "1\t17592186044416\n"}) {
            SCOPED_TRACE("piped [" + list + "]");
            run_result r = run_with_piped_list(list, {"-R", "/dev/stdin", input});
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Failed to read the regions: /dev/stdin\n");
        }
        const std::string far_list = f.dir.file("far.txt");
        write_file(far_list, "1\t150\t250\n1\t17592186044416\t17592186044416\n");
        struct {
            std::vector<std::string> args;
            std::string shown;
        } refused[] = {
            {{"-r", "1:17592186044416"}, "1:17592186044416"},
            {{"-r", "1:100-17592186044416"}, "1:100-17592186044416"},
            {{"-r", "2:100,1:17592186044416"}, "2:100,1:17592186044416"},
            {{"-R", far_list}, far_list},
        };
        for (const auto &c : refused) {
            SCOPED_TRACE(c.shown);
            std::vector<std::string> args = c.args;
            args.push_back(input);
            expect_refused(args, "Failed to read the regions: " + c.shown + "\n");
        }
        // The last position within the limit: nothing there, but no failure.
        expect_run({"-r", "1:17592186044415", input}, marker_fixture::used("00000"), warn);
        // Contig 1 from 100 on holds the markers of S1, S2, S3 and S5.
        expect_run({"-r", "1:100-999999999", input}, marker_fixture::used("11101"), warn);
        expect_run({"-r", "1:100-", input}, marker_fixture::used("11101"), warn);
    }
}

// INFO fields of the wrong type stop the run at start-up: an Integer read
// as a frequency gave every marker the float of the integer's bits, and
// ALLELE_A or ALLELE_B of another type than Integer wrong estimates or none.
TEST(OptionEffects, FieldTypesAreCheckedAtStartUp)
{
    freq_fixture f;
    const std::string extra = "##INFO=<ID=NAME,Number=1,Type=String,Description=\"x\">\n"
                              "##INFO=<ID=SEEN,Number=0,Type=Flag,Description=\"x\">\n";
    const std::string records =
        rec("1", 100, "A", "C", "AC=1;AN=4;AF=0.125;ALLELE_A=0;ALLELE_B=1", {"0/0:0.0625", "1/1:0.9375"}) +
        rec("1", 200, "G", "T", "AC=2;AN=4;AF=0.875;ALLELE_A=0;ALLELE_B=1", {"0/0:0.125", "1/1:0.875"});
    auto with = [&](const std::string &name, const std::string &from, const std::string &to) {
        std::string text = array_header({"S1", "S2"}, extra) + records;
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return indexed_vcf(f.dir, name, text);
    };
    const std::string plain = with("plain", "", "");
    const std::string af_one = with("af1", "<ID=AF,Number=A,", "<ID=AF,Number=1,");
    const std::string a_float = with("afloat", "<ID=ALLELE_A,Number=1,Type=Integer", "<ID=ALLELE_A,Number=1,Type=Float");
    const std::string b_string = with("bstring", "<ID=ALLELE_B,Number=1,Type=Integer", "<ID=ALLELE_B,Number=1,Type=String");
    const std::string b_flag = with("bflag", "##INFO=<ID=ALLELE_B,Number=1,Type=Integer", "##INFO=<ID=ALLELE_B,Number=0,Type=Flag");
    const std::string a_format = with("aformat", "##INFO=<ID=ALLELE_A,Number=1,Type=Integer", "##FORMAT=<ID=ALLELE_A,Number=1,Type=Integer");
    const std::string tag_type = "Error: INFO/%s is declared as %s, but an allele frequency must be Float\n";
    auto message = [](std::string fmt, const std::string &a, const std::string &b) {
        fmt.replace(fmt.find("%s"), 2, a);
        fmt.replace(fmt.find("%s"), 2, b);
        return fmt;
    };
    expect_each_refused({
        {{"--tag", "AC", plain}, message(tag_type, "AC", "Integer")},
        {{"--tag", "NAME", plain}, message(tag_type, "NAME", "String")},
        {{"--tag", "SEEN", plain}, message(tag_type, "SEEN", "Flag")},
        {{"--tag", "AN", "--af", f.af_file, f.input}, message(tag_type, "AN", "Integer")},
        {{"--tag", "GT", plain}, "Error: GT is not declared as an INFO field in the allele frequency header\n"},
        {{a_float}, "Error: INFO/ALLELE_A is declared as Float, but an allele index must be Integer\n"},
        {{b_string}, "Error: INFO/ALLELE_B is declared as String, but an allele index must be Integer\n"},
        {{b_flag}, "Error: INFO/ALLELE_B is declared as Flag, but an allele index must be Integer\n"},
        {{a_format}, "Error: ALLELE_A is not declared as an INFO field in the input header\n"},
    });
    // A Float tag of one value per record or one per ALT allele: af .125 and
    // .875, S1 .0625/.75 = 0.0833 (as in AlleleFrequencySources).
    const std::string table = estimates_table({"S1\t0.0833\t2", "S2\t-0.0833\t2"});
    expect_run({"--tag", "AF", plain}, table, "");
    expect_run({"--tag", "AF", af_one}, table, "");
}

TEST(OptionEffects, ListAfterFileOptionIsOpenedAsFile)
{
    marker_fixture f;
    struct {
        std::vector<std::string> args;
        std::string msg;
    } cases[] = {
        {{"-R", f.dir.file("regs.txt"), "-r", "1:150-350"}, "Failed to read the regions: 1:150-350\n"},
        {{"-T", f.dir.file("regs.txt"), "-t", "1:150-350"}, "Failed to read the targets: 1:150-350\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(f.input);
        run_result r = run_plugin(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        expect_message_after_htslib_log(r.err, c.msg);
    }
}

// Samples. Si is homozygous at the first i of four markers (af 1/4, 3/8,
// 1/2, 5/8, from INFO so that subsetting changes nothing else), so Nhom = i
// tells the samples apart; BAF 1/16 throughout gives slope 0 from two points
// on.
struct sample_fixture {
    temp_dir dir;
    std::string input;
    sample_fixture()
    {
        const char *ac_an[] = {"AC=2;AN=8", "AC=3;AN=8", "AC=4;AN=8", "AC=5;AN=8"};
        std::string text = array_header(sample_names(4));
        for (int m = 0; m < 4; m++) {
            std::vector<std::string> calls;
            for (int s = 0; s < 4; s++) calls.push_back(m <= s ? "0/0:0.0625" : "0/1:0.5");
            text += rec("1", 100 * (m + 1), "A", "C", std::string(ac_an[m]) + ";ALLELE_A=0;ALLELE_B=1",
                        calls);
        }
        input = indexed_vcf(dir, "in", text);
        write_file(dir.file("keep.txt"), "S4\nS2\n");
        write_file(dir.file("keep-missing.txt"), "S4\nSX\nS2\n");
        write_file(dir.file("drop-missing.txt"), "S3\n\nSY\nS1\n");
        write_file(dir.file("two-columns.txt"), "S2\tmale\nS4\n");
    }
};

std::string sample_row(int i)
{
    // One point: x = 1/4, x*x exact, denom 0: nan. More: all y equal, slope 0.
    return "S" + std::to_string(i) + (i == 1 ? "\tnan\t" : "\t0.0000\t") + std::to_string(i);
}

TEST(OptionEffects, SampleSubsets)
{
    sample_fixture f;
    const std::string keep = f.dir.file("keep.txt");
    struct {
        std::vector<std::string> args;
        std::vector<int> kept;  // in the header's order
    } cases[] = {
        {{}, {1, 2, 3, 4}},
        {{"-s", "S3,S1"}, {1, 3}},
        {{"-s", "^S2"}, {1, 3, 4}},
        {{"-s", "^S4,S1"}, {2, 3}},
        {{"-S", keep}, {2, 4}},
        {{"-S", "^" + keep}, {1, 3}},
        {{"--samples=S2"}, {2}},
        {{"-S", "no-such-file", "-s", keep}, {2, 4}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(f.input);
        std::vector<std::string> rows;
        for (int i : c.kept) rows.push_back(sample_row(i));
        expect_run(args, estimates_table(rows), small_sample_warning((int)c.kept.size()));
    }
}

TEST(OptionEffects, SampleNotInHeader)
{
    sample_fixture f;
    // htslib reports the list position (from 1) of the first name it lacks:
    // past a "^", counting a file's non-empty lines, each line a whole name.
    struct {
        std::vector<std::string> list;
        int position;
        std::string name;
        std::vector<int> kept;
    } cases[] = {
        {{"-s", "S4,SX,S2"}, 2, "SX", {2, 4}},
        {{"-s", "SX,S3"}, 1, "SX", {3}},
        {{"-s", "^S1,SX"}, 2, "SX", {2, 3, 4}},
        {{"-S", f.dir.file("keep-missing.txt")}, 2, "SX", {2, 4}},
        {{"-S", "^" + f.dir.file("drop-missing.txt")}, 2, "SY", {2, 4}},
        {{"-S", f.dir.file("two-columns.txt")}, 1, "S2\tmale", {4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list[1]);
        std::vector<std::string> args = c.list;
        args.push_back(f.input);
        std::vector<std::string> rows;
        for (int i : c.kept) rows.push_back(sample_row(i));
        // Without --force-samples: a warning, and the run goes on.
        expect_run(args, estimates_table(rows),
                   "Warning: sample #" + std::to_string(c.position) + " (" + c.name +
                       ") of the list was not found in the header\n" +
                       small_sample_warning((int)c.kept.size()));
        // With it: the mismatch is fatal, its message unchanged.
        args.insert(args.begin(), "--force-samples");
        expect_refused(args, "Sample name mismatch: sample #" + std::to_string(c.position) +
                                 " not found in the header\n");
    }
}

// BAF options. Five samples, all 0/0 (AA, x = af) at 1:100 (af 1/4) and
// 1:200 (af 1/2); two points give slope = (y2 - y1)/(1/2 - 1/4) = 4*(y2 - y1).
// BAF at 1:100: -1/16, 1/16, 1/8, 3/16, 1/4 (median 1/8);
// BAF at 1:200:  1/16, 1/4, 3/16, 1/2, 5/16 (median 1/4).
TEST(OptionEffects, BafAdjustmentAndTruncation)
{
    temp_dir dir;
    std::string text =
        array_header(sample_names(5)) +
        rec("1", 100, "A", "C", "AC=1;AN=4;ALLELE_A=0;ALLELE_B=1",
            {"0/0:-0.0625", "0/0:0.0625", "0/0:0.125", "0/0:0.1875", "0/0:0.25"}) +
        rec("1", 200, "A", "C", "AC=2;AN=4;ALLELE_A=0;ALLELE_B=1",
            {"0/0:0.0625", "0/0:0.25", "0/0:0.1875", "0/0:0.5", "0/0:0.3125"});
    std::string input = indexed_vcf(dir, "in", text);
    const std::string warn = small_sample_warning(5);

    // Default 5: both clusters of five are centred on their medians, so
    // slope = 4*((b2 - 1/4) - (b1 - 1/8)) = 4*(b2 - b1) - 1/2.
    const std::string centred =
        estimates_table({"S1\t0.0000\t2", "S2\t0.2500\t2", "S3\t-0.2500\t2", "S4\t0.7500\t2", "S5\t-0.2500\t2"});
    // No centring: slope = 4*(b2 - b1).
    const std::string raw =
        estimates_table({"S1\t0.5000\t2", "S2\t0.7500\t2", "S3\t0.2500\t2", "S4\t1.2500\t2", "S5\t0.2500\t2"});
    // Truncation: S1's -1/16 counts as 0, so its slope is 4*(1/16) = 0.25.
    const std::string truncated =
        estimates_table({"S1\t0.2500\t2", "S2\t0.7500\t2", "S3\t0.2500\t2", "S4\t1.2500\t2", "S5\t0.2500\t2"});

    expect_run({input}, centred, warn);
    expect_run({"--adjust-BAF", "5", input}, centred, warn);
    expect_run({"--adjust-BAF", "-1", input}, raw, warn);
    expect_run({"--adjust-BAF", "6", input}, raw, warn);  // a cluster of five is too small
    expect_run({"--adjust-BAF", "0x10", input}, raw, warn);
    expect_run({"--truncate-BAF", input}, truncated, warn);
    expect_run({"--adjust-BAF", "3", "--truncate-BAF", input}, truncated, warn);
    expect_run({"--truncate-BAF", "--adjust-BAF", "3", input}, truncated, warn);
}

// --use-MAF folds an ALT frequency above 1/2. S1 is 0/0 (y = BAF) and S2 1/1
// (y = 1 - BAF) at 1:100 (af 1/2) and 1:200 (af 3/4), y = 1/16 then 1/8.
TEST(OptionEffects, MinorAlleleFrequency)
{
    temp_dir dir;
    std::string text = array_header({"S1", "S2"}) +
                       rec("1", 100, "A", "C", "AC=2;AN=4;ALLELE_A=0;ALLELE_B=1",
                           {"0/0:0.0625", "1/1:0.9375"}) +
                       rec("1", 200, "A", "C", "AC=3;AN=4;ALLELE_A=0;ALLELE_B=1",
                           {"0/0:0.125", "1/1:0.875"});
    std::string input = indexed_vcf(dir, "in", text);
    // S1 x = (.5, .75): .0625/.25 = 0.25; S2 x = (.5, .25): -0.25.
    expect_run({input}, estimates_table({"S1\t0.2500\t2", "S2\t-0.2500\t2"}), small_sample_warning(2));
    // Folded, 3/4 becomes 1/4 (1/2 stays): S1 x = (.5, .25), S2 x = (.5, .75).
    expect_run({"--use-MAF", input}, estimates_table({"S1\t-0.2500\t2", "S2\t0.2500\t2"}),
               small_sample_warning(2));
}

TEST(OptionEffects, EstimatesFile)
{
    temp_dir dir;
    std::string input = indexed_vcf(
        dir, "in",
        array_header({"S1", "S2"}) + rec("1", 100, "A", "C", "AC=2;AN=4;ALLELE_A=0;ALLELE_B=1",
                                         {"0/0:0.0625", "1/1:0.9375"}));
    std::string est = dir.file("est.tsv");
    expect_run({"-e", est, input}, "", small_sample_warning(2));
    EXPECT_EQ(read_file(est), estimates_table({"S1\tnan\t1", "S2\tnan\t1"}));
    expect_run({"--estimates=-", input}, estimates_table({"S1\tnan\t1", "S2\tnan\t1"}), small_sample_warning(2));
}

// Outputs that name a file the run reads, or each other. Outputs are
// emptied when they are opened, before the input is read, so each of these
// once wiped its input or mixed the table into the VCF; they are refused at
// start-up, whatever name the file goes by (a symbolic link, a hard link,
// standard input), and the files keep their bytes.
TEST(OptionEffects, OutputsThatWouldOverwriteAFileInUse)
{
    temp_dir dir;
    const std::string record = rec("1", 100, "A", "C", "AC=2;AN=4;ALLELE_A=0;ALLELE_B=1",
                                   {"0/0:0.0625", "1/1:0.9375"});
    std::string input = indexed_vcf(dir, "in", array_header({"S1", "S2"}) + record);
    std::string af = indexed_vcf(dir, "af", array_header({}) + rec("1", 100, "A", "C", "AC=1;AN=4"));
    std::string link = dir.file("link.vcf.gz"), hard = dir.file("hard.vcf.gz");
    ASSERT_EQ(symlink(input.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(input.c_str(), hard.c_str()), 0);
    const std::string in_bytes = read_file(input), af_bytes = read_file(af);
    std::string est = dir.file("est.tsv"), new_out = dir.file("new.vcf");
    write_file(est, "old\n");
    std::string est_link = dir.file("est-link.tsv");
    ASSERT_EQ(symlink(est.c_str(), est_link.c_str()), 0);
    const std::string both_stdout =
        "Error: the VCF output and the estimates cannot both be written to standard output\n";
    struct {
        std::vector<std::string> args;
        std::string err;
        bool on_stdin = false;  // the input is "-", standard input reading `input`
    } cases[] = {
        {{"-o", input, input}, "Error: the VCF output " + input + " is the input file " + input + "\n"},
        {{"-e", input, input}, "Error: the estimates file " + input + " is the input file " + input + "\n"},
        {{"-o", link, input}, "Error: the VCF output " + link + " is the input file " + input + "\n"},
        {{"-e", hard, input}, "Error: the estimates file " + hard + " is the input file " + input + "\n"},
        {{"-o", dir.path() + "/./in.vcf.gz", input},
         "Error: the VCF output " + dir.path() + "/./in.vcf.gz is the input file " + input + "\n"},
        {{"-o", input}, "Error: the VCF output " + input + " is the input file -\n", true},
        {{"--af", af, "-e", est, "-o", af, input},
         "Error: the VCF output " + af + " is the allele frequency file " + af + "\n"},
        {{"--af", af, "-e", af, input},
         "Error: the estimates file " + af + " is the allele frequency file " + af + "\n"},
        {{"-o", est_link, "-e", est, input},
         "Error: the VCF output " + est_link + " and the estimates file " + est + " are the same file\n"},
        // Not there yet: the same folder and name.
        {{"-o", new_out, "-e", dir.path() + "//new.vcf", input},
         "Error: the VCF output " + new_out + " and the estimates file " + dir.path() +
             "//new.vcf are the same file\n"},
        {{"-o", "-", input}, both_stdout},
        {{"-o", "-", "-O", "u", "-e", "-", input}, both_stdout},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.on_stdin ? "the input on standard input" : "the input named");
        refusal_opts o;
        if (c.on_stdin) o.run.stdin_file = input;
        expect_refused(c.args, c.err, o);
        EXPECT_EQ(read_file(input), in_bytes);
        EXPECT_EQ(read_file(af), af_bytes);
        EXPECT_EQ(read_file(est), "old\n");
        EXPECT_FALSE(file_exists(new_out));
    }

    // Distinct outputs work as before. One point per sample, with x = 1/2:
    // denominator 1 * 1/4 - 1/4 = 0, so nan and 1 (as in EstimatesFile).
    const std::string expected = estimates_table({"S1\tnan\t1", "S2\tnan\t1"});
    std::string out_gz = dir.file("out.vcf.gz");
    expect_run({"-o", out_gz, "-e", est, input}, "", small_sample_warning(2));
    EXPECT_EQ(read_file(est), expected);
    EXPECT_EQ(vcf_records(out_gz), vcf_records(input));
    write_file(est, "");
    run_result r = run_plugin({"-o", "-", "-e", est, input});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.compare(0, 16, "##fileformat=VCF"), 0) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - record.size()), record);
    EXPECT_EQ(read_file(est), expected);
    // A character device holds nothing to overwrite: both outputs may go to
    // /dev/null.
    expect_run({"-o", "/dev/null", "-e", "/dev/null", input}, "", small_sample_warning(2));
    EXPECT_EQ(read_file(input), in_bytes);
}

// Outputs on a region, target or sample list, or on the index beside the
// VCF output. A list is read when the reader is set up and again by the
// second pass of --sources, which read the emptied list (or the estimates
// table) in its place; the index is saved when the output closes, and a
// table opened on it was then written over its first bytes, status 0. All
// refused at start-up; the lists keep their bytes and no output is made.
TEST(OptionEffects, OutputsOnAListOrTheIndex)
{
    temp_dir dir;
    const std::string input = indexed_vcf(
        dir, "in",
        array_header({"S1", "S2"}) + rec("1", 100, "A", "C", "AC=2;AN=4;ALLELE_A=0;ALLELE_B=1",
                                         {"0/0:0.0625", "1/1:0.9375"}));
    const std::string samples = dir.file("samples.txt"), regions = dir.file("regions.txt");
    write_file(samples, "S1\nS2\n");
    write_file(regions, "1\t1\t1000\n");
    const std::string out = dir.file("out.bcf"), out_gz = dir.file("out.vcf.gz");
    const std::string other = dir.file("other.tsv");
    const std::vector<message_case> cases = {
        {{"-S", samples, "--sources", samples, input},
         "Error: the sources file " + samples + " is the samples file " + samples + "\n"},
        {{"-S", "^" + samples, "-e", samples, "--sources", other, input},
         "Error: the estimates file " + samples + " is the samples file " + samples + "\n"},
        {{"-R", regions, "-e", regions, input},
         "Error: the estimates file " + regions + " is the regions file " + regions + "\n"},
        {{"-T", "^" + regions, "--sources", regions, input},
         "Error: the sources file " + regions + " is the targets file " + regions + "\n"},
        {{"-R", regions, "-o", regions, input},
         "Error: the VCF output " + regions + " is the regions file " + regions + "\n"},
        // BCF gets CSI whatever was asked for; a bgzipped VCF the TBI asked for.
        {{"-o", out, "--write-index", "-e", out + ".csi", input},
         "Error: the estimates file " + out + ".csi is the index " + out + ".csi of the VCF output\n"},
        {{"-o", out, "--write-index=tbi", "--sources", out + ".csi", "-e", other, input},
         "Error: the sources file " + out + ".csi is the index " + out + ".csi of the VCF output\n"},
        {{"-o", out_gz, "--write-index=tbi", "-e", out_gz + ".tbi", input},
         "Error: the estimates file " + out_gz + ".tbi is the index " + out_gz +
             ".tbi of the VCF output\n"},
        {{"-o", out + "##idx##" + other, "--write-index", "-e", other, input},
         "Error: the estimates file " + other + " is the index " + other + " of the VCF output\n"},
    };
    expect_each_refused(cases);
    // Nothing was written over a list, and no output was begun.
    EXPECT_EQ(read_file(samples), "S1\nS2\n");
    EXPECT_EQ(read_file(regions), "1\t1\t1000\n");
    EXPECT_FALSE(file_exists(out));
    EXPECT_FALSE(file_exists(out_gz));
    EXPECT_FALSE(file_exists(other));

    // A list given as a list, not a file, names no file: -r takes the path
    // as the name of a contig the input lacks, so no record and no point.
    expect_run({"-r", other, "-e", other, input}, "", small_sample_warning(2));
    EXPECT_EQ(read_file(other), estimates_table({"S1\tnan\t0", "S2\tnan\t0"}));
    // An index of another name leaves the table alone. One point per
    // sample at x = 1/2: nan and 1 (as above).
    const std::string expected = estimates_table({"S1\tnan\t1", "S2\tnan\t1"});
    expect_run({"-o", out_gz, "--write-index=tbi", "-e", out_gz + ".csi", input}, "",
               small_sample_warning(2));
    EXPECT_EQ(read_file(out_gz + ".csi"), expected);
    EXPECT_TRUE(file_exists(out_gz + ".tbi"));
}

// Outputs named through symbolic links to files not yet there. Such a name
// was compared by its own folder and last component, so a table through a
// link onto the other table's file, or onto the VCF output, ran and ended 0
// with both written into one file. The link names the file it would
// create: read from the link's folder when relative, through chains of
// links. Refused at start-up; nothing is created, and the links stay.
TEST(OptionEffects, OutputsThroughLinksToFilesNotYetThere)
{
    temp_dir dir;
    const std::string input = indexed_vcf(
        dir, "in",
        array_header({"S1", "S2"}) + rec("1", 100, "A", "C", "AC=2;AN=4;ALLELE_A=0;ALLELE_B=1",
                                         {"0/0:0.0625", "1/1:0.9375"}));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string est = dir.file("est.tsv"), vcf = dir.file("x.vcf");
    const std::string link = dir.file("link.tsv"), chain = dir.file("chain.tsv");
    const std::string up = dir.file("sub/up.tsv"), vcf_link = dir.file("link-to-x.vcf");
    const std::string index_link = dir.file("index-link");
    struct {
        std::string link, target;
    } links[] = {
        {link, "est.tsv"},               // relative, beside it
        {chain, "link.tsv"},             // a link to that link
        {up, "../est.tsv"},              // relative to the link's own folder
        {vcf_link, vcf},                 // absolute
        {index_link, "in.vcf.gz.csi"},   // an index htslib would look for
    };
    for (const auto &l : links) ASSERT_EQ(symlink(l.target.c_str(), l.link.c_str()), 0);
    const std::vector<message_case> cases = {
        {{"-e", est, "--sources", link, input},
         "Error: the sources file " + link + " and the estimates file " + est + " are the same file\n"},
        {{"-e", chain, "--sources", est, input},
         "Error: the sources file " + est + " and the estimates file " + chain + " are the same file\n"},
        {{"-e", up, "-o", est, input},
         "Error: the VCF output " + est + " and the estimates file " + up + " are the same file\n"},
        {{"-o", vcf, "-e", vcf_link, input},
         "Error: the VCF output " + vcf + " and the estimates file " + vcf_link + " are the same file\n"},
        {{"-e", index_link, input},
         "Error: the estimates file " + index_link + " is the index of the input file " + input + "\n"},
    };
    expect_each_refused(cases);
    EXPECT_FALSE(file_exists(est));
    EXPECT_FALSE(file_exists(vcf));
    EXPECT_FALSE(file_exists(input + ".csi"));

    // Through a link alone, the table lands in the file the link names, and
    // the link stays a link. One point per sample at x = 1/2: nan and 1 (as
    // in OutputsThatWouldOverwriteAFileInUse).
    expect_run({"-e", up, input}, "", small_sample_warning(2));
    EXPECT_EQ(read_file(est), estimates_table({"S1\tnan\t1", "S2\tnan\t1"}));
    char target[64] = {0};
    ASSERT_EQ(readlink(up.c_str(), target, sizeof(target) - 1), 10);
    EXPECT_STREQ(target, "../est.tsv");
}

// Outputs on an index of the input or of the --af file. The index is no
// file the run names, so -e x.bcf.csi ran, ended 0 and left a table where
// the index was: a later run with -r failed. Refused at start-up whether or
// not this run reads the index (no -r here, and the .tbi of a BCF is not
// there): every name under which htslib looks for it (FILE.csi, FILE.tbi,
// the last extension replaced, which htslib tries next, and the name after
// ##idx##), and an index that --write-index would write there or on a file
// read. The files keep their bytes, and the index still serves a region.
TEST(OptionEffects, OutputsOnAnIndexOfAFileRead)
{
    temp_dir dir;
    const std::string text =
        array_header({"S1", "S2"}) + rec("1", 100, "A", "C", "AC=2;AN=4;ALLELE_A=0;ALLELE_B=1",
                                         {"0/0:0.0625", "1/1:0.9375"});
    const std::string vcf = dir.file("x.vcf"), bcf = dir.file("x.bcf");
    write_file(vcf, text);
    convert_vcf(vcf, bcf, "wb");
    index_csi(bcf);
    const std::string af = indexed_vcf(dir, "af", array_header({}) + rec("1", 100, "A", "C", "AC=1;AN=4"));
    const std::string csi = bcf + ".csi", named = dir.file("named.csi");
    ASSERT_EQ(symlink(csi.c_str(), named.c_str()), 0);
    const std::string csi_bytes = read_file(csi), tbi_bytes = read_file(af + ".tbi");
    const std::string est = dir.file("est.tsv"), out = dir.file("out.vcf.gz");
    const std::string by_name = bcf + "##idx##" + named;
    const std::vector<message_case> cases = {
        {{"-e", csi, bcf}, "Error: the estimates file " + csi + " is the index of the input file " + bcf + "\n"},
        {{"--sources", bcf + ".tbi", bcf},
         "Error: the sources file " + bcf + ".tbi is the index of the input file " + bcf + "\n"},
        {{"-e", est, "-o", dir.file("x.csi"), bcf},
         "Error: the VCF output " + dir.file("x.csi") + " is the index of the input file " + bcf + "\n"},
        {{"-e", dir.file("x.tbi"), bcf},
         "Error: the estimates file " + dir.file("x.tbi") + " is the index of the input file " + bcf + "\n"},
        // The index given after ##idx##, here a link to the index, and the
        // file's own index beside it.
        {{"-e", named, by_name},
         "Error: the estimates file " + named + " is the index of the input file " + by_name + "\n"},
        {{"-e", csi, by_name},
         "Error: the estimates file " + csi + " is the index of the input file " + by_name + "\n"},
        {{"-o", bcf, by_name}, "Error: the VCF output " + bcf + " is the input file " + by_name + "\n"},
        {{"--af", af, "-e", af + ".tbi", bcf},
         "Error: the estimates file " + af + ".tbi is the index of the allele frequency file " + af + "\n"},
        {{"--af", af, "-e", est, "-o", dir.file("af.vcf.csi"), bcf},
         "Error: the VCF output " + dir.file("af.vcf.csi") + " is the index of the allele frequency file " +
             af + "\n"},
        {{"-o", out + "##idx##" + csi, "--write-index", bcf},
         "Error: the index of the VCF output " + csi + " is the index of the input file " + bcf + "\n"},
        {{"-o", out + "##idx##" + bcf, "--write-index", bcf},
         "Error: the index of the VCF output " + bcf + " is the input file " + bcf + "\n"},
    };
    expect_each_refused(cases);
    EXPECT_EQ(read_file(csi), csi_bytes);
    EXPECT_EQ(read_file(af + ".tbi"), tbi_bytes);
    for (const std::string &p : {est, out, bcf + ".tbi", dir.file("x.csi"), dir.file("x.tbi")})
        EXPECT_FALSE(file_exists(p)) << p;
    // One point per sample at x = 1/2: nan and 1 (as above).
    expect_run({"-r", "1:100", bcf}, estimates_table({"S1\tnan\t1", "S2\tnan\t1"}),
               small_sample_warning(2));
    // An index of another file leaves the table alone.
    expect_run({"-e", dir.file("in.vcf.gz.csi"), bcf}, "", small_sample_warning(2));
    EXPECT_TRUE(file_exists(dir.file("in.vcf.gz.csi")));
}

// A cohort big enough to span many compressed blocks: worker threads
// decompress it, and the table must not change.
TEST(OptionEffects, ThreadsGiveTheSameTable)
{
    temp_dir dir;
    const int n_smpls = 40, n_markers = 3000;
    cohort_opts co;
    co.n_samples = n_smpls;
    co.n_records = n_markers;
    co.counts = false;
    co.missing_in_10 = 0;
    co.two_contigs = false;
    std::string text = cohort_vcf(co);
    std::string input = indexed_vcf(dir, "in", text);
    run_result r0 = run_plugin({"--threads", "0", input});
    run_result r4 = run_plugin({"--threads", "4", input});
    run_result none = run_plugin({input});
    ASSERT_EQ(r0.status, 0) << r0.err;
    EXPECT_EQ(r4.status, 0) << r4.err;
    EXPECT_EQ(r4.out, r0.out);
    EXPECT_EQ(r4.err, r0.err);
    EXPECT_EQ(none.out, r0.out);
    // The table is a real one: every sample has points and a number.
    auto rows = parse_table(r0.out);
    ASSERT_EQ(rows.size(), (size_t)n_smpls + 1);
    for (size_t i = 1; i < rows.size(); i++) {
        ASSERT_EQ(rows[i].size(), 3u);
        EXPECT_NE(rows[i][1], "nan");
        EXPECT_GT(std::stoi(rows[i][2]), 1000);
    }
    // The statistics too, and their first three columns are the table.
    run_result s0 = run_plugin({"--stats", "--threads", "0", input});
    run_result s4 = run_plugin({"--stats", "--threads", "4", input});
    ASSERT_EQ(s0.status, 0) << s0.err;
    EXPECT_EQ(s4.status, 0) << s4.err;
    EXPECT_EQ(s4.out, s0.out);
    auto stats_rows = parse_table(s0.out);
    ASSERT_EQ(stats_rows.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        ASSERT_EQ(stats_rows[i].size(), 7u);
        EXPECT_EQ(std::vector<std::string>(stats_rows[i].begin(), stats_rows[i].begin() + 3), rows[i]);
    }
    // A thread count that the reader refuses.
    expect_refused({"--threads", "-1", input}, "Failed to create threads\n");
}


// What a user sees of a run: its status, standard streams and the bytes of
// the files it writes, removed once read so that the next run starts afresh.
struct seen_run {
    int status;
    std::string out, err;
    std::vector<std::string> files;
    bool operator==(const seen_run &o) const
    {
        return status == o.status && out == o.out && err == o.err && files == o.files;
    }
};

seen_run run_and_collect(const std::vector<std::string> &args, const std::vector<std::string> &files)
{
    run_result r = run_plugin(args);
    seen_run s{r.status, r.out, r.err, {}};
    for (const std::string &f : files) {
        s.files.push_back(file_exists(f) ? read_file(f) : "(none)");
        unlink(f.c_str());
    }
    return s;
}

// Each default, given explicitly, changes nothing a user sees, where a
// value near it does: the run with the option's context alone and the same
// run with the default are byte for byte the same (table, statistics,
// sources, pass-through output), and each other value gives another
// result. The cohort: 40 samples, cluster sizes on both sides of 5, and two
// estimates on either side of 0.02 (0.0199, 0.0211). Two markers of allele
// frequency 0.0999 and 0.1001 on either side of the threshold, each S1's or
// S2's only homozygous call. The overlap rows read two 10-base deletions:
// one starting before 1:400-410 and covering it, and one whose anchor base
// alone is 1:495, so the three overlap rules each keep another pair.
TEST(OptionEffects, DefaultsAreAsIfGiven)
{
    temp_dir dir;
    const std::string cohort = dir.file("cohort.vcf.gz");
    run_result sim = run_command({binary_path("tools/simulate-array"), "-o", cohort, "-n", "40", "-m", "3000",
                                  "-s", "3", "-c", "0=0.05@5,1=0.03@6,2=0.017@7,4=0.0185@9", "--index"});
    ASSERT_EQ(sim.status, 0) << sim.err;
    const std::string near_threshold =
        indexed_vcf(dir, "threshold",
                    array_header({"S1", "S2"}) +
                        rec("1", 100, "A", "C", "AC=999;AN=10000;ALLELE_A=0;ALLELE_B=1", {"0/0:0.0625", "0/1:0.5"}) +
                        rec("1", 200, "A", "C", "AC=1001;AN=10000;ALLELE_A=0;ALLELE_B=1", {"0/1:0.5", "0/0:0.0625"}));
    const std::string del = "ACGTACGTAC", info = "AC=1;AN=4;ALLELE_A=0;ALLELE_B=1";
    const std::string deletions =
        indexed_vcf(dir, "deletions",
                    array_header({"S1", "S2"}) + rec("1", 395, del, "A", info, {"0/0:0.0625", "0/1:0.5"}) +
                        rec("1", 495, del, "A", info, {"0/1:0.5", "0/0:0.0625"}));
    const std::string est = dir.file("est.tsv"), out = dir.file("out"), sources = dir.file("sources.tsv");
    const std::string both = "1:400-410,1:495-495";
    using words = std::vector<std::string>;
    const struct {
        std::string input;
        words context, given;
        std::vector<words> others;
    } cases[] = {
        {near_threshold, {}, {"--threshold", "0.1"}, {{"--threshold", "0.0998"}, {"--threshold", "0.1002"}}},
        {cohort, {"--stats"}, {"--adjust-BAF", "5"}, {{"--adjust-BAF", "4"}, {"--adjust-BAF", "6"}}},
        {cohort, {"--sources", sources}, {"--source-min", "0.02"},
         {{"--source-min", "0.0197"}, {"--source-min", "0.0215"}}},
        {cohort, {}, {"-e", "-"}, {{"-e", est}}},
        // A name that does not tell the format: the type alone does.
        {cohort, {"-e", est, "-o", out}, {"-O", "v"}, {{"-O", "z"}, {"-O", "u"}}},
        // No level: htslib's own, 6.
        {cohort, {"-e", est, "-o", out, "-O", "z"}, {"-O", "z6"}, {{"-O", "z5"}, {"-O", "z7"}}},
        {deletions, {"-r", both}, {"--regions-overlap", "1"},
         {{"--regions-overlap", "0"}, {"--regions-overlap", "2"}}},
        {deletions, {"-t", both}, {"--targets-overlap", "0"},
         {{"--targets-overlap", "1"}, {"--targets-overlap", "2"}}},
    };
    const std::vector<std::string> files{est, out, sources};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given[0] + " " + c.given[1]);
        auto with = [&](const words &extra) {
            words args = c.context;
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back(c.input);
            return run_and_collect(args, files);
        };
        const seen_run plain = with({});
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_TRUE(with(c.given) == plain);
        for (const words &other : c.others) EXPECT_FALSE(with(other) == plain) << other[1];
    }

    // Without options the table alone, on standard output: no other file
    // is made.
    run_opts in_dir;
    in_dir.cwd = dir.path();
    const std::vector<std::string> entries = folder_entries(dir.path());
    run_result r = run_plugin({cohort}, in_dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, sizeof(TABLE_HEADER) - 1), TABLE_HEADER);
    EXPECT_EQ(parse_table(r.out).size(), 41u);
    EXPECT_EQ(folder_entries(dir.path()), entries);
}

} // namespace
