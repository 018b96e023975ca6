// The pass-through VCF/BCF output (-o, -O, --write-index, --threads) end to
// end through plugin-host: what lands in the file, in which format, with
// which index, and how set-up, copy and teardown failures are reported.
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

using namespace testutil;

namespace {

/* Input: five samples. m1 and m5 are the only markers the estimator can use;
   m2 is multi-allelic, m3 has no ALLELE_A/ALLELE_B, m4 has no partner in the
   allele-frequency file (same position, other ALT). All must still be
   copied. */
const char *INPUT_RECORDS =
    "1\t100\tm1\tA\tG\t.\t.\tALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.02\t0/0:0.05\t1/1:0.97\t1/1:0.99\t0/1:0.5\n"
    "1\t200\tm2\tA\tC,T\t.\t.\tALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.01\t0/0:0.02\t1/1:0.98\t0/2:0.5\t0/0:0.03\n"
    "1\t300\tm3\tG\tA\t.\t.\t.\tGT:BAF\t0/0:0.01\t0/0:0.02\t1/1:0.98\t1/1:0.97\t0/0:0.03\n"
    "1\t400\tm4\tT\tC\t12.5\tPASS\tALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.04\t0/1:0.5\t1/1:0.96\t0/0:0.01\t./.:.\n"
    "2\t50\tm5\tC\tT\t.\t.\tALLELE_A=0;ALLELE_B=1\tGT:BAF\t1/1:0.96\t0/0:0.03\t0/0:0.01\t1/1:0.94\t0/1:0.48\n";

/* Allele frequencies: 1:250 exists only here and must not be copied; 1:400
   carries T>G, so the input's T>C finds no partner. */
const char *AF_RECORDS =
    "1\t100\t.\tA\tG\t.\t.\tAC=3;AN=10\n"
    "1\t200\t.\tA\tC,T\t.\t.\tAC=1,1;AN=10\n"
    "1\t250\t.\tC\tT\t.\t.\tAC=5;AN=10\n"
    "1\t300\t.\tG\tA\t.\t.\tAC=4;AN=10\n"
    "1\t400\t.\tT\tG\t.\t.\tAC=5;AN=10\n"
    "2\t50\t.\tC\tT\t.\t.\tAC=6;AN=10\n";

/* By hand, from m1 (af 3/10 = 0.3) and m5 (af 6/10 = 0.6); clusters hold
   fewer than 5 genotypes, so the centres stay at 0 and 1. An AA call gives
   (af, BAF), a BB call (1 - af, 1 - BAF).
     S1: (0.3, 0.02) (0.4, 0.04)  slope  0.02 / 0.1 =  0.2
     S2: (0.3, 0.05) (0.6, 0.03)  slope -0.02 / 0.3 = -0.0667
     S3: (0.7, 0.03) (0.6, 0.01)  slope  0.02 / 0.1 =  0.2
     S4: (0.7, 0.01) (0.4, 0.06)  slope  0.05 / -0.3 = -0.1667
     S5: heterozygous at both, no points: nan. */
const char *EXPECTED_TABLE =
    "sample_id\tmorvane\tNhom\n"
    "S1\t0.2000\t2\n"
    "S2\t-0.0667\t2\n"
    "S3\t0.2000\t2\n"
    "S4\t-0.1667\t2\n"
    "S5\tnan\t0\n";

struct file_format {
    htsExactFormat format;
    htsCompression compression;
};

/* What htslib detects when it opens the file for reading. */
file_format detect_format(const std::string &path)
{
    htsFile *fp = hts_open(path.c_str(), "r");
    if (!fp) return {unknown_format, no_compression};
    const htsFormat *f = hts_get_format(fp);
    file_format r{f->format, f->compression};
    hts_close(fp);
    return r;
}

std::string header_text(const std::string &path)
{
    htsFile *fp = hts_open(path.c_str(), "r");
    if (!fp) return "(cannot open)";
    bcf_hdr_t *hdr = bcf_hdr_read(fp);
    std::string text = "(no header)";
    if (hdr) {
        kstring_t s = {0, 0, nullptr};
        if (bcf_hdr_format(hdr, 0, &s) == 0) text.assign(s.s, s.l);
        free(s.s);
        bcf_hdr_destroy(hdr);
    }
    hts_close(fp);
    return text;
}

/* Result of a region query through an explicitly named index: the index's
   format and the records it yields, as VCF text. */
struct region_result {
    bool opened = false;
    int idx_fmt = -1;
    std::vector<std::string> records;
};

region_result query_region(const std::string &path, const std::string &idx_path,
                           const char *region)
{
    region_result res;
    htsFile *fp = hts_open(path.c_str(), "r");
    if (!fp) return res;
    bcf_hdr_t *hdr = bcf_hdr_read(fp);
    bcf1_t *rec = bcf_init();
    kstring_t s = {0, 0, nullptr};
    if (hts_get_format(fp)->format == bcf) {
        hts_idx_t *idx = bcf_index_load2(path.c_str(), idx_path.c_str());
        if (idx) {
            res.opened = true;
            res.idx_fmt = hts_idx_fmt(idx);
            hts_itr_t *itr = bcf_itr_querys(idx, hdr, region);
            while (itr && bcf_itr_next(fp, itr, rec) >= 0) {
                s.l = 0;
                vcf_format(hdr, rec, &s);
                res.records.emplace_back(s.s, s.l);
            }
            hts_itr_destroy(itr);
            hts_idx_destroy(idx);
        }
    } else {
        tbx_t *tbx = tbx_index_load2(path.c_str(), idx_path.c_str());
        if (tbx) {
            res.opened = true;
            res.idx_fmt = hts_idx_fmt(tbx->idx);
            hts_itr_t *itr = tbx_itr_querys(tbx, region);
            kstring_t line = {0, 0, nullptr};
            while (itr && tbx_itr_next(fp, tbx, itr, &line) >= 0) {
                s.l = 0;
                if (vcf_parse(&line, hdr, rec) == 0 && vcf_format(hdr, rec, &s) == 0)
                    res.records.emplace_back(s.s, s.l);
            }
            free(line.s);
            hts_itr_destroy(itr);
            tbx_destroy(tbx);
        }
    }
    free(s.s);
    bcf_destroy(rec);
    bcf_hdr_destroy(hdr);
    hts_close(fp);
    return res;
}

/* Keeps the fixed columns and the given sample columns (0-based) of VCF
   text records. */
std::vector<std::string> keep_samples(const std::vector<std::string> &records,
                                      const std::vector<int> &keep)
{
    std::vector<std::string> out;
    for (const std::string &r : records) {
        std::vector<std::string> f = parse_table(r).at(0);
        std::string line;
        for (int i = 0; i < 9; i++) line += (i ? "\t" : "") + f.at(i);
        for (int k : keep) line += "\t" + f.at(9 + k);
        out.push_back(line + "\n");
    }
    return out;
}

class Output : public ::testing::Test {
  protected:
    void SetUp() override
    {
        write_file(dir.file("in.vcf"), array_header(sample_names(5)) + INPUT_RECORDS);
        bgzip_file(dir.file("in.vcf"), in);
        index_tbi(in);
        write_file(dir.file("af.vcf"), array_header({}) + AF_RECORDS);
        bgzip_file(dir.file("af.vcf"), af);
        index_tbi(af);
        input_records = vcf_records(in);
        ASSERT_EQ(input_records.size(), 5u);
    }

    /* The plugin with the allele-frequency file (which also keeps the
       small-sample warning off standard error) and the given options. */
    run_result run_with_af(std::vector<std::string> args, const run_opts &opts = run_opts())
    {
        return run_plugin(with_af(args), opts);
    }
    /* The arguments of that run. */
    std::vector<std::string> with_af(const std::vector<std::string> &args) const
    {
        std::vector<std::string> a{"--af", af};
        a.insert(a.end(), args.begin(), args.end());
        a.push_back(in);
        return a;
    }

    temp_dir dir;
    std::string in = dir.file("in.vcf.gz"), af = dir.file("af.vcf.gz");
    std::vector<std::string> input_records;
};

TEST_F(Output, CopiesEveryRecordInTheChosenFormat)
{
    // The table without -o is the reference for every run below.
    run_result plain = run_with_af({});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, EXPECTED_TABLE);
    EXPECT_EQ(plain.err, "");

    struct fmt_case {
        std::string name;   // output file name in the temp dir
        const char *otype;  // -O value, nullptr for none
        htsExactFormat format;
        htsCompression compression;
    };
    // Names without a known extension: -O alone decides. A known extension
    // overrides -O, except that uncompressed BCF survives a .bcf name.
    const fmt_case cases[] = {
        {"out.dat", nullptr, vcf, no_compression},
        {"out.dat", "v", vcf, no_compression},
        {"out.dat", "z", vcf, bgzf},
        {"out.dat", "u", bcf, no_compression},
        {"out.dat", "b", bcf, bgzf},
        {"out.vcf", "b", vcf, no_compression},
        {"out.vcf", "z", vcf, no_compression},
        {"out.vcf.gz", "u", vcf, bgzf},
        {"out.vcf.gz", nullptr, vcf, bgzf},
        {"out.Vcf.Gz", "v", vcf, bgzf},
        {"out.bcf", nullptr, bcf, bgzf},
        {"out.bcf", "v", bcf, bgzf},
        {"out.bcf", "z", bcf, bgzf},
        {"out.bcf", "u", bcf, no_compression},
        {"out.vcf.gz", "z9", vcf, bgzf},
    };
    const std::string in_header = header_text(in);
    for (const fmt_case &c : cases) {
        SCOPED_TRACE(c.name + " -O " + (c.otype ? c.otype : "(none)"));
        std::string out = dir.file(c.name);
        unlink(out.c_str());
        std::vector<std::string> args{"-o", out};
        if (c.otype) args.insert(args.end(), {"-O", c.otype});
        run_result r = run_with_af(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, plain.out);
        file_format f = detect_format(out);
        EXPECT_EQ(f.format, c.format);
        EXPECT_EQ(f.compression, c.compression);
        EXPECT_EQ(header_text(out), in_header);
        EXPECT_EQ(vcf_records(out), input_records);
        EXPECT_FALSE(file_exists(out + ".csi"));
        EXPECT_FALSE(file_exists(out + ".tbi"));
    }
}

TEST_F(Output, WritesTheIndexThatWasAskedFor)
{
    mkdir(dir.file("idx").c_str(), 0755);
    struct idx_case {
        std::string out;      // output name, relative to the temp dir
        const char *option;   // --write-index form
        std::string index;    // where the index must appear
        int idx_fmt;          // HTS_FMT_CSI or HTS_FMT_TBI
        std::string absent;   // a name that must not appear; "" none
    };
    const std::string d = dir.path() + "/";
    const idx_case cases[] = {
        {"out.vcf.gz", "--write-index", "out.vcf.gz.csi", HTS_FMT_CSI, "out.vcf.gz.tbi"},
        {"out.vcf.gz", "--write-index=tbi", "out.vcf.gz.tbi", HTS_FMT_TBI, "out.vcf.gz.csi"},
        {"out.vcf.gz", "--write-index==csi", "out.vcf.gz.csi", HTS_FMT_CSI, "out.vcf.gz.tbi"},
        // BCF has no TBI: it gets a CSI whatever was asked.
        {"out.bcf", "--write-index=tbi", "out.bcf.csi", HTS_FMT_CSI, "out.bcf.tbi"},
        {"out.bcf", "--write-index", "out.bcf.csi", HTS_FMT_CSI, ""},
        // The name after "##idx##" is where the index goes; a .tbi ending
        // makes it TBI even though CSI was asked for.
        {"out.vcf.gz##idx##" + d + "idx/named.tbi", "--write-index", "idx/named.tbi", HTS_FMT_TBI,
         "out.vcf.gz.csi"},
        {"out.bcf##idx##" + d + "idx/named.csi", "--write-index", "idx/named.csi", HTS_FMT_CSI,
         "out.bcf.csi"},
    };
    for (const idx_case &c : cases) {
        SCOPED_TRACE(c.out + " " + c.option);
        std::string out = dir.file(c.out);
        std::string data = out.substr(0, out.find("##idx##"));
        std::string index = dir.file(c.index);
        for (const std::string &p : {data, data + ".csi", data + ".tbi", index}) unlink(p.c_str());
        run_result r = run_with_af({"-o", out, c.option});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, EXPECTED_TABLE);
        // htslib opens the data file under the name proper.
        if (out != data) {
            EXPECT_FALSE(file_exists(out)) << "a file named with ##idx##";
        }
        EXPECT_EQ(vcf_records(data), input_records);
        ASSERT_TRUE(file_exists(index));
        if (!c.absent.empty()) {
            EXPECT_FALSE(file_exists(dir.file(c.absent)));
        }
        region_result q = query_region(data, index, "1:150-350");
        ASSERT_TRUE(q.opened);
        EXPECT_EQ(q.idx_fmt, c.idx_fmt);
        EXPECT_EQ(q.records, std::vector<std::string>(input_records.begin() + 1,
                                                      input_records.begin() + 3));  // m2, m3
        EXPECT_EQ(query_region(data, index, "2").records,
                  std::vector<std::string>{input_records[4]});
    }
}

TEST_F(Output, IndexFailures)
{
    const std::string d = dir.path() + "/";
    struct fail_case {
        std::vector<std::string> args;
        std::string err;  // exact standard error
    };
    const fail_case cases[] = {
        // Only BGZF output can be indexed: refused at set-up, before the
        // record loop and the table.
        {{"-o", d + "plain.vcf", "--write-index"},
         "Error: failed to initialise index for " + d + "plain.vcf\n"},
        {{"-o", d + "plain.bcf", "-O", "u", "--write-index=tbi"},
         "Error: failed to initialise index for " + d + "plain.bcf\n"},
        // The index is written only at the end; a place that cannot take it
        // is found then, before the table is written (a failed run prints
        // none), and the data file, complete but without its index, is not
        // put in place.
        {{"-o", d + "late.vcf.gz##idx##" + d + "nodir/late.csi", "--write-index"},
         "Error: cannot write to index " + d + "nodir/late.csi\n"},
    };
    const std::vector<std::string> initial_entries = folder_entries(dir.path());
    for (const fail_case &c : cases) expect_refused(with_af(c.args), c.err);
    EXPECT_FALSE(file_exists(d + "late.vcf.gz"));
    EXPECT_EQ(folder_entries(dir.path()), initial_entries) << "a temporary was left";
}

TEST_F(Output, StandardOutput)
{
    // -o - -O u: uncompressed BCF on standard output, the table in a file.
    run_opts o;
    o.stdout_file = dir.file("stdout.bcf");
    std::string est = dir.file("est.tsv");
    run_result r = run_with_af({"-o", "-", "-O", "u", "-e", est}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(est), EXPECTED_TABLE);
    file_format f = detect_format(o.stdout_file);
    EXPECT_EQ(f.format, bcf);
    EXPECT_EQ(f.compression, no_compression);
    EXPECT_EQ(vcf_records(o.stdout_file), input_records);

    // No index can be named for "-". Compressed BCF could be indexed, so the
    // name alone is what refuses it.
    refusal_opts to_file;
    to_file.run = o;
    for (const char *otype : {"u", "b"})
        expect_refused(with_af({"-o", "-", "-O", otype, "-e", est, "--write-index"}),
                       "Error: failed to initialise index for -\n", to_file);
}

TEST_F(Output, SetUpFailures)
{
    write_file(dir.file("plain"), "a file, not a folder\n");
    const std::string d = dir.path() + "/";
    struct fail_case {
        std::vector<std::string> args;
        std::string path;  // must not exist afterwards; "" no check
        std::string err;   // the last line of standard error
    };
    const fail_case cases[] = {
        // Uncompressed streams take no level, also when the name is what
        // makes the stream uncompressed (-O z5 with a .vcf name).
        {{"-o", d + "out.bcf", "-O", "u5"}, d + "out.bcf",
         "Error: compression level (5) cannot be set on uncompressed streams (" + d + "out.bcf)\n"},
        {{"-o", d + "out.vcf", "-O", "v5"}, d + "out.vcf",
         "Error: compression level (5) cannot be set on uncompressed streams (" + d + "out.vcf)\n"},
        {{"-o", d + "out.vcf", "-O", "z5"}, d + "out.vcf",
         "Error: compression level (5) cannot be set on uncompressed streams (" + d + "out.vcf)\n"},
        // The reason is the system's own.
        {{"-o", d + "nodir/out.vcf.gz"}, "",
         "[run] Error: cannot write to \"" + d + "nodir/out.vcf.gz\": No such file or directory\n"},
        {{"-o", d + "plain/out.vcf.gz"}, "",
         "[run] Error: cannot write to \"" + d + "plain/out.vcf.gz\": Not a directory\n"},
    };
    // htslib may add its own line about the failed open before ours.
    refusal_opts after_htslib;
    after_htslib.last_line = true;
    for (const fail_case &c : cases) {
        expect_refused(with_af(c.args), c.err, after_htslib);
        if (!c.path.empty()) {
            EXPECT_FALSE(file_exists(c.path));
        }
    }
}

TEST_F(Output, SampleSubsetWritesOnlyTheKeptColumns)
{
    // BCF input reaches the reader's records through a different htslib
    // path (the sample columns are cut from already encoded data) than VCF
    // text, so both kinds of input go to both kinds of output.
    std::string in_bcf = dir.file("in.bcf");
    convert_vcf(in, in_bcf, "wb");
    index_csi(in_bcf);
    struct subset_case {
        const char *list;
        std::vector<int> keep;  // 0-based sample columns
        std::string table;
    };
    const subset_case subsets[] = {
        {"S3,S1", {0, 2}, "sample_id\tmorvane\tNhom\nS1\t0.2000\t2\nS3\t0.2000\t2\n"},
        {"^S2,S4", {0, 2, 4},
         "sample_id\tmorvane\tNhom\nS1\t0.2000\t2\nS3\t0.2000\t2\nS5\tnan\t0\n"},
    };
    for (const subset_case &s : subsets) {
        std::vector<std::string> expected = keep_samples(input_records, s.keep);
        for (const std::string &input : {in, in_bcf}) {
            for (const char *name : {"sub.vcf", "sub.bcf", "sub.vcf.gz"}) {
                SCOPED_TRACE(std::string(s.list) + " " + input + " -> " + name);
                std::string out = dir.file(name);
                run_result r = run_plugin({"--af", af, "-s", s.list, "-o", out, input});
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.out, s.table);
                htsFile *fp = hts_open(out.c_str(), "r");
                ASSERT_TRUE(fp);
                bcf_hdr_t *hdr = bcf_hdr_read(fp);
                ASSERT_TRUE(hdr);
                std::vector<std::string> names;
                for (int i = 0; i < bcf_hdr_nsamples(hdr); i++) names.push_back(hdr->samples[i]);
                std::vector<std::string> want;
                for (int k : s.keep) want.push_back("S" + std::to_string(k + 1));
                EXPECT_EQ(names, want);
                bcf_hdr_destroy(hdr);
                hts_close(fp);
                EXPECT_EQ(vcf_records(out), expected);
            }
        }
    }
}

/* An input large enough to span several BGZF blocks, so that the thread
   pool really compresses blocks side by side: five samples, n markers on
   contig 1 at 1000 + 10 i, no missing call. */
std::string many_records(int n)
{
    cohort_opts o;
    o.n_samples = 5;
    o.n_records = n;
    o.missing_in_10 = 0;
    o.two_contigs = false;
    return cohort_vcf(o);
}

TEST_F(Output, ThreadsGiveTheSameOutput)
{
    const int n = 4000;
    write_file(dir.file("big.vcf"), many_records(n));
    std::string big = dir.file("big.vcf.gz");
    bgzip_file(dir.file("big.vcf"), big);
    std::vector<std::string> records = vcf_records(big);
    ASSERT_EQ(records.size(), (size_t)n);

    run_result plain = run_plugin({"--tag", "AF", big});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    std::vector<std::vector<std::string>> rows = parse_table(plain.out);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_GT(std::stoi(rows[1][2]), 1000);  // the table is not trivial

    struct thread_case {
        const char *threads;
        std::string name;
        bool index;
        htsExactFormat format;
    };
    // An index written beside a multi-threaded output must still point at
    // the right blocks: four blocks here, so a stale block address shows.
    const thread_case cases[] = {
        {"0", "t0.bcf", true, bcf},
        {"4", "t4.bcf", false, bcf},
        {"4", "t4i.bcf", true, bcf},
        {"4", "t4i.vcf.gz", true, vcf},
    };
    for (const thread_case &c : cases) {
        SCOPED_TRACE(std::string(c.threads) + " " + c.name);
        std::string out = dir.file(c.name);
        std::vector<std::string> args{"--tag", "AF", "--threads", c.threads, "-o", out};
        if (c.index) args.push_back("--write-index");
        args.push_back(big);
        run_result r = run_plugin(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(detect_format(out).format, c.format);
        EXPECT_EQ(vcf_records(out), records);
        if (!c.index) continue;
        // Positions 1000 + 10 i: 20000..20100 holds i = 1900..1910.
        region_result q = query_region(out, out + ".csi", "1:20000-20100");
        ASSERT_TRUE(q.opened);
        EXPECT_EQ(q.records, std::vector<std::string>(records.begin() + 1900,
                                                      records.begin() + 1911));
    }
}

} // namespace
