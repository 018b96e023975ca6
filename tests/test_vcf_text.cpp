// A text VCF read with --threads is parsed on the thread pool
// (plugins/vcf_text.h). Whatever a line does to htslib's reader (a key the
// header lacks, a value that does not parse, a damaged block under it), a
// run with threads must end as the run without: the same table, the same
// words on standard error in the same order, the same status and the same
// pass-through output. Each case runs at --threads 0 and 4 on the same
// file, plain and bgzipped, and also checks the words htslib is known to
// say.

#include "testutil.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace testutil;

namespace {

/* The cohort's records, each line split into its tab-separated fields,
   after the header lines. */
struct vcf_text {
    std::string header;
    std::vector<std::vector<std::string>> records;
};

vcf_text split_vcf(const std::string &text)
{
    vcf_text v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line[0] == '#') {
            v.header += line + "\n";
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, '\t')) fields.push_back(field);
        v.records.push_back(fields);
    }
    return v;
}

std::string join_vcf(const vcf_text &v)
{
    std::string out = v.header;
    for (const auto &fields : v.records) {
        for (size_t i = 0; i < fields.size(); i++) out += (i ? "\t" : "") + fields[i];
        out += "\n";
    }
    return out;
}

/* 3,000 records of 30 samples: about a megabyte of text, several batches
   of the reading ahead. */
vcf_text base_cohort()
{
    cohort_opts co;
    co.n_records = 3000;
    return split_vcf(cohort_vcf(co));
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

run_result run_threads(const std::string &threads, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--threads", threads});
    return run_plugin(args);
}

/* Runs args (the input last) at --threads 0 and 4, each writing its
   pass-through output to the same name when with_output is set; the runs
   and their outputs must be byte-identical. Returns the run without
   threads. */
run_result same_with_threads(const temp_dir &t, std::vector<std::string> args, bool with_output)
{
    if (with_output) args.insert(args.begin(), {"-o", t.file("out.bcf")});
    run_result r0 = run_threads("0", args);
    const std::string out0 = with_output ? read_file(t.file("out.bcf")) : "";
    run_result r4 = run_threads("4", args);
    EXPECT_EQ(r4.status, r0.status);
    EXPECT_EQ(r4.out, r0.out);
    EXPECT_EQ(r4.err, r0.err);
    // A failed run's output stops where the compression threads got.
    if (with_output && r0.status == 0) {
        EXPECT_TRUE(read_file(t.file("out.bcf")) == out0);
    }
    return r0;
}

} // namespace

/* Long lines: 20,000 samples with a String of 64 characters each besides
   GT and BAF make a line of about 1.5 MB, so the reading ahead holds 2
   batches of one line each, whatever the threads, and the jobs' headers
   (copies without the sample names) still count the columns of every
   line. A key the header lacks, half way, is parsed here and grows the
   header; the later batches' copies take it. Every run prints what the
   run without threads prints. */
TEST(TextOnThreads, LongLines)
{
    temp_dir t;
    cohort_opts co;
    co.n_samples = 20000;
    co.n_records = 14;
    co.extra_header = "##FORMAT=<ID=XS,Number=1,Type=String,Description=\"Padding\">\n";
    vcf_text v = split_vcf(cohort_vcf(co));
    const std::string pad = ":" + std::string(64, 'x');
    for (auto &fields : v.records) {
        fields[8] += ":XS";
        for (size_t i = 9; i < fields.size(); i++) fields[i] += pad;
    }
    v.records[7][7] += ";NEW=3";
    const std::string file = t.file("long.vcf");
    write_file(file, join_vcf(v));
    const run_result r0 = run_threads("0", {file});
    ASSERT_EQ(r0.status, 0) << r0.err;
    EXPECT_EQ(count_of(r0.err, "[W::vcf_parse_info] INFO 'NEW' is not defined in the header, "
                               "assuming Type=String\n"),
              1u)
        << r0.err;
    EXPECT_EQ(count_of(r0.out, "\n"), 20001u);
    for (const char *threads : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        const run_result r = run_threads(threads, {file});
        EXPECT_EQ(r.status, r0.status);
        EXPECT_TRUE(r.out == r0.out);
        EXPECT_EQ(r.err, r0.err);
    }
}

/* Lines that change the header or do not parse, in the middle of the file:
   htslib warns once about a key it adds, reports each line it cannot parse
   and reads on, and the run ends with its error. */
TEST(TextOnThreads, LinesHtslibSpeaksAbout)
{
    using edit_t = std::function<void(vcf_text &)>;
    struct {
        const char *what;
        edit_t edit;
        int status;
        std::vector<std::string> said;  // each once on standard error
    } cases[] = {
        {"a contig the header lacks",
         [](vcf_text &v) {
             for (size_t i = 2000; i < v.records.size(); i++) v.records[i][0] = "7";
         },
         0,
         {"[W::vcf_parse] Contig '7' is not defined in the header. (Quick workaround: index the "
          "file with tabix.)\n"}},
        {"an INFO key the header lacks",
         [](vcf_text &v) {
             for (size_t i = 1200; i < 1300; i += 10) v.records[i][7] += ";XX=5";
         },
         0,
         {"[W::vcf_parse_info] INFO 'XX' is not defined in the header, assuming Type=String\n"}},
        {"a FORMAT key the header lacks",
         [](vcf_text &v) {
             for (size_t i : {1500, 1501, 2600}) {
                 v.records[i][8] += ":YY";
                 for (size_t s = 9; s < v.records[i].size(); s++) v.records[i][s] += ":7";
             }
         },
         0,
         {"[W::vcf_parse_format] FORMAT 'YY' at 2:1000 is not defined in the header, assuming "
          "Type=String\n"}},
        {"a FILTER the header lacks",
         [](vcf_text &v) { v.records[900][6] = "q10"; },
         0,
         {"[W::vcf_parse_filter] FILTER 'q10' is not defined in the header\n"}},
        {"a key with a name htslib finds invalid",
         [](vcf_text &v) {
             v.records[1000][7] += ";0bad=1";
             v.records[2200][7] += ";0bad=2";
         },
         0,
         {"[W::bcf_hrec_check] Invalid tag name: \"0bad\"\n"}},
        {"a count too large for its type",
         [](vcf_text &v) {
             std::string &info = v.records[600][7];
             const size_t an = info.find("AN="), end = info.find(';', an);
             info.replace(an, end - an, "AN=99999999999");
         },
         0,
         {"[W::vcf_parse_info] Extreme INFO/AN value encountered and set to missing at 1:7000\n"}},
        {"a BAF that is not a number",
         [](vcf_text &v) { v.records[1700][12] = "0/1:0.5x"; },
         255,
         {"[E::vcf_parse_format] Invalid character 'x' in 'BAF' FORMAT field at 2:3000\n",
}},
        {"a sample column short",
         [](vcf_text &v) { v.records[1800].pop_back(); },
         255,
         {"[E::vcf_parse_format] Number of columns at 2:4000 does not match the number of "
          "samples (29 vs 30)\n"}},
        {"a first line that does not parse",
         [](vcf_text &v) { v.records[0][10] = "0/1:zz"; },
         255,
         {"[E::vcf_parse_format] Invalid character 'z' in 'BAF' FORMAT field at 1:1000\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir t;
        vcf_text v = base_cohort();
        c.edit(v);
        const std::string text = join_vcf(v), plain = t.file("in.vcf"), gz = t.file("in.vcf.gz");
        write_file(plain, text);
        bgzip_in_blocks(text, gz, 50);
        for (const std::string &file : {plain, gz}) {
            SCOPED_TRACE(file);
            // htslib does not look at the values of samples left out of a
            // subset, and a BCF output cannot take a record of a contig its
            // header lacks: what is said then depends on the case.
            for (const std::vector<std::string> &args :
                 {std::vector<std::string>{file}, {"-t", "1:1000-20000,2,7", "--stats", file},
                  {"-s", "S2,S5,S9", file}}) {
                const bool subset = args[0] == "-s";
                run_result r = same_with_threads(t, args, subset);
                if (subset) continue;
                EXPECT_EQ(r.status, c.status) << r.err;
                for (const std::string &said : c.said) {
                    EXPECT_EQ(count_of(r.err, said), 1u) << r.err;
                }
                if (c.status != 0) {
                    EXPECT_EQ(last_line(r.err),
                              "Error: failed to read " + file + ": VCF parse error\n");
                }
            }
        }
    }
}

/* A damaged or cut compressed input: htslib says what it met, reads on
   past a damaged block as far as it can (the text it then finds is parsed
   in its turn), and the run ends as without threads. htslib's threaded
   block reader words its own reports otherwise than its single-threaded
   one (a decoding job that failed, a block it could not read whole): the
   block reader's lines alone are left out of the comparison. */
TEST(TextOnThreads, DamagedInput)
{
    temp_dir t;
    const std::string text = join_vcf(base_cohort());
    const std::string gz = t.file("whole.vcf.gz");
    bgzip_in_blocks(text, gz, 100);
    const std::string data = read_file(gz);
    // The blocks: the header's, 30 of 100 records, the end-of-file marker.
    std::vector<size_t> at{0};
    while (at.back() < data.size())
        at.push_back(at.back() + ((unsigned char)data[at.back() + 16] |
                                  ((unsigned char)data[at.back() + 17] << 8)) + 1);
    ASSERT_EQ(at.size(), 33u);
    const size_t b = at[16], size = at[17] - at[16];
    auto damaged = [&](const std::string &name, size_t where) {
        std::string d = data;
        d[where] = (char)(d[where] ^ 0x5a);
        write_file(t.file(name), d);
        return t.file(name);
    };
    const std::string gzip_cut = t.file("gzip-cut.vcf.gz");
    write_file(t.file("in.vcf"), text);
    ASSERT_EQ(run_command({"/bin/sh", "-c", "gzip -c \"$0\" > \"$1\"", t.file("in.vcf"), gzip_cut})
                  .status,
              0);
    {
        std::string g = read_file(gzip_cut);
        write_file(gzip_cut, g.substr(0, g.size() * 2 / 3));
    }
    write_file(t.file("cut-block.vcf.gz"), data.substr(0, b));
    write_file(t.file("cut-mid.vcf.gz"), data.substr(0, b + size / 2));
    struct {
        const char *what;
        std::string file;
        bool pipe;
    } cases[] = {
        {"deflate data", damaged("deflate.vcf.gz", b + 18 + (size - 26) / 2), false},
        {"checksum", damaged("crc.vcf.gz", b + size - 8), false},
        {"plain gzip cut short", gzip_cut, false},
        {"cut at a block's end, through a pipe", t.file("cut-block.vcf.gz"), true},
        {"cut inside a block, through a pipe", t.file("cut-mid.vcf.gz"), true},
    };
    auto without_job_report = [](const std::string &err) {
        std::istringstream in(err);
        std::string line, out;
        while (std::getline(in, line))
            if (line.rfind("[E::bgzf_read_block] ", 0) != 0) out += line + "\n";
        return out;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::vector<std::string> &extra :
             {std::vector<std::string>{}, {"-s", "^S3", "--stats"}, {"-t", "1,2:1000-5000"}}) {
            run_result r[2];
            const char *threads[2] = {"0", "4"};
            for (int i = 0; i < 2; i++) {
                std::vector<std::string> args{"--threads", threads[i]};
                args.insert(args.end(), extra.begin(), extra.end());
                run_opts o;
#ifdef MORVANE_SANITIZED
                ignore_worker_leaks(t, &o);
#endif
                if (c.pipe) {
                    r[i] = run_plugin_on_pipe(c.file, args, o);
                } else {
                    args.push_back(c.file);
                    r[i] = run_plugin(args, o);
                }
            }
            EXPECT_EQ(r[0].status, 255);
            EXPECT_EQ(r[1].status, r[0].status);
            EXPECT_EQ(r[1].out, r[0].out);
            EXPECT_EQ(r[0].out, "");
            EXPECT_EQ(without_job_report(r[1].err), without_job_report(r[0].err));
            const std::string named = c.pipe ? "-" : c.file;
            const std::string last = c.pipe ? "Error: failed to read -: no BGZF EOF marker; file "
                                              "may be truncated\n"
                                            : "Error: failed to read " + named +
                                                  ": the compressed data is corrupt\n";
            if (!c.pipe || std::string(c.what).find("end") != std::string::npos) {
                EXPECT_EQ(last_line(r[1].err), last) << r[1].err;
            }
        }
    }
}

/* What htslib says of a text VCF it is said once, in its place, at every
   thread count: the jobs never speak, and the copies of the header they
   parse with are made without a word (a copy reads the header's text
   again, and htslib would say again what it said of a line it finds
   wrong). The cohorts are larger than the reading ahead of eight threads
   holds, so that the jobs' headers are renewed after the keys came. Each
   file runs at --threads 0, 1, 2, 4 and 8: the same table, words and
   status; and each word listed is said once. */
TEST(TextOnThreads, SameWordsAtEveryThreadCount)
{
    using edit_t = std::function<void(vcf_text &)>;
    const edit_t none = [](vcf_text &) {};
    auto info = [](size_t rec, const std::string &entry) {
        return [=](vcf_text &v) { v.records[rec][7] += ";" + entry; };
    };
    auto format = [](size_t rec, const std::string &key) {
        return [=](vcf_text &v) {
            v.records[rec][8] += ":" + key;
            for (size_t s = 9; s < v.records[rec].size(); s++) v.records[rec][s] += ":7";
        };
    };
    auto both = [](std::vector<edit_t> edits) {
        return [=](vcf_text &v) {
            for (const edit_t &e : edits) e(v);
        };
    };
    const std::string undeclared_new =
        "[W::vcf_parse_info] INFO 'NEW' is not defined in the header, assuming Type=String\n";
    auto undeclared_info = [](const std::string &key) {
        return "[W::vcf_parse_info] INFO '" + key +
               "' is not defined in the header, assuming Type=String\n";
    };
    auto invalid = [](const std::string &key) {
        return "[W::bcf_hrec_check] Invalid tag name: \"" + key + "\"\n";
    };
    struct {
        const char *what;
        std::string fixture;  // a file of tests/fixtures; else the cohort edited
        std::string extra_header;
        edit_t edit;
        int status;
        std::vector<std::string> said;
    } cases[] = {
        {"a fixture: an undeclared key, then one of an invalid name",
         "undeclared-key-then-invalid-name.vcf.gz", "", none, 0,
         {"[W::vcf_parse_info] INFO 'NEWINFO' is not defined in the header, assuming "
          "Type=String\n",
          undeclared_info("A-B"), invalid("A-B")}},
        {"a fixture: a warning, then a NUL in a FORMAT key", "nul-in-format-key.vcf", "", none,
         255,
         {"[W::vcf_parse_format] Extreme FORMAT/BAF value encountered at 1:109\n",
          "[E::vcf_parse_format] Couldn't read GT data: value not a number or '.' at 1:13126\n"}},
        {"INFO: an undeclared key, then invalid names", "", "",
         both({info(100, "NEW=3"), info(3000, "A-B=1"), info(9000, "1BAD=2"),
               info(15000, "A-B=4")}),
         0, {undeclared_new, undeclared_info("A-B"), invalid("A-B"), undeclared_info("1BAD"),
             invalid("1BAD")}},
        {"FORMAT: an undeclared key, then an invalid name", "", "",
         both({format(100, "YY"), format(3000, "1BAD")}), 0,
         {"[W::vcf_parse_format] FORMAT 'YY' at 1:2000 is not defined in the header, assuming "
          "Type=String\n",
          "[W::vcf_parse_format] FORMAT '1BAD' at 1:31000 is not defined in the header, "
          "assuming Type=String\n",
          invalid("1BAD")}},
        {"an undeclared FORMAT/PL, which htslib would want Number=G", "", "",
         both({info(100, "NEW=3"), format(3000, "PL")}), 0,
         {undeclared_new, "[W::vcf_parse_format] FORMAT 'PL' at 1:31000 is not defined in the "
                          "header, assuming Type=String\n"}},
        {"an undeclared key, then an empty name", "", "",
         both({info(100, "NEW=3"), info(3000, "=5")}), 0, {undeclared_new}},
        {"header lines htslib warns about", "",
         "##INFO=<ID=A-B,Number=1,Type=Integer,Description=\"x\">\n"
         "##FORMAT=<ID=NT,Number=1,Description=\"no type\">\n",
         info(100, "NEW=3"), 0,
         {invalid("A-B"),
          "[W::bcf_hdr_register_hrec] A FORMAT field has no Type defined. Assuming String\n",
          undeclared_new}},
        {"warnings, then a line htslib cannot parse", "", "",
         both({info(100, "NEW=3"), info(3000, "A-B=1"),
               [](vcf_text &v) { v.records[12000][8] = std::string("GT:BAF\0", 7); }}),
         255, {undeclared_new, undeclared_info("A-B"), invalid("A-B")}},
    };
    vcf_text cohort;
    {
        cohort_opts co;
        co.n_records = 24000;
        cohort = split_vcf(cohort_vcf(co));
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir t;
        std::string file = source_path("tests/fixtures/" + c.fixture);
        if (c.fixture.empty()) {
            vcf_text v = cohort;
            c.edit(v);
            if (!c.extra_header.empty())
                v.header.insert(v.header.find("#CHROM"), c.extra_header);
            file = t.file("in.vcf");
            write_file(file, join_vcf(v));
        }
        const run_result r0 = run_threads("0", {file});
        EXPECT_EQ(r0.status, c.status) << r0.err;
        for (const std::string &said : c.said) {
            EXPECT_EQ(count_of(r0.err, said), 1u) << said << r0.err;
        }
        if (c.status != 0) {
            EXPECT_EQ(last_line(r0.err), "Error: failed to read " + file + ": VCF parse error\n");
        }
        for (const char *threads : {"1", "2", "4", "8"}) {
            SCOPED_TRACE(std::string("--threads ") + threads);
            const run_result r = run_threads(threads, {file});
            EXPECT_EQ(r.status, r0.status);
            EXPECT_EQ(r.out, r0.out);
            EXPECT_EQ(r.err, r0.err);
        }
    }
}
