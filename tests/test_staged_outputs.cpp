// Outputs written under a temporary name beside their file and renamed over
// it once complete: a run that fails leaves the files of an earlier good run
// byte for byte and no temporary behind; a run that succeeds leaves its
// outputs under their own names (through links, which stay links), with the
// permissions a new file gets or the old file had; standard output and
// devices are written as they always were.
#include "testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace testutil;

namespace {

class StagedOutputs : public ::testing::Test {
  protected:
    void SetUp() override
    {
        cohort_opts co;
        co.n_records = 300;
        co.seed = 5;
        text = cohort_vcf(co);
        in = dir.file("in.vcf.gz");
        bgzip_in_blocks(text, in, 20);
        index_tbi(in);
    }
    temp_dir dir;
    std::string text, in;
};

/* The bytes of each file. */
std::map<std::string, std::string> contents(const std::vector<std::string> &paths)
{
    std::map<std::string, std::string> m;
    for (const std::string &p : paths) m[p] = read_file(p);
    return m;
}

mode_t file_mode(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : (mode_t)-1;
}

/* A good run writes every output, and each failed run after it, whether it
   fails at set-up after the tables are opened, on a damaged block of its
   input after the last record, or on the index at the very end, leaves
   them byte for byte, and no file of its own in the folder. Each of these
   once left the estimates and sources files empty (and the VCF output
   rewritten or cut). */
TEST_F(StagedOutputs, FailedRunLeavesTheFilesOfAGoodOne)
{
    const std::string est = dir.file("est.tsv"), src = dir.file("src.tsv");
    const std::string sums = dir.file("run.sums");
    const std::string out = dir.file("out.vcf.gz"), index = out + ".csi";
    // Every sample flagged, so the sources table has a row for each; every
    // output the run can write at once, each staged.
    const std::vector<std::string> outputs{"-e",         est,  "--sources", src, "--sums",
                                           sums,         "--source-min", "-1"};
    std::vector<std::string> good = outputs;
    good.insert(good.end(), {"-o", out, "--write-index", in});
    run_result r = run_plugin(good);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // The same tables as printed on standard output, under their names.
    EXPECT_EQ(read_file(est), run_plugin({in}).out);
    std::vector<std::string> to_stdout{"-e", "/dev/null", "--sources", "-", "--source-min", "-1", in};
    EXPECT_EQ(read_file(src), run_plugin(to_stdout).out);
    EXPECT_EQ(parse_table(read_file(src)).size(), 31u);
    EXPECT_EQ(vcf_records(out), vcf_records(in));
    // The index is the output's: a region read through it.
    const run_result region_in = run_plugin({"-r", "1:1500-2500", in});
    ASSERT_EQ(region_in.status, 0) << region_in.err;
    EXPECT_EQ(run_plugin({"-r", "1:1500-2500", out}).out, region_in.out);

    // The sums as a run writing them alone writes them.
    const std::string sums_alone = dir.file("alone.sums");
    ASSERT_EQ(run_plugin({"-e", "/dev/null", "--sums", sums_alone, in}).status, 0);
    EXPECT_EQ(read_file(sums), read_file(sums_alone));
    ASSERT_EQ(unlink(sums_alone.c_str()), 0);

    const std::map<std::string, std::string> before = contents({est, src, sums, out, index});
    const std::vector<std::string> entries = folder_entries(dir.path());

    // A damaged compressed block in the middle: the CRC fails once read.
    std::string data = read_file(in);
    data[data.size() / 2] ^= 0x55;
    const std::string bad = dir.file("bad.vcf.gz");
    write_file(bad, data);
    std::vector<std::string> entries_with_bad = entries;
    entries_with_bad.push_back("bad.vcf.gz");
    std::sort(entries_with_bad.begin(), entries_with_bad.end());
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string message;  // the last line of standard error
    } cases[] = {
        {"an index asked for a plain VCF", {"-o", dir.file("plain.vcf"), "--write-index", in},
         "Error: failed to initialise index for " + dir.file("plain.vcf") + "\n"},
        {"a damaged input", {"-o", out, "--write-index", bad},
         "Error: failed to read " + bad + ": the compressed data is corrupt\n"},
        {"an index in a folder that is not there",
         {"-o", out + "##idx##" + dir.file("nodir/out.csi"), "--write-index", in},
         "Error: cannot write to index " + dir.file("nodir/out.csi") + "\n"},
    };
    refusal_opts after_htslib;  // htslib may report the damage first
    after_htslib.last_line = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = outputs;
        args.insert(args.end(), c.args.begin(), c.args.end());
        expect_refused(args, c.message, after_htslib);
        for (const auto &f : before)
            EXPECT_TRUE(read_file(f.first) == f.second) << f.first << " changed";
        EXPECT_EQ(folder_entries(dir.path()), entries_with_bad);
    }
}

/* An output named through a link to an existing file replaces that file
   and leaves the link as it was; the file keeps its mode. The index's name
   is the name given with .csi, beside the link, as before. */
TEST_F(StagedOutputs, ThroughALinkTheFileIsReplaced)
{
    const std::string real = dir.file("real");
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    const std::string est = real + "/est.tsv", vcf = real + "/out.vcf.gz";
    write_file(est, "old\n");
    write_file(vcf, "old\n");
    ASSERT_EQ(chmod(est.c_str(), 0604), 0);
    ASSERT_EQ(chmod(vcf.c_str(), 0640), 0);
    const std::string est_link = dir.file("est-link.tsv"), vcf_link = dir.file("out-link.vcf.gz");
    ASSERT_EQ(symlink("real/est.tsv", est_link.c_str()), 0);
    ASSERT_EQ(symlink(vcf.c_str(), vcf_link.c_str()), 0);

    run_result r = run_plugin({"-e", est_link, "-o", vcf_link, "--write-index", in});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(est), run_plugin({in}).out);
    EXPECT_EQ(vcf_records(vcf), vcf_records(in));
    EXPECT_EQ(file_mode(est), 0604u);
    EXPECT_EQ(file_mode(vcf), 0640u);
    for (const auto &l : {std::make_pair(est_link, std::string("real/est.tsv")), std::make_pair(vcf_link, vcf)}) {
        struct stat sb;
        ASSERT_EQ(lstat(l.first.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISLNK(sb.st_mode)) << l.first;
        char target[4096] = {0};
        ASSERT_GT(readlink(l.first.c_str(), target, sizeof(target) - 1), 0);
        EXPECT_EQ(target, l.second);
    }
    EXPECT_EQ(folder_entries(real), (std::vector<std::string>{"est.tsv", "out.vcf.gz"}));
    EXPECT_EQ(folder_entries(dir.path()),
              (std::vector<std::string>{"est-link.tsv", "in.vcf.gz", "in.vcf.gz.tbi", "out-link.vcf.gz",
                                        "out-link.vcf.gz.csi", "real"}));
    const run_result region_in = run_plugin({"-r", "1:1500-2500", in});
    ASSERT_EQ(region_in.status, 0) << region_in.err;
    EXPECT_EQ(run_plugin({"-r", "1:1500-2500", vcf_link}).out, region_in.out);
}

/* A chain of n links, l0 to l(n-1), alternating between the folders a and
   b of dir, each naming the next relative to its own folder; the last names
   end.tsv, not yet there, in the folder after it. Returns the first link and
   sets *end. */
std::string link_chain(const std::string &dir, int n, std::string *end)
{
    for (const char *f : {"", "/a", "/b"}) EXPECT_EQ(mkdir((dir + f).c_str(), 0755), 0);
    for (int i = 0; i < n; i++) {
        const char *here = i % 2 ? "b" : "a", *next = i % 2 ? "a" : "b";
        const std::string target =
            std::string("../") + next + "/" + (i == n - 1 ? "end.tsv" : "l" + std::to_string(i + 1));
        EXPECT_EQ(symlink(target.c_str(), (dir + "/" + here + "/l" + std::to_string(i)).c_str()), 0);
    }
    *end = dir + "/" + (n % 2 ? "b" : "a") + "/end.tsv";
    return dir + "/a/l0";
}

/* Output names through links go as far as the kernel goes, 40 links, and
   no further. A chain of 40 to a file not yet there is followed: the table
   is staged beside that file and lands in it, the links stay, and another
   output naming that file is refused as the same file. One of 41 links, or
   a loop, is what the kernel refuses too: each output so named fails as
   its open does, and nothing is made. */
TEST_F(StagedOutputs, LinkChainsAndLoops)
{
    std::string end40, end41;
    const std::string chain40 = link_chain(dir.file("c40"), 40, &end40);
    const std::string chain41 = link_chain(dir.file("c41"), 41, &end41);
    const std::string self = dir.file("self"), loop = dir.file("loop1");
    ASSERT_EQ(symlink("self", self.c_str()), 0);
    ASSERT_EQ(symlink("loop2", loop.c_str()), 0);
    ASSERT_EQ(symlink("loop1", dir.file("loop2").c_str()), 0);

    run_result r = run_plugin({"-e", chain40, in});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(end40), run_plugin({in}).out);
    struct stat sb;
    ASSERT_EQ(lstat(chain40.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    ASSERT_EQ(unlink(end40.c_str()), 0);

    const std::vector<std::string> a40 = folder_entries(dir.file("c40/a")), b40 = folder_entries(dir.file("c40/b"));
    const std::vector<std::string> a41 = folder_entries(dir.file("c41/a")), b41 = folder_entries(dir.file("c41/b"));
    const std::vector<std::string> top = folder_entries(dir.path());
    const std::string eloop = "Too many levels of symbolic links";
    refusal_opts after_htslib;  // htslib reports the failed open first
    after_htslib.last_line = true;
    expect_refused({"-e", chain40, "--sums", end40, in},
                   "Error: the sums file " + end40 + " and the estimates file " + chain40 + " are the same file\n");
    for (const std::string &name : {chain41, self, loop}) {
        expect_refused({"-e", name, in}, "Error: cannot write to " + name + "\n");
        expect_refused({"--sums", name, in}, "Error: cannot write to " + name + "\n");
        expect_refused({"-e", "/dev/null", "--sources", name, in}, "Error: cannot write to " + name + "\n");
        expect_refused({"-e", "/dev/null", "-o", name, in},
                       "[run] Error: cannot write to \"" + name + "\": " + eloop + "\n", after_htslib);
    }
    EXPECT_EQ(folder_entries(dir.file("c40/a")), a40);
    EXPECT_EQ(folder_entries(dir.file("c40/b")), b40);
    EXPECT_EQ(folder_entries(dir.file("c41/a")), a41);
    EXPECT_EQ(folder_entries(dir.file("c41/b")), b41);
    EXPECT_EQ(folder_entries(dir.path()), top);
}

/* A new file gets what fopen would give it: 0666 less the umask. */
TEST_F(StagedOutputs, NewFilesTakeTheUmask)
{
    const struct {
        mode_t umask, mode;
    } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.umask);
        const std::string est = dir.file("est.tsv"), out = dir.file("out.vcf.gz");
        unlink(est.c_str());
        unlink(out.c_str());
        unlink((out + ".csi").c_str());
        const mode_t old = umask(c.umask);
        run_result r = run_plugin({"-e", est, "-o", out, "--write-index", in});
        umask(old);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(file_mode(est), c.mode);
        EXPECT_EQ(file_mode(out), c.mode);
        EXPECT_EQ(file_mode(out + ".csi"), c.mode);
    }
}

/* A writable file in a folder that takes no new file cannot be staged: it
   is written in place, as before, and a new name there fails as before.
   Root writes through missing write permission: the runs go without the
   capabilities that allow it. */
TEST_F(StagedOutputs, AFolderThatTakesNoNewFile)
{
    std::string why;
    if (!permission_bits_apply(&why)) GTEST_SKIP() << why;
    refusal_opts o;
    o.run.without_permission_overrides = true;
    const std::string ro = dir.file("ro"), est = ro + "/est.tsv";
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    write_file(est, "old\n");
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    run_result r = run_plugin({"-e", est, in}, o.run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(est), run_plugin({in}).out);
    expect_refused({"-e", ro + "/new.tsv", in}, "Error: cannot write to " + ro + "/new.tsv\n", o);
    EXPECT_EQ(folder_entries(ro), std::vector<std::string>{"est.tsv"});
    chmod(ro.c_str(), 0755);
}

/* Standard output named as a file (/dev/stdout) is written where it stands,
   also when it is a regular file: a file renamed over it would be cut off
   from the stream. Its inode stays. */
TEST_F(StagedOutputs, StandardOutputByNameIsWrittenInPlace)
{
    run_opts o;
    o.stdout_file = dir.file("stdout.txt");
    write_file(o.stdout_file, "");
    struct stat before, after;
    ASSERT_EQ(stat(o.stdout_file.c_str(), &before), 0);
    run_result r = run_plugin({"-e", "/dev/stdout", in}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(o.stdout_file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(o.stdout_file), run_plugin({in}).out);
}

} // namespace
