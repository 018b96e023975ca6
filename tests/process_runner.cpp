#include "process_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace proc {

namespace {

// Monotonic, so a change of the system clock neither triggers nor delays the time bound.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::string slurp_fd(int fd)
{
    std::string s;
    // The child's stream shares this descriptor's file offset, which stands after its last write;
    // without the rewind nothing would be read.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, (size_t)n);
    return s;
}

/* fd moved above the standard streams (this process may run with one of
   them closed), so that setting up the child's streams cannot overwrite it. */
int above_std(int fd)
{
    // A negative descriptor passes through, so callers test for failure once, after the move.
    if (fd < 0 || fd > 2) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return high;
}

/* An unlinked temporary file for captured output, not passed on to children
   other than as the stream it is made. */
int temp_fd()
{
    char tmpl[] = "/tmp/morvane-out-XXXXXX";
    int fd = mkostemp(tmpl, O_CLOEXEC);
    if (fd >= 0) unlink(tmpl);
    return above_std(fd);
}

// On false one end may still be open, so the caller stores both ends before it looks at the
// result.
bool make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = above_std(fds[0]);
    fds[1] = above_std(fds[1]);
    return fds[0] >= 0 && fds[1] >= 0;
}

void close_fd(int *fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

/* Appends what the non-blocking fd holds now to out; false once it is at
   its end (every writer gone) or fails, true when it is only empty. */
bool read_available(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            out->append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

// An entry without '=' counts as a name in full, since substr then runs to the end.
std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

/* This process's environment with the entries added, each replacing any
   earlier one of its name. */
std::vector<std::string> child_environment(const std::vector<std::string> &added)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) env.push_back(*e);
    for (const std::string &a : added) {
        const std::string name = name_of(a);
        for (size_t i = 0; i < env.size();)
            if (name_of(env[i]) == name)
                env.erase(env.begin() + (long)i);
            else
                i++;
        env.push_back(a);
    }
    return env;
}

// The pointers refer into the strings, which must stay alive and unchanged until execve; the
// closing null ends the array.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

const char SETPRIV[] = "/usr/bin/setpriv";

/* argv through setpriv without the two capabilities, when this process is
   root (whose children get them back at exec); argv itself otherwise:
   another user's children hold neither. They leave the inheritable set
   too, or a root whose inheritable set held them would keep them across
   the exec whatever the bounding set. */
std::vector<std::string> without_overrides(const std::vector<std::string> &argv)
{
    if (geteuid() != 0) return argv;
    std::vector<std::string> a{SETPRIV, "--inh-caps=-dac_override,-dac_read_search",
                               "--bounding-set=-dac_override,-dac_read_search", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
}

} // namespace

process::process(const std::vector<std::string> &argv, const run_opts &opts) : opts_(opts)
{
    // Everything the child needs is made before the fork: between fork and
    // exec the child only rearranges descriptors.
    if (opts.without_permission_overrides && geteuid() == 0 && access(SETPRIV, X_OK) != 0) {
        error_ = std::string(SETPRIV) + " (util-linux) is not there to drop root's permission overrides";
        return;
    }
    std::vector<std::string> args = opts.without_permission_overrides ? without_overrides(argv) : argv;
    std::vector<std::string> env = child_environment(opts.env);
    std::vector<char *> arg_p = pointers(args), env_p = pointers(env);
    std::string tty_name;
    int child_in = -1, child_out = -1;
    auto fail = [&](const char *what) {
        error_ = std::string(what) + ": " + strerror(errno);
        close_fd(&child_in);
        close_fd(&child_out);
    };
    if (opts.stdin_tty) {
        tty_fd_ = above_std(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (tty_fd_ < 0 || grantpt(tty_fd_) || unlockpt(tty_fd_)) {
            fail("pseudo-terminal");
            return;
        }
        tty_name = ptsname(tty_fd_);
    } else if (opts.stdin_pipe) {
        int fds[2] = {-1, -1};
        bool made = make_pipe(fds);
        child_in = fds[0];
        in_fd_ = fds[1];
        if (!made) {
            fail("pipe");
            return;
        }
    }
    if (opts.stdout_closed_pipe) {
        int fds[2] = {-1, -1};
        bool made = make_pipe(fds);
        close_fd(&fds[0]);
        child_out = fds[1];
        if (!made) {
            fail("pipe");
            return;
        }
    } else if (opts.stdout_pipe_size > 0) {
        int fds[2] = {-1, -1};
        bool made = make_pipe(fds);
        out_fd_ = fds[0];
        child_out = fds[1];
        out_pipe_ = true;
        if (!made || fcntl(child_out, F_SETPIPE_SZ, opts.stdout_pipe_size) < 0 ||
            fcntl(out_fd_, F_SETFL, O_NONBLOCK) != 0) {
            fail("pipe");
            return;
        }
    } else if (opts.stdout_file.empty() && (out_fd_ = temp_fd()) < 0) {
        fail("temporary file");
        return;
    }
    if (!opts.stderr_inherit && (err_fd_ = temp_fd()) < 0) {
        fail("temporary file");
        return;
    }

    fflush(stdout);
    fflush(stderr);
    start_ = now();
    pid_ = fork();
    if (pid_ < 0) {
        fail("fork");
        return;
    }
    if (pid_ == 0) {
        int in = child_in;
        if (opts.stdin_tty)
            in = open(tty_name.c_str(), O_RDWR);
        else if (!opts.stdin_pipe)
            in = open(opts.stdin_file.empty() ? "/dev/null" : opts.stdin_file.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0) _exit(127);
        int out = child_out >= 0 ? child_out : out_fd_;
        if (child_out < 0 && !opts.stdout_file.empty())
            out = open(opts.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, 1) < 0) _exit(127);
        if (err_fd_ >= 0 && dup2(err_fd_, 2) < 0) _exit(127);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
        signal(SIGPIPE, opts.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        execve(arg_p[0], arg_p.data(), env_p.data());
        _exit(127);
    }
    close_fd(&child_in);
    close_fd(&child_out);
}

process::~process()
{
    close_fd(&in_fd_);
    if (pid_ > 0 && !waited_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close_fd(&out_fd_);
    close_fd(&err_fd_);
    close_fd(&tty_fd_);
}

bool process::write_input(const char *p, size_t n)
{
    if (in_fd_ < 0) return false;
    struct sigaction ignore, old;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    bool ok = true;
    while (n > 0) {
        ssize_t w = write(in_fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        p += w;
        n -= (size_t)w;
    }
    sigaction(SIGPIPE, &old, nullptr);
    return ok;
}

void process::close_input() { close_fd(&in_fd_); }

bool process::wait_until_output_full(double seconds)
{
    if (!out_pipe_ || pid_ < 0 || waited_) return false;
    const int capacity = fcntl(out_fd_, F_GETPIPE_SZ);
    const double end = now() + seconds;
    for (;;) {
        int queued = 0;
        if (capacity > 0 && ioctl(out_fd_, FIONREAD, &queued) == 0 && queued >= capacity) return true;
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        if (waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
            return false;
        if (now() >= end) return false;
        usleep(1000);
    }
}

void process::read_output_pipe()
{
    for (;;) {
        if (!read_available(out_fd_, &piped_out_)) return;
        int wait_ms = -1;
        if (opts_.timeout_s > 0) {
            const double left = start_ + opts_.timeout_s - now();
            // Past the bound: wait() kills the child.
            if (left <= 0) return;
            wait_ms = (int)(left * 1000) + 1;
        }
        struct pollfd p = {out_fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) == 0) return;
    }
}

run_result process::wait()
{
    run_result r;
    close_input();
    if (pid_ < 0 || waited_) {
        r.error = pid_ < 0 ? error_ : "already waited for";
        return r;
    }
    waited_ = true;
    // The pipe is read to its end first: a child that fills it waits for
    // this reader before it can end.
    if (out_pipe_) read_output_pipe();
    int st = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof(ru));
    if (opts_.timeout_s <= 0) {
        while (wait4(pid_, &st, 0, &ru) < 0 && errno == EINTR) {
        }
    } else {
        // Short naps first: most children end within milliseconds.
        useconds_t nap = 100;
        for (;;) {
            pid_t w = wait4(pid_, &st, WNOHANG, &ru);
            if (w == pid_ || (w < 0 && errno != EINTR)) break;
            if (now() - start_ >= opts_.timeout_s) {
                kill(pid_, SIGKILL);
                while (wait4(pid_, &st, 0, &ru) < 0 && errno == EINTR) {
                }
                r.timed_out = true;
                break;
            }
            usleep(nap);
            if (nap < 2000) nap *= 2;
        }
    }
    r.seconds = now() - start_;
    r.max_rss_kb = ru.ru_maxrss;
    r.wait_status = st;
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) {
        r.signaled = true;
        r.signal = WTERMSIG(st);
    }
    close_fd(&tty_fd_);
    if (out_pipe_) {
        read_available(out_fd_, &piped_out_);
        r.out = piped_out_;
    } else if (out_fd_ >= 0) {
        r.out = slurp_fd(out_fd_);
    }
    if (err_fd_ >= 0) r.err = slurp_fd(err_fd_);
    close_fd(&out_fd_);
    close_fd(&err_fd_);
    return r;
}

run_result run_command(const std::vector<std::string> &argv, const run_opts &opts)
{
    return process(argv, opts).wait();
}

} // namespace proc
