// SIGINT, SIGTERM, SIGHUP and SIGXFSZ during a run: the run ends by the
// signal (its status says which), no temporary of its outputs is left in
// the folder, and the files at the output names are those of before, or
// this run's whole ones where it had already put them in place; a signal
// that was ignored at the start stays ignored; ^C on a terminal erases the
// progress line; a host's own action gets the signal after the plugin's
// and is back once run returns.
#include "plugins/signals.h"
#include "plugins/staged_output.h"
#include "testutil.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace testutil;

namespace {

/* The capacity the tests give each pipe of a held run: one page, so that
   the bytes written before a write blocks are known to the byte. */
const size_t PIPE_PAGE = 4096;

/* What htslib prints for the undeclared INFO tag of the input's middle
   record, once in each pass. */
const std::string HOLD_WARNING =
    "[W::vcf_parse_info] INFO 'HOLD' is not defined in the header, assuming Type=String\n";

/* ThreadSanitizer hands a signal to a thread blocked in write only once
   the write returns: there, a held run is let go after the signal. */
#if defined(__SANITIZE_THREAD__)
const bool SIGNALS_WAIT_FOR_WRITES = true;
#else
const bool SIGNALS_WAIT_FOR_WRITES = false;
#endif

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

/* A run of the host whose standard output and error are pipes of one page,
   each filled beforehand so that only out_space and err_space bytes go in
   before a write blocks (until the test reads them); the signals in
   ignored start ignored, as under nohup; file_limit sets RLIMIT_FSIZE. */
struct held_opts {
    std::string cwd;
    size_t out_space = PIPE_PAGE, err_space = PIPE_PAGE;
    std::vector<int> ignored;
    rlim_t file_limit = RLIM_INFINITY;
};

struct held_run {
    pid_t pid = -1;
    int out = -1, err = -1;  // the pipes' read ends
    size_t out_fill = 0, err_fill = 0;
};

struct ended_run {
    int wait_status = 0;
    bool timed_out = false;
    std::string out, err;  // what the run wrote, without the filling
};

bool fill_pipe(int fd, size_t n)
{
    const std::string junk(n, 'x');
    // One write, so that the page it makes takes the run's bytes after it.
    return n == 0 || write(fd, junk.data(), n) == (ssize_t)n;
}

held_run start_held(const std::vector<std::string> &args, const held_opts &o)
{
    held_run r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    for (int fd : {out[1], err[1]})
        if (fcntl(fd, F_SETPIPE_SZ, (int)PIPE_PAGE) != (int)PIPE_PAGE) return r;
    r.out_fill = PIPE_PAGE - o.out_space;
    r.err_fill = PIPE_PAGE - o.err_space;
    if (!fill_pipe(out[1], r.out_fill) || !fill_pipe(err[1], r.err_fill)) return r;
    std::vector<std::string> words{MORVANE_HOST, "+Morvane"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const std::string env = std::string("BCFTOOLS_PLUGINS=") + MORVANE_PLUGIN_DIR;
    fflush(stdout);
    fflush(stderr);
    r.pid = fork();
    if (r.pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
        // Whatever this test was started with, the run starts with the
        // dispositions the case gives.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE}) signal(sig, SIG_DFL);
        for (int sig : o.ignored) signal(sig, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const struct rlimit no_core = {0, 0}, fsize = {o.file_limit, o.file_limit};
        setrlimit(RLIMIT_CORE, &no_core);
        if (o.file_limit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &fsize);
        putenv(strdup(env.c_str()));
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    r.out = out[0];
    r.err = err[0];
    return r;
}

/* Waits for the run to end, within a minute (then kills it), and reads
   what it wrote. drain: the pipes are read meanwhile, so that the run can
   go on; else only once it has ended, so that a write it was held in does
   not complete after the test's signal. */
ended_run finish(held_run &r, bool drain)
{
    ended_run e;
    std::string out, err;
    const double start = now_s();
    char buf[65536];
    bool ended = false;
    while (!ended || r.out >= 0 || r.err >= 0) {
        if (!ended) ended = waitpid(r.pid, &e.wait_status, WNOHANG) == r.pid;
        if (!ended && now_s() - start > 60 && !e.timed_out) {
            kill(r.pid, SIGKILL);
            e.timed_out = true;
        }
        if (!ended && !drain) {
            usleep(1000);
            continue;
        }
        struct pollfd p[2] = {{r.out, POLLIN, 0}, {r.err, POLLIN, 0}};
        if (poll(p, 2, 10) < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; k++) {
            int *fd = k == 0 ? &r.out : &r.err;
            if (*fd < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(*fd, buf, sizeof(buf));
            if (n > 0) {
                (k == 0 ? out : err).append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    if (!ended)
        while (waitpid(r.pid, &e.wait_status, 0) < 0 && errno == EINTR) {
        }
    e.out = out.substr(std::min(r.out_fill, out.size()));
    e.err = err.substr(std::min(r.err_fill, err.size()));
    return e;
}

/* -1 when this system does not say what a process waits in; else 1 when
   the main thread of pid waits in a write to fd. */
int waits_in_write(pid_t pid, int fd)
{
    FILE *fh = fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
    if (!fh) return -1;
    long nr = -1;
    unsigned long arg = 0;
    const int got = fscanf(fh, "%ld %lx", &nr, &arg);
    fclose(fh);
    if (got < 1) return -1;
    return got == 2 && nr == SYS_write && arg == (unsigned long)fd;
}

size_t queued(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? (size_t)n : 0;
}

bool is_temporary(const std::string &name) { return name.rfind(".morvane-", 0) == 0; }

std::vector<std::string> temporaries(const std::string &dir)
{
    std::vector<std::string> t;
    for (const std::string &e : folder_entries(dir))
        if (is_temporary(e)) t.push_back(e);
    return t;
}

off_t file_size(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

/* A cohort of 20 samples (the run warns of so few before its first
   record), its middle record with an INFO tag the header lacks (htslib
   warns there in each pass). */
std::string held_input_text()
{
    cohort_opts o;
    o.n_samples = 20;
    o.n_records = 400;
    o.seed = 7;
    std::string text = cohort_vcf(o);
    size_t line = text.find("\n#CHROM");
    for (int k = 0; k <= o.n_records / 2; k++) line = text.find('\n', line + 1);
    size_t info = line;
    for (int k = 0; k < 8; k++) info = text.find('\t', info + 1);
    text.insert(info, ";HOLD=1");
    return text;
}

const char *const OUTPUTS[] = {"E", "S", "M", "O.vcf.gz", "O.vcf.gz.csi"};

/* The folder a case runs in: the input and a file at each output name. */
struct case_folder {
    temp_dir dir;
    std::map<std::string, std::string> earlier;
    explicit case_folder(const std::string &input)
    {
        write_file(dir.file("in.vcf.gz"), input);
        for (const char *name : OUTPUTS) {
            earlier[name] = std::string("an earlier ") + name + "\n";
            write_file(dir.file(name), earlier[name]);
        }
    }
};

// --no-spill: the run reads its input twice, so that a signal can land in
// the second pass too (the spill has no name to leave behind).
const std::vector<std::string> ALL_OUTPUTS{"-e", "E", "-o", "O.vcf.gz", "--write-index",
                                           "--sources", "S", "--sums", "M", "--source-min",
                                           "-1", "--no-spill", "in.vcf.gz"};

/* The run's arguments with the estimates table on standard output. */
std::vector<std::string> estimates_on_stdout()
{
    std::vector<std::string> a = ALL_OUTPUTS;
    a[1] = "-";
    return a;
}

const char *signal_name(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "SIGXFSZ";
    }
}

/* Where a run is held and how the test knows it is there: the folder
   (and the held pipes) as they stand then, and the main thread waiting in
   a write to held_fd, where the system says so. */
struct moment {
    const char *what;
    std::vector<std::string> args;
    size_t out_space, err_space;
    int held_fd;
    size_t temporaries;
    std::function<bool(const std::string &dir, const held_run &)> there;
    std::string err;                    // what the run wrote to standard error by then
    std::vector<std::string> replaced;  // outputs already put in place by then
};

std::vector<moment> moments()
{
    const std::string w0 = small_sample_warning(20);
    auto err_full = [](const std::string &, const held_run &r) { return queued(r.err) == PIPE_PAGE; };
    auto index_written = [](const std::string &dir, const held_run &) {
        for (const std::string &t : temporaries(dir))
            if (t.size() > 12 && t.compare(t.size() - 12, 12, "O.vcf.gz.csi") == 0)
                return file_size(dir + "/" + t) > 0;
        return false;
    };
    auto any = [](const std::string &, const held_run &) { return true; };
    return {
        // Every output staged; the warning of so few samples waits.
        {"before the first record", ALL_OUTPUTS, PIPE_PAGE, 0, 2, 5, any, "", {}},
        // The warning of the middle record waits.
        {"during the first pass", ALL_OUTPUTS, PIPE_PAGE, w0.size(), 2, 5, err_full, w0, {}},
        // The output and its index are written, the estimates table waits
        // on standard output: nothing is in place yet.
        {"between the passes", estimates_on_stdout(), 0, w0.size() + HOLD_WARNING.size(), 1, 4,
         index_written, w0 + HOLD_WARNING, {}},
        // The first pass's outputs are in place; the second pass's warning
        // of the middle record waits.
        {"during the second pass", ALL_OUTPUTS, PIPE_PAGE, w0.size() + HOLD_WARNING.size(), 2, 1,
         err_full, w0 + HOLD_WARNING, {"E", "M", "O.vcf.gz", "O.vcf.gz.csi"}},
    };
}

/* Whether the run has ended, without reaping it. */
bool has_ended(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

/* Starts the run and waits until it is held at m; false when it ends
   first, or after a minute. */
bool hold_at(const moment &m, const std::string &dir, held_run *r, const held_opts &base)
{
    held_opts o = base;
    o.cwd = dir;
    o.out_space = m.out_space;
    o.err_space = m.err_space;
    *r = start_held(m.args, o);
    if (r->pid < 0) return false;
    const double start = now_s();
    while (now_s() - start < 60) {
        const int waits = waits_in_write(r->pid, m.held_fd);
        if (waits != 0 && temporaries(dir).size() == m.temporaries && m.there(dir, *r)) return true;
        if (has_ended(r->pid)) return false;
        usleep(1000);
    }
    return false;
}

/* The outputs of a run that was not stopped, by name. */
std::map<std::string, std::string> whole_outputs(const std::string &input)
{
    temp_dir d;
    write_file(d.file("in.vcf.gz"), input);
    run_opts o;
    o.cwd = d.path();
    const run_result r = run_plugin(ALL_OUTPUTS, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, small_sample_warning(20) + HOLD_WARNING + HOLD_WARNING);
    std::map<std::string, std::string> m;
    for (const char *name : OUTPUTS) m[name] = read_file(d.file(name));
    return m;
}

/* The folder holds the input and the five outputs and nothing else; each
   output is the earlier file, or the whole run's where it was replaced. */
void expect_folder(const case_folder &f, const std::vector<std::string> &replaced,
                   const std::map<std::string, std::string> &whole)
{
    EXPECT_EQ(folder_entries(f.dir.path()),
              (std::vector<std::string>{"E", "M", "O.vcf.gz", "O.vcf.gz.csi", "S", "in.vcf.gz"}));
    for (const char *name : OUTPUTS) {
        const bool put = std::find(replaced.begin(), replaced.end(), name) != replaced.end();
        EXPECT_TRUE(read_file(f.dir.file(name)) == (put ? whole.at(name) : f.earlier.at(name)))
            << name << (put ? " is not the whole run's" : " changed");
    }
}

/* The run ended by sig, not by a time-out or an exit. */
void expect_ended_by(const ended_run &e, int sig)
{
    EXPECT_FALSE(e.timed_out);
    EXPECT_TRUE(WIFSIGNALED(e.wait_status)) << "status " << e.wait_status << ": " << e.err;
    EXPECT_EQ(WTERMSIG(e.wait_status), sig);
}

class Signals : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        temp_dir d;
        write_file(d.file("in.vcf"), held_input_text());
        bgzip_file(d.file("in.vcf"), d.file("in.vcf.gz"));
        input = new std::string(read_file(d.file("in.vcf.gz")));
        whole = new std::map<std::string, std::string>(whole_outputs(*input));
    }
    static void TearDownTestSuite()
    {
        delete input;
        delete whole;
    }
    static std::string *input;
    static std::map<std::string, std::string> *whole;
};
std::string *Signals::input = nullptr;
std::map<std::string, std::string> *Signals::whole = nullptr;

} // namespace

// Each signal at each moment of a run that writes every output it can: the
// run ends by the signal, leaves no temporary, and every file at an output
// name is the earlier one or, for the outputs of the first pass once they
// are in place, this run's whole one. Each of these once left up to five
// temporaries behind.
TEST_F(Signals, EachSignalAtEachMomentLeavesNoTemporary)
{
    for (const moment &m : moments())
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
            SCOPED_TRACE(std::string(m.what) + ", " + signal_name(sig));
            case_folder f(*input);
            held_run r;
            const bool held = hold_at(m, f.dir.path(), &r, held_opts());
            EXPECT_TRUE(held) << "the run never reached the moment";
            kill(r.pid, sig);
            const ended_run e = finish(r, SIGNALS_WAIT_FOR_WRITES);
            expect_ended_by(e, sig);
            if (!SIGNALS_WAIT_FOR_WRITES) {
                EXPECT_EQ(e.err, m.err);
                EXPECT_EQ(e.out, "");
            }
            expect_folder(f, m.replaced, *whole);
        }
}

// A signal may land on any thread: sent to one of htslib's workers, it
// ends the run the same way.
TEST_F(Signals, ASignalOnAWorkerThread)
{
    moment m = moments()[0];
    m.args.insert(m.args.begin(), {"--threads", "2"});
    case_folder f(*input);
    held_run r;
    ASSERT_TRUE(hold_at(m, f.dir.path(), &r, held_opts()));
    pid_t worker = -1;
    for (const std::string &t : folder_entries("/proc/" + std::to_string(r.pid) + "/task"))
        if (atoi(t.c_str()) != r.pid) worker = atoi(t.c_str());
    EXPECT_GT(worker, 0) << "no thread but the main one";
    syscall(SYS_tgkill, r.pid, worker, SIGTERM);
    expect_ended_by(finish(r, SIGNALS_WAIT_FOR_WRITES), SIGTERM);
    expect_folder(f, {}, *whole);
}

// The size limit of `ulimit -f` met by the output's first block: the write
// raises SIGXFSZ on the thread that writes, and the run ends by it.
TEST_F(Signals, TheFileSizeLimit)
{
    case_folder f(*input);
    held_opts o;
    o.cwd = f.dir.path();
    o.file_limit = 1024;
    held_run r = start_held(ALL_OUTPUTS, o);
    ASSERT_GT(r.pid, 0);
    expect_ended_by(finish(r, true), SIGXFSZ);
    expect_folder(f, {}, *whole);
}

// Under nohup (SIGHUP ignored) or as a script's background job (SIGINT
// ignored) the signal stays ignored: sent in the middle of the first pass,
// it changes nothing, and the run ends 0 with every output whole.
TEST_F(Signals, IgnoredAtTheStartStaysIgnored)
{
    for (int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal_name(sig));
        const moment m = moments()[1];
        case_folder f(*input);
        held_opts o;
        o.ignored = {sig};
        held_run r;
        EXPECT_TRUE(hold_at(m, f.dir.path(), &r, o));
        kill(r.pid, sig);
        const ended_run e = finish(r, true);
        ASSERT_FALSE(e.timed_out);
        EXPECT_TRUE(WIFEXITED(e.wait_status)) << "ended by signal " << WTERMSIG(e.wait_status);
        EXPECT_EQ(WEXITSTATUS(e.wait_status), 0);
        EXPECT_EQ(e.err, small_sample_warning(20) + HOLD_WARNING + HOLD_WARNING);
        EXPECT_EQ(e.out, "");
        expect_folder(f, {"E", "S", "M", "O.vcf.gz", "O.vcf.gz.csi"}, *whole);
    }
}

namespace {

/* One or more drawings of the line, each "\r", the text, an erase to the
   end of the line and "\r", then the erase, and nothing else. */
bool drawn_then_erased(const std::string &tty)
{
    const std::string draw_end = "\033[K\r", erase = "\r\033[K";
    if (tty.size() < erase.size() || tty.compare(tty.size() - erase.size(), erase.size(), erase) != 0)
        return false;
    const std::string drawings = tty.substr(0, tty.size() - erase.size());
    size_t pos = 0;
    int n = 0;
    while (pos < drawings.size()) {
        const size_t end = drawings.find(draw_end, pos);
        if (drawings[pos] != '\r' || end == std::string::npos || end == pos + 1) return false;
        if (drawings.find_first_of("\r\n\033", pos + 1) != end) return false;
        pos = end + draw_end.size();
        n++;
    }
    return n > 0;
}

/* Opens fifo for writing once a reader has it open, within a minute. */
int open_writer(const std::string &fifo)
{
    const double start = now_s();
    while (now_s() - start < 60) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        if (errno != ENXIO) return -1;
        usleep(1000);
    }
    return -1;
}

} // namespace

// ^C typed on the terminal while the progress line stands: the line is
// erased before the run ends by SIGINT. The input comes through a FIFO a
// few records at a time until a line has been drawn; then the terminal's
// interrupt character is typed. Once, the line stayed on the terminal.
TEST(SignalsOnATerminal, InterruptErasesTheProgressLine)
{
    temp_dir dir;
    cohort_opts co;
    co.n_records = 20000;
    co.two_contigs = false;
    const std::string text = cohort_vcf(co);
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Raw, but with the interrupt character live, and no flush of what the
    // run wrote before it.
    struct termios tio;
    memset(&tio, 0, sizeof(tio));
    cfmakeraw(&tio);
    tio.c_lflag |= ISIG | NOFLSH;
    tio.c_cc[VINTR] = 3;
    struct winsize ws;
    memset(&ws, 0, sizeof(ws));
    ws.ws_row = 24;
    ws.ws_col = 200;
    const std::string out_file = dir.file("out.tsv");
    int master = -1;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = forkpty(&master, nullptr, &tio, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(in, 0) < 0) _exit(126);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) signal(sig, SIG_DFL);
        setenv("BCFTOOLS_PLUGINS", MORVANE_PLUGIN_DIR, 1);
        setenv("TERM", "xterm", 1);
        execl(MORVANE_HOST, MORVANE_HOST, "+Morvane", fifo.c_str(), (char *)nullptr);
        _exit(127);
    }
    struct sigaction ignore, old_pipe;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);

    std::string tty;
    auto read_tty = [&](int timeout_ms) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0) tty.append(buf, (size_t)n);
        return n > 0 || (n < 0 && errno == EINTR);
    };
    const int writer = open_writer(fifo);
    EXPECT_GE(writer, 0);
    const size_t header_end = text.find("\n1\t") + 1;
    size_t fed = 0;
    bool typed = false;
    const double start = now_s();
    while (writer >= 0 && now_s() - start < 60) {
        // A few records, then a look at the terminal.
        size_t next = fed == 0 ? header_end : fed;
        for (int k = 0; k < 50 && next < text.size(); k++) next = text.find('\n', next) + 1;
        if (next > fed && write(writer, text.data() + fed, next - fed) != (ssize_t)(next - fed)) break;
        fed = next;
        read_tty(5);
        if (tty.find("\033[K\r") != std::string::npos) {
            ASSERT_EQ(write(master, "\003", 1), 1);
            typed = true;
            break;
        }
        if (fed == text.size()) break;
    }
    EXPECT_TRUE(typed) << "no progress line was drawn";
    while (read_tty(60000)) {
    }
    if (writer >= 0) close(writer);
    close(master);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    EXPECT_TRUE(WIFSIGNALED(st)) << "status " << st;
    EXPECT_EQ(WTERMSIG(st), SIGINT);
    EXPECT_TRUE(drawn_then_erased(tty)) << tty;
}

namespace {

int host_handler_pipe = -1;

void host_handler(int sig)
{
    const char c = (char)sig;
    (void)!write(host_handler_pipe, &c, 1);
    _exit(42);
}

struct action {
    void (*handler)(int);
    int flags;
};

action current_action(int sig)
{
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return {sa.sa_handler, sa.sa_flags & (SA_RESTART | SA_SIGINFO)};
}

} // namespace

// The plugin may run inside a host that has its own actions: a handler, a
// signal ignored, or one the host's thread blocks to take its own way.
// Only the first is replaced for the run; each is what it was once run
// returns.
TEST(SignalsInAHost, TheHostsActionsComeBack)
{
    const struct {
        const char *what;
        void (*handler)(int);
        bool blocked;
        bool replaced;
    } cases[] = {
        {"the default", SIG_DFL, false, true},
        {"a handler", host_handler, false, true},
        {"ignored", SIG_IGN, false, false},
        {"blocked", SIG_DFL, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct sigaction sa, saved;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = c.handler;
        sa.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGTERM, &sa, &saved), 0);
        sigset_t set, old_mask;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, &old_mask);
        morvane::signals_install();
        const action during = current_action(SIGTERM);
        EXPECT_EQ(during.handler != c.handler, c.replaced);
        morvane::signals_restore();
        const action after = current_action(SIGTERM);
        EXPECT_EQ(after.handler, c.handler);
        EXPECT_EQ(after.flags, SA_RESTART);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        sigaction(SIGTERM, &saved, nullptr);
    }
}

// With the host's handler in place when the run starts, a signal first
// removes the run's temporaries, then reaches the host's handler, here one
// that ends the process with status 42.
TEST(SignalsInAHost, TheHostsHandlerGetsTheSignalAfterThePlugin)
{
    temp_dir dir;
    const std::string name = dir.file("est.tsv");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        host_handler_pipe = p[1];
        signal(SIGTERM, host_handler);
        morvane::signals_install();
        morvane::staged_output_t out;
        if (morvane::stage_output(&out, name.c_str(), 0) != 0 || !out.tmp) _exit(3);
        if (access(out.tmp, F_OK) != 0) _exit(4);
        raise(SIGTERM);
        _exit(5);  // the host's handler never returned
    }
    close(p[1]);
    char got = 0;
    EXPECT_EQ(read(p[0], &got, 1), 1);
    close(p[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 42);
    EXPECT_EQ(got, (char)SIGTERM);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{});
}
