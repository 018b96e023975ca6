// The process runner that every other test and the benchmark driver start
// programs with: each of its settings on a small system program whose
// behaviour is known.
#include "testutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace testutil;

namespace {

/* A child writing to a pipe without a reader: with SIGPIPE at its default
   the write ends it by that signal, even when this process ignores SIGPIPE;
   with SIGPIPE ignored the write fails with EPIPE and coreutils' echo says
   so and exits with status 1. */
TEST(ProcessRunner, SigpipeSetting)
{
    struct sigaction ignore, old;
    ignore = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "ignored" : "default");
        run_opts o;
        o.stdout_closed_pipe = true;
        o.ignore_sigpipe = ignored;
        run_result r = run_command({"/bin/echo", "hi"}, o);
        EXPECT_EQ(r.error, "");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signaled, !ignored);
        EXPECT_EQ(r.signal, ignored ? 0 : SIGPIPE);
        EXPECT_EQ(r.status, ignored ? 1 : -1);
        EXPECT_EQ(r.err, ignored ? "/bin/echo: write error: Broken pipe\n" : "");
    }
    sigaction(SIGPIPE, &old, nullptr);
}

/* The input pipe, written in parts while the child runs, then closed. */
TEST(ProcessRunner, InputWrittenInParts)
{
    run_opts o;
    o.stdin_pipe = true;
    process p({"/bin/cat"}, o);
    ASSERT_TRUE(p.write_input("first part\n", 11));
    ASSERT_TRUE(p.write_input("second\n", 7));
    p.close_input();
    run_result r = p.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "first part\nsecond\n");
}

/* A child that stops reading: writing 1 MiB (far more than a pipe holds)
   fails instead of ending this process, and the child's own status stays. */
TEST(ProcessRunner, InputToAChildThatStoppedReading)
{
    run_opts o;
    o.stdin_pipe = true;
    process p({"/usr/bin/head", "-c", "3"}, o);
    const std::string data(1 << 20, 'a');
    EXPECT_FALSE(p.write_input(data.data(), data.size()));
    run_result r = p.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "aaa");
}

/* Standard output into a pipe of a chosen size: a child writing 8 KiB
   fills a pipe of one page and waits there, and all it wrote arrives once
   wait() reads the pipe; in a pipe of 64 KiB the same child never waits
   and ends. A child writing nothing is seen to end, not to be held. */
TEST(ProcessRunner, StandardOutputPipeOfAChosenSize)
{
    const std::vector<std::string> writer{"/bin/sh", "-c", "head -c 8192 /dev/zero; echo done >&2"};
    struct {
        int pipe_size;
        std::vector<std::string> argv;
        bool held;
        size_t out_size;
        const char *err;
    } cases[] = {
        {4096, writer, true, 8192, "done\n"},
        {65536, writer, false, 8192, "done\n"},
        {4096, {"/bin/true"}, false, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pipe_size) + " " + c.argv.back());
        run_opts o;
        o.stdout_pipe_size = c.pipe_size;
        process p(c.argv, o);
        EXPECT_EQ(p.wait_until_output_full(10), c.held);
        run_result r = p.wait();
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.out_size, '\0'));
        EXPECT_EQ(r.err, c.err);
    }
}

/* A held child that never ends is killed at the time bound, and what it
   wrote before is kept. */
TEST(ProcessRunner, StandardOutputPipeAndTheTimeBound)
{
    run_opts o;
    o.stdout_pipe_size = 4096;
    o.timeout_s = 1;
    process p({"/bin/sh", "-c", "echo first; exec sleep 30"}, o);
    EXPECT_FALSE(p.wait_until_output_full(0.2));
    run_result r = p.wait();
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(r.seconds, 30.0);
    EXPECT_EQ(r.out, "first\n");
}

/* Added variables replace the inherited ones of their name, the last of a
   name winning; the folder is the one asked for. */
TEST(ProcessRunner, EnvironmentAndFolder)
{
    temp_dir t;
    setenv("MORVANE_RUNNER_TEST", "inherited", 1);
    run_opts o;
    o.env = {"MORVANE_RUNNER_TEST=first", "MORVANE_RUNNER_TEST=second"};
    o.cwd = t.path();
    run_result r = run_command({"/bin/sh", "-c", "echo \"$MORVANE_RUNNER_TEST\"; env | grep -c ^MORVANE_RUNNER_TEST=; pwd -P"}, o);
    unsetenv("MORVANE_RUNNER_TEST");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "second\n1\n" + t.path() + "\n");
}

/* Over the time bound the child is killed; the wall time covers the bound. */
TEST(ProcessRunner, TimeBound)
{
    run_opts o;
    o.timeout_s = 1;
    run_result r = run_command({"/bin/sleep", "30"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_LT(r.seconds, 30.0);
}

/* Wall time and peak memory of the child, as the benchmark reads them: dd
   reads one 64 MiB block into a buffer of that size; sleep takes at least
   its 0.3 seconds. */
TEST(ProcessRunner, WallTimeAndPeakMemory)
{
    run_opts o;
    o.timeout_s = 0;  // no bound: the benchmark's setting
    run_result dd = run_command({"/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=64M", "count=1", "status=none"}, o);
    EXPECT_EQ(dd.status, 0) << dd.err;
    EXPECT_GE(dd.max_rss_kb, 64 * 1024);
    run_result sleep = run_command({"/bin/sleep", "0.3"}, o);
    EXPECT_EQ(sleep.status, 0) << sleep.err;
    EXPECT_GE(sleep.seconds, 0.3);
    EXPECT_LT(sleep.max_rss_kb, 64 * 1024);
}

/* Without the permission overrides the modes apply to the child, root or
   not, and it keeps its user: a file of mode 000 is unreadable, a folder of
   mode 555 takes no new file. Root without the setting passes over both. */
TEST(ProcessRunner, WithoutPermissionOverrides)
{
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "running as root without util-linux's setpriv";
    temp_dir t;
    const std::string locked = t.file("locked"), ro = t.file("ro");
    write_file(locked, "x\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    const std::vector<std::string> argv{"/bin/sh", "-c", "id -u; cat \"$0\"; touch \"$1/new\"", locked, ro};
    const std::string uid = std::to_string(geteuid()) + "\n";
    run_opts o;
    o.without_permission_overrides = true;
    run_result r = run_command(argv, o);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, uid);
    EXPECT_EQ(r.err, "cat: " + locked + ": Permission denied\ntouch: cannot touch '" + ro +
                         "/new': Permission denied\n");
    EXPECT_EQ(folder_entries(ro), std::vector<std::string>{});
    if (geteuid() != 0) return;
    r = run_command(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, uid + "x\n");
    EXPECT_EQ(folder_entries(ro), std::vector<std::string>{"new"});
}

/* A program that cannot be executed: the child exits with 127, as a shell's
   does. */
TEST(ProcessRunner, ProgramThatIsNotThere)
{
    run_result r = run_command({"/nonexistent/program"});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 127);
    EXPECT_FALSE(r.signaled);
}

} // namespace
