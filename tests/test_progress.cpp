// The progress line: its text, where its share done comes from, and a run
// on a real (pseudo-)terminal against one whose standard error is not.
#include "plugins/io.h"
#include "plugins/options.h"
#include "plugins/progress.h"
#include "testutil.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <htslib/synced_bcf_reader.h>

using namespace testutil;
using namespace morvane;

namespace {

std::string format(const progress_snapshot_t &s, int width = 0, size_t size = 256)
{
    std::vector<char> buf(size);
    size_t len = progress_format(buf.data(), size, &s, width);
    EXPECT_EQ(len, strlen(buf.data()));
    return std::string(buf.data());
}

} // namespace

// Rates are records over elapsed seconds; the time left is elapsed times
// (1 - share) / share, shown from one second on.
TEST(ProgressLine, Text)
{
    struct {
        progress_snapshot_t s;
        const char *text;
    } cases[] = {
        {{"Morvane", 0, nullptr, 0, 0, -1}, "Morvane: 0 records"},
        {{"Morvane", 9120, "1", 9120000, 0.25, 0.182},
         "Morvane: 9120 records, at 1:9120000, 36480/s, 18.2%"},
        {{"Morvane", 300, "1", 3000, 0.5, -1}, "Morvane: 300 records, at 1:3000, 600/s"},
        {{"Morvane sources", 1000, "chrX", 5, 2.0, 0.25},
         "Morvane sources: 1000 records, at chrX:5, 500/s, 25.0%, 6s left"},
        {{"Morvane", 6000, "2", 7, 60, 0.25}, "Morvane: 6000 records, at 2:7, 100/s, 25.0%, 3m00s left"},
        {{"Morvane", 100, "2", 7, 100, 0.01}, "Morvane: 100 records, at 2:7, 1/s, 1.0%, 2h45m left"},
        {{"Morvane", 100, "2", 7, 10, 1.0}, "Morvane: 100 records, at 2:7, 10/s, 100.0%"},
        {{"Morvane", 100, "2", 7, 10, 0}, "Morvane: 100 records, at 2:7, 10/s, 0.0%"},
    };
    for (const auto &c : cases) EXPECT_EQ(format(c.s), c.text);

    // Never wider than the terminal less one column, so that it cannot wrap;
    // never past the buffer.
    const progress_snapshot_t s = cases[3].s;
    EXPECT_EQ(format(s, 20), std::string(cases[3].text).substr(0, 19));
    EXPECT_EQ(format(s, 1), "");
    EXPECT_EQ(format(s, 0, 12), std::string(cases[3].text).substr(0, 11));
    EXPECT_EQ(format(s, 0, 1), "");
}

namespace {

struct measured {
    int share;
    int64_t size;
    uint64_t total;
};

measured measure(const std::string &input, const char *regions = nullptr,
                 const char *af = nullptr)
{
    settings_t args;
    settings_init(&args);
    args.input_fname = input.c_str();
    args.regions_list = regions;
    args.af_fname = af;
    input_t in;
    memset(&in, 0, sizeof(in));
    std::unique_ptr<bcf_srs_t, void (*)(bcf_srs_t *)> srs(bcf_sr_init(), bcf_sr_destroy);
    open_input(srs.get(), &args, &in, 0);
    progress_t p;
    memset(&p, 0, sizeof(p));
    progress_measure(&p, &args, srs.get());
    return {p.share, p.size, p.total};
}

} // namespace

// The share done: a file read whole by its compressed offset against its
// size; whole contigs read through the index (named by -r, or every contig
// with --af) by the index's record counts (each contig once); parts of
// contigs and plain text not at all.
TEST(ProgressLine, WhereTheShareComesFrom)
{
    temp_dir dir;
    cohort_opts o;
    o.n_records = 100;  // 50 on contig 1, 50 on contig 2
    write_file(dir.file("in.vcf"), cohort_vcf(o));
    const std::string vcf = dir.file("in.vcf"), gz = dir.file("in.vcf.gz"), bcf = dir.file("in.bcf");
    bgzip_file(vcf, gz);
    index_tbi(gz);
    convert_vcf(vcf, bcf, "wb");
    index_csi(bcf);
    struct stat sb;
    for (const std::string &f : {gz, bcf}) {
        SCOPED_TRACE(f);
        ASSERT_EQ(stat(f.c_str(), &sb), 0);
        measured m = measure(f);
        EXPECT_EQ(m.share, PROGRESS_SHARE_BYTES);
        EXPECT_EQ(m.size, (int64_t)sb.st_size);
        struct {
            const char *regions;
            int share;
            uint64_t total;
        } cases[] = {
            {"1", PROGRESS_SHARE_RECORDS, 50},
            {"2", PROGRESS_SHARE_RECORDS, 50},
            {"1,2", PROGRESS_SHARE_RECORDS, 100},
            {"2,1,2", PROGRESS_SHARE_RECORDS, 100},
            {"1:1-", PROGRESS_SHARE_RECORDS, 50},
            {"1:1-100000000", PROGRESS_SHARE_RECORDS, 50},  // the header's length
            {"1:1-2000", PROGRESS_SHARE_NONE, 0},
            {"1,2:500-", PROGRESS_SHARE_NONE, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.regions);
            m = measure(f, c.regions);
            EXPECT_EQ(m.share, c.share);
            EXPECT_EQ(m.total, c.total);
        }
        // With --af the reader visits every contig of the index by itself.
        m = measure(f, nullptr, gz.c_str());
        EXPECT_EQ(m.share, PROGRESS_SHARE_RECORDS);
        EXPECT_EQ(m.total, 100u);
        m = measure(f, "2", gz.c_str());
        EXPECT_EQ(m.share, PROGRESS_SHARE_RECORDS);
        EXPECT_EQ(m.total, 50u);
    }
    EXPECT_EQ(measure(vcf).share, PROGRESS_SHARE_NONE);
}

namespace {

/* Writes text into the FIFO fifo from a child process: the first
   first_bytes, a pause of pause_ms, then the rest. */
pid_t write_slowly(const std::string &fifo, const std::string &text, size_t first_bytes,
                   int pause_ms)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    signal(SIGPIPE, SIG_DFL);
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) _exit(2);
    auto put = [fd](const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = write(fd, p, n);
            if (w <= 0) _exit(3);
            p += w;
            n -= (size_t)w;
        }
    };
    put(text.data(), first_bytes);
    usleep((useconds_t)pause_ms * 1000);
    put(text.data() + first_bytes, text.size() - first_bytes);
    close(fd);
    _exit(0);
}

struct terminal_run {
    int status = -1;
    std::string tty;  // every byte the run wrote to the terminal
};

/* plugin-host +Morvane ARGS on a pseudo-terminal in raw mode (bytes pass
   as written), cols columns wide, TERM=xterm; standard output to out_file,
   standard input /dev/null. */
terminal_run run_on_terminal(const std::vector<std::string> &args, const std::string &out_file,
                             int cols = 200)
{
    terminal_run r;
    struct termios raw;
    memset(&raw, 0, sizeof(raw));
    cfmakeraw(&raw);
    struct winsize ws;
    memset(&ws, 0, sizeof(ws));
    ws.ws_row = 24;
    ws.ws_col = (unsigned short)cols;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &raw, &ws);
    if (pid < 0) return r;
    if (pid == 0) {
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(in, 0) < 0) _exit(126);
        setenv("BCFTOOLS_PLUGINS", MORVANE_PLUGIN_DIR, 1);
        setenv("TERM", "xterm", 1);
        std::vector<char *> argv;
        argv.push_back((char *)MORVANE_HOST);
        argv.push_back((char *)"+Morvane");
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(MORVANE_HOST, argv.data());
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, 120000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0) {
            r.tty.append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO once the last holder of the terminal has gone
    }
    close(master);
    int st;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

} // namespace

// The input comes through a FIFO with a pause of a second in its middle, so
// that the run lasts long enough for the line to be drawn whatever the
// machine's speed. On the terminal: one or more drawings, each "\r", the
// text, an erase to the end of the line and "\r", then one clearing, and
// nothing else; every line names a record count and the position of that
// record. The table is the same as without a terminal; with --no-progress,
// or with standard error not a terminal, nothing reaches standard error.
TEST(ProgressLine, OnATerminalOnly)
{
    temp_dir dir;
    cohort_opts o;
    o.n_records = 6000;
    o.two_contigs = false;  // record r (from 1) at 1:(1000 + 10 (r - 1))
    const std::string text = cohort_vcf(o);
    const std::string plain = dir.file("in.vcf"), fifo = dir.file("in.fifo");
    write_file(plain, text);
    run_result expected = run_plugin({plain});
    ASSERT_EQ(expected.status, 0);
    ASSERT_EQ(expected.err, "");
    const size_t half = text.find("\n1\t31000\t") + 1;  // after 3,000 records
    ASSERT_NE(half, std::string::npos + 1);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    pid_t writer = write_slowly(fifo, text, half, 1000);
    terminal_run t = run_on_terminal({fifo}, dir.file("out.tsv"));
    int ws;
    ASSERT_EQ(waitpid(writer, &ws, 0), writer);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(read_file(dir.file("out.tsv")), expected.out);
    static const std::regex whole("(\r[^\r\n\033]+\033\\[K\r)+\r\033\\[K");
    EXPECT_TRUE(std::regex_match(t.tty, whole)) << t.tty;
    static const std::regex line("\rMorvane: ([0-9]+) records, at 1:([0-9]+), [0-9]+/s\033\\[K\r");
    int drawn = 0;
    for (std::sregex_iterator it(t.tty.begin(), t.tty.end(), line), end; it != end; ++it) {
        const long records = atol((*it)[1].str().c_str()), pos = atol((*it)[2].str().c_str());
        EXPECT_GE(records, 1);
        EXPECT_LE(records, 6000);
        EXPECT_EQ(pos, 1000 + 10 * (records - 1));
        drawn++;
    }
    EXPECT_GE(drawn, 1) << t.tty;

    // Off by option: not a byte on the terminal.
    writer = write_slowly(fifo, text, half, 1000);
    t = run_on_terminal({"--no-progress", fifo}, dir.file("out.tsv"));
    ASSERT_EQ(waitpid(writer, &ws, 0), writer);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.tty, "");
    EXPECT_EQ(read_file(dir.file("out.tsv")), expected.out);

    // Standard error not a terminal: the same slow run says nothing.
    writer = write_slowly(fifo, text, half, 1000);
    run_result r = run_plugin({fifo});
    ASSERT_EQ(waitpid(writer, &ws, 0), writer);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected.out);
}

// htslib prints its warnings itself: one that comes while a line is shown
// starts at the left edge (the cursor waits there), not glued to the text.
// Here a record on a contig the header lacks comes last, after the pause.
TEST(ProgressLine, HtslibWarningStartsAtTheLeftEdge)
{
    temp_dir dir;
    cohort_opts o;
    o.n_records = 6000;
    o.two_contigs = false;
    std::string text = cohort_vcf(o);
    const size_t last = text.rfind("\n1\t") + 1;
    text[last] = '3';
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const size_t half = text.find("\n1\t31000\t") + 1;
    pid_t writer = write_slowly(fifo, text, half, 1000);
    terminal_run t = run_on_terminal({fifo}, dir.file("out.tsv"));
    int ws;
    ASSERT_EQ(waitpid(writer, &ws, 0), writer);
    EXPECT_EQ(t.status, 0);
    static const std::regex expected(
        "(\r[^\r\n\033]+\033\\[K\r)+"
        "\\[W::vcf_parse\\] Contig '3' is not defined in the header\\. \\(Quick workaround: "
        "index the file with tabix\\.\\)\n"
        "(\r[^\r\n\033]+\033\\[K\r)*\r\033\\[K");
    EXPECT_TRUE(std::regex_match(t.tty, expected)) << t.tty;
}

// The plugin's own messages clear the line first: on a terminal they begin
// with "\r" and an erase to the end of the line, without one they are as
// they were.
TEST(ProgressLine, OwnMessagesStartOnAClearedLine)
{
    temp_dir dir;
    const char message[] = "--threshold must input a value between 0 and 1\n";
    terminal_run t = run_on_terminal({"--threshold", "2", "in.vcf"}, dir.file("out.tsv"));
    EXPECT_EQ(t.status, 255);
    EXPECT_EQ(t.tty, std::string("\r\033[K") + message);
    run_result r = run_plugin({"--threshold", "2", "in.vcf"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, message);
}

// The scores from the spill read no input: their line counts the markers
// read back over every group of flagged samples (1,000 flagged here: 5
// groups of 200 over the markers the pass used, at most 12,000 each) and
// the share of them, with no position: every drawing gives the same total
// (its count over its share, to the share's rounding). 1,000 samples by
// 12,000 markers with every sample flagged keep the scores busy for about
// a second. The tables are those of a run without a terminal.
TEST(ProgressLine, TheScoresFromTheSpill)
{
    temp_dir dir;
    const std::string in = dir.file("in.bcf");
    run_result s = run_command({binary_path("tools/simulate-array"), "-o", in, "-n", "1000", "-m",
                                "12000", "-s", "3"});
    ASSERT_EQ(s.status, 0) << s.err;
    run_result expected = run_plugin({"--sources", dir.file("want.tsv"), "--source-min", "-1", in});
    ASSERT_EQ(expected.status, 0);
    ASSERT_EQ(expected.err, "");
    terminal_run t = run_on_terminal({"--sources", dir.file("s.tsv"), "--source-min", "-1", in},
                                     dir.file("out.tsv"));
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(read_file(dir.file("out.tsv")), expected.out);
    EXPECT_EQ(read_file(dir.file("s.tsv")), read_file(dir.file("want.tsv")));
    static const std::regex whole("((\r[^\r\n\033]+\033\\[K\r)+\r\033\\[K)+");
    EXPECT_TRUE(std::regex_match(t.tty, whole)) << t.tty;
    static const std::regex line(
        "\rMorvane sources: ([0-9]+) records, [0-9]+/s, ([0-9.]+)%(, [0-9hms]+ left)?\033\\[K\r");
    int drawn = 0;
    double total = 0, slack = 0;
    for (std::sregex_iterator it(t.tty.begin(), t.tty.end(), line), end; it != end; ++it) {
        const double records = atof((*it)[1].str().c_str()), share = atof((*it)[2].str().c_str());
        ASSERT_GT(share, 0) << (*it)[0];
        const double this_total = 100 * records / share, this_slack = this_total * 0.05 / share;
        EXPECT_LE(records, this_total);
        if (drawn == 0) {
            total = this_total;
            slack = this_slack;
        }
        EXPECT_NEAR(this_total, total, slack + this_slack) << (*it)[0];
        drawn++;
    }
    EXPECT_GE(drawn, 1) << t.tty;
    EXPECT_LE(total, 5 * 12000 + slack);
    EXPECT_GE(total, 5 * 6000) << "the pass uses most markers";
}
