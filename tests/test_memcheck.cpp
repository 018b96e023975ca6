// The main paths of a run under valgrind's memcheck: no invalid read or
// write, no use of uninitialised memory, no definitely lost block, and the
// same table as without valgrind. Skipped when valgrind is not installed and
// in the sanitizer build (the two do not run together).
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace testutil;

namespace {

const char VALGRIND[] = "/usr/bin/valgrind";

/* 30 samples and n_records markers. With counts, INFO/AC, AN and a Float
   AF; without, the frequency comes from the GT values. */
std::string cohort(int n_records, bool counts, const std::string &allele_info = "")
{
    cohort_opts o;
    o.n_records = n_records;
    o.counts = counts;
    o.allele_info = allele_info;
    return cohort_vcf(o);
}

class Memcheck : public ::testing::Test {
  protected:
    void SetUp() override
    {
#ifdef MORVANE_SANITIZED
        GTEST_SKIP() << "the sanitizer build does not run under valgrind";
#endif
        if (access(VALGRIND, X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    }

    /* The run under memcheck must succeed and print the table of the same
       run without valgrind; the log must hold no error. */
    void check(const std::vector<std::string> &args)
    {
        run_result plain = run_plugin(args);
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_NE(plain.out, "");
        std::string log = dir.file("memcheck.log");
        std::vector<std::string> argv{VALGRIND, "-q", "--error-exitcode=99", "--leak-check=full",
                                      "--errors-for-leak-kinds=definite", "--track-origins=yes",
                                      "--log-file=" + log, MORVANE_HOST, "+Morvane"};
        argv.insert(argv.end(), args.begin(), args.end());
        run_opts o;
        o.env.push_back(std::string("BCFTOOLS_PLUGINS=") + MORVANE_PLUGIN_DIR);
        o.timeout_s = 300;
        run_result r = run_command(argv, o);
        std::string report = read_file(log);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << report;
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, plain.err);
        for (const char *marker : {"Invalid read", "Invalid write", "uninitialised", "definitely lost",
                                   "Invalid free", "Mismatched free", "overlap"})
            EXPECT_EQ(report.find(marker), std::string::npos) << marker << "\n" << report;
    }

    temp_dir dir;
};

TEST_F(Memcheck, DefaultRun)
{
    std::string gz = dir.file("in.vcf.gz"), bcf = dir.file("in.bcf"), vcf = dir.file("in.vcf");
    write_file(vcf, cohort(200, true));
    bgzip_file(vcf, gz);
    convert_vcf(vcf, bcf, "wb");
    check({gz});
    check({bcf});
    // Frequencies from the GT values, and BAF used without centring.
    std::string gt_only = dir.file("gt.vcf");
    write_file(gt_only, cohort(200, false));
    check({"--truncate-BAF", "--use-MAF", gt_only});
    check({"--tag", "AF", "--adjust-BAF", "3", gz});
    // The statistics' sums and call counts, read at the end for every sample.
    check({"--stats", bcf});
}

/* The single-value slot of INFO fields, read whatever the declared number:
   ALLELE_A with two values and ALLELE_B with three, declared with any
   number (a slot that htslib leaves unset must still read as initialised).
   Another type than Integer is refused at start-up. */
TEST_F(Memcheck, InfoSlotsOfOtherShapes)
{
    std::string vcf = dir.file("in.vcf");
    std::string text = cohort(100, true, "ALLELE_A=0,1;ALLELE_B=1,0,1");
    size_t at = text.find("##INFO=<ID=ALLELE_B,Number=1,Type=Integer");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, strlen("##INFO=<ID=ALLELE_B,Number=1,Type=Integer"), "##INFO=<ID=ALLELE_B,Number=.,Type=Integer");
    write_file(vcf, text);
    check({vcf});
}

TEST_F(Memcheck, AlleleFrequencyFile)
{
    std::string in = dir.file("in.vcf.gz"), af = dir.file("af.bcf");
    std::string vcf = dir.file("in.vcf"), afv = dir.file("af.vcf");
    write_file(vcf, cohort(200, true));
    bgzip_file(vcf, in);
    index_tbi(in);
    write_file(afv, cohort(150, true));
    convert_vcf(afv, af, "wb");
    index_csi(af);
    check({"--af", af, in});
    check({"--af", af, "--tag", "AF", in});
}

TEST_F(Memcheck, OutputWithIndex)
{
    std::string in = dir.file("in.vcf.gz"), vcf = dir.file("in.vcf");
    write_file(vcf, cohort(200, true));
    bgzip_file(vcf, in);
    check({"-o", dir.file("out.vcf.gz"), "--write-index", in});
    EXPECT_TRUE(file_exists(dir.file("out.vcf.gz.csi")));
    check({"-o", dir.file("out.bcf"), "--write-index", "--threads", "2", in});
    EXPECT_TRUE(file_exists(dir.file("out.bcf.csi")));
    check({"-o", dir.file("out2.vcf.gz"), "--write-index=tbi", "-O", "z3", in});
    EXPECT_TRUE(file_exists(dir.file("out2.vcf.gz.tbi")));
}

TEST_F(Memcheck, SampleSubsets)
{
    std::string in = dir.file("in.vcf.gz"), vcf = dir.file("in.vcf"), list = dir.file("list.txt");
    write_file(vcf, cohort(200, true));
    bgzip_file(vcf, in);
    index_tbi(in);
    write_file(list, "S3\nS1\n");
    check({"-s", "S2,S7,S30", in});
    check({"-s", "^S1,S2", "-o", dir.file("sub.bcf"), in});
    check({"-S", list, "-r", "1", in});
}

} // namespace

/* --sources: every sample flagged, so that every pair of the 30 samples is
   scored, over 3 full blocks of 64 markers and a part; the scores on the
   calling thread alone and split with two workers. The sources table is
   what reaches standard output. */
TEST_F(Memcheck, Sources)
{
    std::string vcf = dir.file("in.vcf"), bcf = dir.file("in.bcf");
    write_file(vcf, cohort(220, true));
    convert_vcf(vcf, bcf, "wb");
    for (const char *threads : {"0", "2"})
        check({"--sources", "-", "-e", dir.file("e.tsv"), "--source-min", "-1", "--threads", threads, bcf});
}

/* --sums per contig and their merge; --flagged with source sums and their
   merge: every sums file is written, read and added whole. */
TEST_F(Memcheck, ShardsAndMerge)
{
    std::string vcf = dir.file("in.vcf"), bcf = dir.file("in.bcf");
    write_file(vcf, cohort(220, true));
    convert_vcf(vcf, bcf, "wb");
    const std::string est = dir.file("est.tsv");
    write_file(est, run_plugin({bcf}).out);
    std::vector<std::string> sums{"--merge", "--stats"}, source_sums{"--merge"};
    for (const char *contig : {"1", "2"}) {
        const std::string s = dir.file(std::string("c") + contig + ".sums");
        const std::string ss = dir.file(std::string("c") + contig + ".source-sums");
        check({"--sums", s, "-t", contig, "--threads", contig[0] == '1' ? "0" : "2", bcf});
        check({"--flagged", est, "--source-min", "-1", "--sums", ss, "--sources", "-", "-t",
               contig, bcf});
        sums.push_back(s);
        source_sums.push_back(ss);
    }
    check(sums);
    check(source_sums);
}
