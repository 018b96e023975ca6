// Outputs written under a temporary name beside their file and renamed over
// it once complete: a run that fails leaves the files of an earlier good run
// byte for byte and no temporary behind; a run that succeeds leaves its
// outputs under their own names (through links, which stay links), with the
// permissions a new file gets or the old file had; standard output and
// devices are written as they always were.
#include "testutil.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace testutil;

namespace {

/* The cohort of co as in.vcf.gz in dir, bgzipped in blocks of 20 records
   and indexed. */
std::string indexed_cohort(const temp_dir &dir, const cohort_opts &co)
{
    const std::string in = dir.file("in.vcf.gz");
    bgzip_in_blocks(cohort_vcf(co), in, 20);
    index_tbi(in);
    return in;
}

class StagedOutputs : public ::testing::Test {
  protected:
    void SetUp() override
    {
        cohort_opts co;
        co.n_records = 300;
        co.seed = 5;
        in = indexed_cohort(dir, co);
    }
    temp_dir dir;
    std::string in;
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

/* A table in a folder that takes no new file is written in place. A run
   that fails after opening it, at start-up or partway through its input,
   leaves the earlier good table byte for byte (each once left it empty);
   one that succeeds leaves exactly its own table in the same file, shorter
   or longer than the one before. The estimates, sources and sums files
   alike; each is compared with what the same run writes where it can
   stage. */
TEST_F(StagedOutputs, AFolderThatTakesNoNewFileKeepsAGoodTable)
{
    std::string why;
    if (!permission_bits_apply(&why)) GTEST_SKIP() << why;
    const std::string ro = dir.file("ro"), open = dir.file("open");
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    const std::vector<std::string> names{"est.tsv", "run.sums", "src.tsv"};  // sorted
    auto outputs = [](const std::string &folder, const std::vector<std::string> &rest) {
        std::vector<std::string> a{"-e",     folder + "/est.tsv",  "--sources",    folder + "/src.tsv",
                                   "--sums", folder + "/run.sums", "--source-min", "-1"};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    };
    auto tables = [&](const std::string &folder) {
        std::vector<std::string> t;
        for (const std::string &n : names) t.push_back(read_file(folder + "/" + n));
        return t;
    };
    auto staged_tables = [&](const std::vector<std::string> &rest) {
        run_result r = run_plugin(outputs(open, rest));
        EXPECT_EQ(r.status, 0) << r.err;
        return tables(open);
    };
    auto inode = [](const std::string &path) {
        struct stat sb;
        return stat(path.c_str(), &sb) == 0 ? sb.st_ino : (ino_t)0;
    };

    // The good tables, written while the folder still takes new files.
    ASSERT_EQ(run_plugin(outputs(ro, {in})).status, 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    const std::vector<std::string> good = tables(ro);
    EXPECT_EQ(good, staged_tables({in}));
    EXPECT_GT(parse_table(good[2]).size(), 30u) << "every sample has a sources row";
    const ino_t est_inode = inode(ro + "/est.tsv");

    std::string data = read_file(in);
    data[data.size() / 2] ^= 0x55;
    const std::string bad = dir.file("bad.vcf.gz");
    write_file(bad, data);
    refusal_opts o;
    o.last_line = true;  // htslib may report the damage first
    o.run.without_permission_overrides = true;
    const struct {
        const char *what;
        std::vector<std::string> rest;
        std::string message;
    } failures[] = {
        {"an -o that cannot be created", {"-o", dir.file("nodir/out.vcf.gz"), in},
         "[run] Error: cannot write to \"" + dir.file("nodir/out.vcf.gz") +
             "\": No such file or directory\n"},
        {"a new -o in that folder", {"-o", ro + "/out.vcf.gz", in},
         "[run] Error: cannot write to \"" + ro + "/out.vcf.gz\": Permission denied\n"},
        {"an input corrupt partway", {bad}, "Error: failed to read " + bad + ": the compressed data is corrupt\n"},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.what);
        expect_refused(outputs(ro, c.rest), c.message, o);
        EXPECT_EQ(tables(ro), good);
        EXPECT_EQ(folder_entries(ro), names);
    }

    // Shorter tables (three samples), then longer ones (every sample again):
    // the file holds the new bytes alone.
    const std::vector<std::string> successes[] = {{"-s", "S1,S2,S3", in}, {in}};
    for (const auto &rest : successes) {
        SCOPED_TRACE(rest.size());
        const std::vector<std::string> expected = staged_tables(rest);
        run_result r = run_plugin(outputs(ro, rest), o.run);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tables(ro), expected);
        EXPECT_EQ(folder_entries(ro), names);
        EXPECT_EQ(inode(ro + "/est.tsv"), est_inode) << "written in place";
    }
    EXPECT_EQ(tables(ro), good);
    chmod(ro.c_str(), 0755);
}

/* The events in folder while fn runs, in their order, for names that do
   not start with ".morvane-" (the temporaries): "-NAME" for a removal,
   "+NAME" for a file moved in, "*NAME" for a file created. */
std::vector<std::string> name_events(const std::string &folder, const std::function<void()> &fn)
{
    std::vector<std::string> events;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd < 0) return events;
    EXPECT_GE(inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
    fn();
    alignas(struct inotify_event) char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *ev = (const struct inotify_event *)p;
            p += sizeof(*ev) + ev->len;
            EXPECT_FALSE(ev->mask & IN_Q_OVERFLOW);
            if (!ev->len || strncmp(ev->name, ".morvane-", 9) == 0) continue;
            const char kind = ev->mask & IN_DELETE ? '-' : ev->mask & IN_MOVED_TO ? '+' : '*';
            events.push_back(kind + std::string(ev->name));
        }
    }
    close(fd);
    return events;
}

/* The pass-through output and its index land in one order: the old index
   is removed, then the file moved in, then its index. A run ended between
   any two of the steps leaves a file without an index, never a file beside
   another run's index (the index once went first). The index is no older
   than its file, to the nanosecond (htslib warns of an older one), and a
   region read through the pair is the input's. */
TEST_F(StagedOutputs, TheIndexLandsAfterItsFile)
{
    const run_result region_in = run_plugin({"-r", "1:1500-2500", in});
    ASSERT_EQ(region_in.status, 0) << region_in.err;
    for (const char *kind : {"csi", "tbi"}) {
        SCOPED_TRACE(kind);
        const std::string out = dir.file("out.vcf.gz"), index = out + "." + kind;
        const std::vector<std::string> args{"-e", "/dev/null", "-o", out,
                                            std::string("--write-index=") + kind, in};
        const std::string out_name = "out.vcf.gz", index_name = out_name + "." + kind;
        for (bool replacing : {false, true}) {
            SCOPED_TRACE(replacing ? "replacing a pair" : "a new pair");
            run_result r;
            const std::vector<std::string> events = name_events(dir.path(), [&] { r = run_plugin(args); });
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> expected{"+" + out_name, "+" + index_name};
            if (replacing) expected.insert(expected.begin(), "-" + index_name);
            EXPECT_EQ(events, expected);
            struct stat data_sb, index_sb;
            ASSERT_EQ(stat(out.c_str(), &data_sb), 0);
            ASSERT_EQ(stat(index.c_str(), &index_sb), 0);
            EXPECT_TRUE(index_sb.st_mtim.tv_sec > data_sb.st_mtim.tv_sec ||
                        (index_sb.st_mtim.tv_sec == data_sb.st_mtim.tv_sec &&
                         index_sb.st_mtim.tv_nsec >= data_sb.st_mtim.tv_nsec))
                << "the index " << index_sb.st_mtim.tv_sec << "." << index_sb.st_mtim.tv_nsec
                << " is older than its file " << data_sb.st_mtim.tv_sec << "." << data_sb.st_mtim.tv_nsec;
            const run_result region = run_plugin({"-r", "1:1500-2500", out});
            EXPECT_EQ(region.status, 0);
            EXPECT_EQ(region.err, "");
            EXPECT_EQ(region.out, region_in.out);
        }
        ASSERT_EQ(unlink(out.c_str()), 0);
        ASSERT_EQ(unlink(index.c_str()), 0);
    }
}

/* Every entry of a folder with its bytes. */
std::map<std::string, std::string> folder_contents(const std::string &folder)
{
    std::map<std::string, std::string> m;
    for (const std::string &e : folder_entries(folder)) m[e] = read_file(folder + "/" + e);
    return m;
}

/* A cohort whose estimates table (6 kB) is more than a pipe of one page
   holds: a run with its table on such a pipe, not read, waits there with
   its outputs written and locked. */
class Locks : public ::testing::Test {
  protected:
    void SetUp() override
    {
        cohort_opts co;
        co.n_samples = 400;
        co.n_records = 200;
        co.seed = 9;
        in = indexed_cohort(dir, co);
        region_in = run_plugin({"-r", "1:1500-2500", in});
        ASSERT_EQ(region_in.status, 0) << region_in.err;
    }
    /* Ends the held run and checks that it ended as a run alone does, and
       that its output reads through its index. */
    void expect_as_alone(process &first, const run_result &alone, const std::string &out)
    {
        const run_result r = first.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, alone.out);
        EXPECT_EQ(r.err, alone.err);
        const run_result region = run_plugin({"-r", "1:1500-2500", out});
        EXPECT_EQ(region.status, 0) << region.err;
        EXPECT_EQ(region.out, region_in.out);
    }
    temp_dir dir;
    std::string in;
    run_result region_in;
};

/* A run holds a lock on every file it writes from start-up to its end. A
   second run naming any of them while the first waits (its table in a full
   pipe) is refused at start-up with one line, and leaves every file of the
   folder, and the folder, as they were; the first then ends as it would
   have. The names are new (the first run's temporaries stand for them),
   there already (the first run locks the files it replaces), or in place
   already (the estimates and the output of --sources, between its
   passes). Two such runs once both ended 0, the file of one beside the
   index of the other. A run on other names of the folder meanwhile, and
   one beside a temporary that a killed run left, are not held back. */
TEST_F(Locks, ASecondRunOnTheSameNamesIsRefused)
{
    const std::string out = dir.file("out.vcf.gz"), index = out + ".csi";
    const std::string est = dir.file("est.tsv"), sums = dir.file("run.sums");
    const std::string alias = dir.file("alias.vcf.gz");
    ASSERT_EQ(symlink("out.vcf.gz", alias.c_str()), 0);
    // Left by a run that was killed: no process holds its lock.
    write_file(dir.file(".morvane-1-0.out.vcf.gz"), "stale\n");

    const std::vector<std::string> estimates_run{"-o", out, "--write-index", "--sums", sums, in};
    const std::vector<std::string> sources_run{"-e",       est, "-o", out, "--write-index", "--sources",
                                               "-",        "--source-min", "-1", in};
    const struct {
        const char *what;
        const std::vector<std::string> &first;
        bool fresh;               // its outputs removed after the run alone
        std::string not_written;  // a name of the second runs that the first does not write
    } phases[] = {
        {"new names", estimates_run, true, est},
        {"names there already", estimates_run, false, est},
        {"names in place already", sources_run, false, sums},
    };
    const struct {
        std::vector<std::string> args;
        std::string name;  // the one the message names
    } seconds[] = {
        {{"-e", "/dev/null", "-o", out, in}, out},
        {{"-e", "/dev/null", "-o", alias, in}, alias},
        {{"-e", index, in}, index},
        {{"-e", "/dev/null", "--sums", sums, in}, sums},
        {{"-e", est, in}, est},
    };
    const std::vector<std::string> others{"-e", dir.file("est2.tsv"), "-o", dir.file("out2.vcf.gz"),
                                          "--write-index", "--sums", dir.file("run2.sums"), in};
    for (const auto &phase : phases) {
        SCOPED_TRACE(phase.what);
        const run_result alone = run_plugin(phase.first);
        ASSERT_EQ(alone.status, 0) << alone.err;
        if (phase.fresh) {
            for (const std::string &f : {out, index, sums}) ASSERT_EQ(unlink(f.c_str()), 0);
        }
        run_opts held;
        held.stdout_pipe_size = 4096;
        process first = start_plugin(phase.first, held);
        ASSERT_TRUE(first.wait_until_output_full(60));
        const std::map<std::string, std::string> before = folder_contents(dir.path());
        for (const auto &s : seconds) {
            if (s.name == phase.not_written) continue;
            expect_refused(s.args, "Error: another run is writing to " + s.name + "\n");
            EXPECT_TRUE(folder_contents(dir.path()) == before) << "the folder changed";
        }
        const run_result other = run_plugin(others);
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_EQ(other.err, "");
        expect_as_alone(first, alone, out);
    }
    EXPECT_EQ(read_file(dir.file(".morvane-1-0.out.vcf.gz")), "stale\n");
}

/* Two runs started at the same moment on one new name: never both get past
   start-up (both may be refused). Each is held by its full pipe once past
   it, so two held at once would both write the name. */
TEST_F(Locks, TwoRunsStartedAtOnce)
{
    const std::string out = dir.file("out.vcf.gz");
    const std::vector<std::string> args{"-o", out, "--write-index", in};
    run_opts held;
    held.stdout_pipe_size = 4096;
    int refused = 0;
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        process a = start_plugin(args, held), b = start_plugin(args, held);
        const bool a_held = a.wait_until_output_full(60), b_held = b.wait_until_output_full(60);
        EXPECT_FALSE(a_held && b_held) << "both runs write " << out;
        for (process *p : {&a, &b}) {
            const run_result r = p->wait();
            if (r.status == 255) {
                EXPECT_EQ(r.err, "Error: another run is writing to " + out + "\n");
                refused++;
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
            }
        }
        unlink(out.c_str());
        unlink((out + ".csi").c_str());
    }
    EXPECT_GE(refused, 20);
    EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"in.vcf.gz", "in.vcf.gz.tbi"}));
}

/* In a folder that takes no new file the files are written in place, and
   the lock is on each file itself: a second run on one of them is refused
   as anywhere, and the first ends as it would have. */
TEST_F(Locks, InAFolderThatTakesNoNewFile)
{
    std::string why;
    if (!permission_bits_apply(&why)) GTEST_SKIP() << why;
    const std::string ro = dir.file("ro"), out = ro + "/out.vcf.gz", sums = ro + "/run.sums";
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    const std::vector<std::string> first_run{"-o", out, "--write-index", "--sums", sums, in};
    const run_result alone = run_plugin(first_run);
    ASSERT_EQ(alone.status, 0) << alone.err;
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    refusal_opts o;
    o.run.without_permission_overrides = true;
    run_opts held = o.run;
    held.stdout_pipe_size = 4096;
    process first = start_plugin(first_run, held);
    ASSERT_TRUE(first.wait_until_output_full(60));
    const std::map<std::string, std::string> before = folder_contents(ro);
    for (const std::string &name : {out, out + ".csi", sums}) {
        expect_refused({"-e", "/dev/null", "--sums", name, in}, "Error: another run is writing to " + name + "\n", o);
        EXPECT_TRUE(folder_contents(ro) == before) << "the folder changed";
    }
    expect_as_alone(first, alone, out);
    EXPECT_EQ(folder_entries(ro), (std::vector<std::string>{"out.vcf.gz", "out.vcf.gz.csi", "run.sums"}));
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
