/*  process_runner.h -- starts a program as a child process with chosen
    standard streams, environment and SIGPIPE setting, and waits for it
    within a time bound. Shared by the test programs (through testutil.h)
    and the benchmark driver, so it needs nothing but libc and the C++
    library. */

#ifndef MORVANE_PROCESS_RUNNER_H
#define MORVANE_PROCESS_RUNNER_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace proc {

struct run_result {
    int status = -1;         // exit status when the process exited
    bool signaled = false;   // ended by a signal
    int signal = 0;
    bool timed_out = false;  // killed after the time bound
    int wait_status = 0;     // as wait4 gave it
    std::string out, err;    // captured standard output and error
    double seconds = 0;      // wall time from the start to the end
    long max_rss_kb = 0;     // the child's peak resident set (wait4's rusage)
    std::string error;       // why the process could not be started, when it was not
};

struct run_opts {
    std::string stdin_file;   // empty: /dev/null
    bool stdin_tty = false;   // a pseudo-terminal as standard input
    bool stdin_pipe = false;  // a pipe the caller writes with process::write_input
    std::string stdout_file;  // empty: captured into run_result::out
    // > 0: standard output a pipe of this many bytes (the kernel rounds it
    // up to whole pages), read only from wait() on and kept in
    // run_result::out: a child that writes more blocks until then, which
    // holds it at a known point (process::wait_until_output_full).
    int stdout_pipe_size = 0;
    // Standard output the write end of a pipe whose read end is closed
    // before the child starts, as after `| head -1`: every write meets a
    // closed pipe.
    bool stdout_closed_pipe = false;
    bool stderr_inherit = false;   // this process's standard error, not captured
    // The child starts with SIGPIPE ignored (as under some supervisors);
    // otherwise at its default action, whatever this process has.
    bool ignore_sigpipe = false;
    // The child runs without the capabilities that let root pass over
    // permission bits (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), through
    // util-linux's setpriv when this process is root; uid 0 stays. A file
    // of mode 000 is then unreadable to it, one of 0444 unwritable, and a
    // folder of 0555 takes no new file. Without setpriv the child is not
    // started (run_result::error says why).
    bool without_permission_overrides = false;
    int timeout_s = 120;           // 0: no time bound
    std::vector<std::string> env;  // NAME=VALUE entries added to this process's
                                   // environment; a later one of a name wins
    std::string cwd;
};

/* A started child. Destroying it before wait() kills and reaps the child. */
class process {
  public:
    /* Starts argv[0] (a path) with the arguments; never throws: a child that
       could not be started makes wait() return status -1 and the reason in
       run_result::error. */
    process(const std::vector<std::string> &argv, const run_opts &opts = run_opts());
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    process &operator=(process &&) = delete;

    /* Writes all of data to the input pipe (run_opts::stdin_pipe); false when
       the child no longer reads it. SIGPIPE is ignored in this process
       meanwhile, so that a child that has gone does not end it. */
    bool write_input(const char *data, size_t n);
    /* Closes the input pipe: the child reads its end. */
    void close_input();
    /* With run_opts::stdout_pipe_size: waits until the standard-output pipe
       holds all it can, so that the child's next write blocks (true), or
       until the child has ended or `seconds` have passed (false). The child
       is not reaped: wait() still collects it. */
    bool wait_until_output_full(double seconds);
    /* Closes the input pipe if open, waits for the child within the time
       bound, and collects its status and captured output. Once only. */
    run_result wait();

  private:
    /* Reads the stdout pipe into piped_out_ until its end or the time bound. */
    void read_output_pipe();

    run_opts opts_;
    pid_t pid_ = -1;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1, tty_fd_ = -1;
    bool out_pipe_ = false;  // out_fd_ is the read end of the stdout pipe
    std::string piped_out_;  // what wait() read from that pipe
    bool waited_ = false;
    double start_ = 0;
    std::string error_;
};

/* Runs argv[0] (a path) with the arguments and waits for it; never throws. */
run_result run_command(const std::vector<std::string> &argv, const run_opts &opts = run_opts());

} // namespace proc

#endif
