// --threads moves the per-marker work onto the reader's thread pool in
// batches and adds each sample's points range by range. None of that may
// show in what a user gets: for every thread count the table (and the
// pass-through output) must be byte for byte what the single-threaded run
// prints. The cohorts are a few hundred to a thousand samples, so that a
// run spans several batches and a partial last one and the larger one's
// samples split into ranges (of at least 512 samples, cut at multiples of
// 16); their clusters are odd and even in size, a few calls and BAF values
// are missing.

#include "testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testutil;

namespace {

const char *const kThreads[] = {"1", "2", "4", "8", "15"};

/* Every run of args with --threads 1 .. 15 against the run with
   --threads 0: the same status, standard output and standard error, and
   each named output file the same bytes. Returns the single-threaded
   table. */
std::string expect_same_across_threads(const std::vector<std::string> &args,
                                       const std::vector<std::string> &outputs = {})
{
    auto with_threads = [&](const char *t) {
        std::vector<std::string> a{"--threads", t};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    };
    run_result r0 = run_plugin(with_threads("0"));
    EXPECT_EQ(r0.status, 0) << r0.err;
    std::vector<std::string> files0;
    for (const std::string &f : outputs) files0.push_back(read_file(f));
    for (const char *t : kThreads) {
        SCOPED_TRACE(std::string("--threads ") + t);
        run_result r = run_plugin(with_threads(t));
        EXPECT_EQ(r.status, r0.status);
        EXPECT_EQ(r.out, r0.out);
        EXPECT_EQ(r.err, r0.err);
        for (size_t i = 0; i < outputs.size(); i++)
            EXPECT_TRUE(read_file(outputs[i]) == files0[i]) << outputs[i] << " differs";
    }
    return r0.out;
}

/* The table is a real one: every sample has a number and many points. */
void expect_real_table(const std::string &table, size_t n_samples, int min_points)
{
    auto rows = parse_table(table);
    ASSERT_EQ(rows.size(), n_samples + 1);
    for (size_t i = 1; i < rows.size(); i++) {
        ASSERT_GE(rows[i].size(), 3u);
        EXPECT_NE(rows[i][1], "nan") << rows[i][0];
        EXPECT_GT(std::stoi(rows[i][2]), min_points) << rows[i][0];
    }
}

class ThreadCounts : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir = new temp_dir;
        // 1301 and 300 samples: cluster sizes of both parities at many
        // markers; 1% missing calls and 1% missing BAF with a call.
        for (const char *n : {"1301", "300"}) {
            const std::string out = dir->file(std::string("c") + n + ".bcf");
            run_result r = run_command({binary_path("tools/simulate-array"), "-o", out, "-n", n,
                                        "-m", "4000", "-s", "17", "-c", "0=0.05,1=0.1",
                                        "--missing-gt", "0.01", "--missing-baf", "0.01"});
            ok = ok && r.status == 0;
        }
        // Frequencies from the genotypes: no INFO/AC and AN.
        cohort_opts co;
        co.n_samples = 257;
        co.n_records = 3000;
        co.counts = false;
        write_file(dir->file("gt.vcf"), cohort_vcf(co));
        bgzip_file(dir->file("gt.vcf"), dir->file("gt.vcf.gz"));
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok) << "simulate-array failed"; }

    static temp_dir *dir;
    static bool ok;
};

temp_dir *ThreadCounts::dir = nullptr;
bool ThreadCounts::ok = true;

TEST_F(ThreadCounts, SameTable)
{
    for (const char *name : {"c1301.bcf", "c300.bcf", "gt.vcf.gz"}) {
        SCOPED_TRACE(name);
        const std::string in = dir->file(name);
        std::string table = expect_same_across_threads({in});
        expect_real_table(table, std::string(name) == "gt.vcf.gz" ? 257 : std::stoul(name + 1),
                          500);
        expect_same_across_threads({"--stats", in});
        expect_same_across_threads({"--adjust-BAF", "-1", "--truncate-BAF", in});
    }
}

TEST_F(ThreadCounts, SameTableForASampleSubset)
{
    const std::string in = dir->file("c1301.bcf");
    std::string table = expect_same_across_threads({"-s", "S00001,S00002,S00150,S00300", in});
    // The names of the subset, in the file's order.
    auto rows = parse_table(table);
    ASSERT_EQ(rows.size(), 5u);
    expect_same_across_threads({"-s", "^S00001,S00002", in});
}

// With --af the reader pairs each input record with one of a second file
// and hands on only the input's; with a region it jumps through the index.
TEST_F(ThreadCounts, SameTableWithFrequencyFileAndRegion)
{
    const std::string in = dir->file("c300.bcf"), sites = dir->file("c1301.bcf");
    index_csi(in);
    index_csi(sites);
    expect_real_table(expect_same_across_threads({"--af", sites, in}), 300, 100);
    expect_same_across_threads({"-r", "1:500000-3000000", in});
}

TEST_F(ThreadCounts, SameTableAndOutputWithPassThrough)
{
    const std::string in = dir->file("c300.bcf");
    const std::string bcf = dir->file("out.bcf"), vcf = dir->file("out.vcf.gz");
    expect_same_across_threads({"-o", bcf, "-O", "b", in}, {bcf});
    expect_same_across_threads({"-o", vcf, "-O", "z", "--write-index", in},
                               {vcf, vcf + ".csi"});
    // The pass-through file holds every record of the input, in order.
    EXPECT_EQ(vcf_records(bcf), vcf_records(in));
    EXPECT_EQ(vcf_records(vcf), vcf_records(in));
}

} // namespace
