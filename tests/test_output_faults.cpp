// Outputs that cannot be written: the estimates table (standard output or
// -e) and the pass-through output (-o), to a full device, to a pipe whose
// reader has gone, to a folder that is not there or goes away during the
// run, and to a read-only file. None of these may end with status 0.
#include "testutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace testutil;

namespace {

/* 30 samples (no warning on standard error) and n_records markers; about
   370 bytes of VCF text per record, after a header of 900. */
std::string cohort(int n_records)
{
    cohort_opts o;
    o.n_records = n_records;
    return cohort_vcf(o);
}

/* A refusal whose message, the failed write's, ends standard error. */
refusal_opts write_failure()
{
    refusal_opts o;
    o.last_line = true;
    return o;
}

/* Standard output the write end of a pipe that has no reader left (its read
   end is closed before the child starts, so every write meets a closed
   pipe). With ignore_sigpipe the child starts with SIGPIPE ignored, as it
   is under some supervisors, and a write fails with EPIPE instead of ending
   the process. */
run_opts into_closed_pipe(bool ignore_sigpipe)
{
    run_opts o;
    o.stdout_closed_pipe = true;
    o.ignore_sigpipe = ignore_sigpipe;
    o.timeout_s = 60;
    return o;
}

class OutputFaults : public ::testing::Test {
  protected:
    void SetUp() override
    {
        small = dir.file("small.vcf");
        write_file(small, cohort(20));    // 8 kB: every output fits a buffer
        large = dir.file("large.vcf");
        write_file(large, cohort(2000));  // 740 kB: outputs overflow their buffers
    }
    temp_dir dir;
    std::string small, large;
};

/* ---------------------------------------------------------------------------
   A full device
   ------------------------------------------------------------------------ */

/* The table to a full device (every write(2) to /dev/full fails with
   ENOSPC), on standard output and as -e. A table that fits the stream's
   buffer (30 lines) fails when it is flushed at the end; a longer one (3,000
   lines, from a header without records) on a write. Either way standard
   error holds the one message. */
TEST_F(OutputFaults, TableToAFullDevice)
{
    std::string wide = dir.file("wide.vcf");
    write_file(wide, array_header(sample_names(3000)));
    struct {
        const char *what;
        std::vector<std::string> args;
        bool stdout_full;
        const char *message;
    } cases[] = {
        {"standard output, 30 lines", {small}, true, "Error: cannot write to -\n"},
        {"standard output, 3,000 lines", {wide}, true, "Error: cannot write to -\n"},
        {"-e, 30 lines", {"-e", "/dev/full", small}, false, "Error: cannot write to /dev/full\n"},
        {"-e, 3,000 lines", {"-e", "/dev/full", wide}, false, "Error: cannot write to /dev/full\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        refusal_opts o;
        if (c.stdout_full) o.run.stdout_file = "/dev/full";
        expect_refused(c.args, c.message, o);
    }
}

/* The pass-through output to a full device, in each format. Output that
   fits the writer's buffers fails on the final close: the header and two
   records compress to a few hundred bytes, far below one BGZF block, and
   htslib's file layer keeps what BGZF hands it in its own buffer (4 kB on
   /dev/full), so nothing reaches the device before hts_close writes the
   last block and the end-of-file marker. Longer output overflows those
   buffers while records are copied, and a record's write fails. The output
   is closed before the table is written, so a failed run leaves no table:
   no estimates file is made, and standard output stays empty. */
TEST_F(OutputFaults, PassThroughToAFullDevice)
{
    std::string tiny = dir.file("tiny.vcf");
    write_file(tiny, cohort(2));  // 1.6 kB
    for (const char *type : {"v", "z", "b", "u"}) {
        for (const std::string &in : {tiny, large}) {
            SCOPED_TRACE(std::string("-O ") + type + " " + in);
            const std::string message = in == tiny ? "Close failed /dev/full\n"
                                                   : "[run] Error: cannot write to /dev/full\n";
            std::string est = dir.file("est.txt");
            expect_refused({"-e", est, "-o", "/dev/full", "-O", type, in}, message, write_failure());
            EXPECT_FALSE(file_exists(est));
            expect_refused({"-o", "/dev/full", "-O", type, in}, message, write_failure());
        }
    }
}

/* An index that cannot be written (its name is taken by a folder): the
   output itself is complete, but the run fails, and without a table. */
TEST_F(OutputFaults, IndexThatCannotBeWritten)
{
    std::string out = dir.file("out.vcf.gz");
    ASSERT_EQ(mkdir((out + ".csi").c_str(), 0755), 0);
    expect_refused({"-o", out, "--write-index", small}, "Error: cannot write to index " + out + ".csi\n",
                   write_failure());
}

/* ---------------------------------------------------------------------------
   A pipe without a reader
   ------------------------------------------------------------------------ */

/* Standard output a pipe whose reader has gone, as after `| head -1`. With
   SIGPIPE at its default, as bcftools and htslib leave it, the first write
   ends the process by that signal: the plugin leaves the host's signal
   handling alone, and a death by signal is never taken for success (a shell
   reports 141). With SIGPIPE ignored by whoever started the process, the
   write fails with EPIPE, and the run must stop with the message of a failed
   write. Both for the table and for the pass-through output on "-". */
TEST_F(OutputFaults, ClosedPipe)
{
    std::string est = dir.file("est.txt"), tiny = dir.file("tiny.vcf");
    write_file(tiny, cohort(2));
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"table, small", {small}, "Error: cannot write to -\n"},
        {"table, 3,000 lines", {dir.file("wide.vcf")}, "Error: cannot write to -\n"},
        {"VCF output", {"-e", est, "-o", "-", large}, "[run] Error: cannot write to -\n"},
        {"VCF output within one buffer", {"-e", est, "-o", "-", tiny}, "Close failed -\n"},
        {"BCF output", {"-e", est, "-o", "-", "-O", "b", large}, "[run] Error: cannot write to -\n"},
    };
    write_file(dir.file("wide.vcf"), array_header(sample_names(3000)));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_result dead = run_plugin(c.args, into_closed_pipe(false));
        ASSERT_FALSE(dead.timed_out);
        EXPECT_TRUE(dead.signaled) << "status " << dead.status << "\n" << dead.err;
        EXPECT_EQ(dead.signal, SIGPIPE);
        refusal_opts o = write_failure();
        o.run = into_closed_pipe(true);
        expect_refused(c.args, c.message, o);
    }
}

/* ---------------------------------------------------------------------------
   A folder that is not there, or goes away
   ------------------------------------------------------------------------ */

/* Every output named inside a folder that does not exist (any more) is
   refused when it is opened, before the input is read. */
TEST_F(OutputFaults, FolderThatIsGone)
{
    std::string gone = dir.file("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    std::string est = dir.file("est.txt");
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"table", {"-e", gone + "/est.txt", small}, "Error: cannot write to " + gone + "/est.txt\n"},
        {"VCF output", {"-e", est, "-o", gone + "/out.vcf", small},
         "[run] Error: cannot write to \"" + gone + "/out.vcf\": No such file or directory\n"},
        {"BCF output", {"-e", est, "-o", gone + "/out.bcf", small},
         "[run] Error: cannot write to \"" + gone + "/out.bcf\": No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(c.args, c.message, write_failure());
    }
}

/* The folder of an indexed output removed while the run reads its input
   (fed through a pipe, held open until the folder is gone). The files open
   at that point stay writable, as they do on any POSIX system, but the index
   is created only at the end, in a folder that no longer exists. */
TEST_F(OutputFaults, FolderRemovedDuringTheRun)
{
    std::string out_dir = dir.file("out");
    ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
    std::string out = out_dir + "/out.vcf.gz", est = out_dir + "/est.txt";
    std::string text = read_file(large);
    size_t half = text.size() / 2;

    run_opts o;
    o.stdin_pipe = true;
    o.stdout_file = "/dev/null";
    process p = start_plugin({"-e", est, "-o", out, "--write-index"}, o);
    ASSERT_TRUE(p.write_input(text.data(), half));
    // Set-up opens both outputs once the header is read, each under a
    // temporary name in the folder, and the index's place is taken too.
    for (int i = 0; i < 5000 && folder_entries(out_dir).size() < 3; i++) usleep(2000);
    ASSERT_EQ(folder_entries(out_dir).size(), 3u);
    ASSERT_EQ(system(("rm -rf '" + out_dir + "'").c_str()), 0);
    bool fed = p.write_input(text.data() + half, text.size() - half);
    run_result r = p.wait();
    ASSERT_TRUE(fed) << "the run stopped reading its input: " << r.err;
    EXPECT_FALSE(r.signaled) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(last_line(r.err), "Error: cannot write to index " + out + ".csi\n") << r.err;
}

/* ---------------------------------------------------------------------------
   A read-only file
   ------------------------------------------------------------------------ */

/* Root writes through missing write permission: the runs go without the
   capabilities that allow it. */
TEST_F(OutputFaults, ReadOnlyFile)
{
    std::string why;
    if (!permission_bits_apply(&why)) GTEST_SKIP() << why;
    refusal_opts o = write_failure();
    o.run.without_permission_overrides = true;
    std::string ro = dir.file("ro.txt"), ro_vcf = dir.file("ro.vcf"), est = dir.file("est.txt");
    write_file(ro, "old\n");
    write_file(ro_vcf, "old\n");
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    ASSERT_EQ(chmod(ro_vcf.c_str(), 0444), 0);
    expect_refused({"-e", ro, small}, "Error: cannot write to " + ro + "\n", o);
    EXPECT_EQ(read_file(ro), "old\n");
    expect_refused({"-e", est, "-o", ro_vcf, small},
                   "[run] Error: cannot write to \"" + ro_vcf + "\": Permission denied\n", o);
    EXPECT_EQ(read_file(ro_vcf), "old\n");
}

} // namespace
