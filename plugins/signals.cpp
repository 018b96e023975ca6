/*  signals.cpp -- the temporaries and the progress line a run leaves to
    undo, and the handler that undoes them on a signal (signals.h).

    The handler calls only what may be called from one: getpid,
    pthread_self, pthread_kill, unlink, write, sigaction and raise.
*/

#include "signals.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace morvane {

/* One temporary per output at most (the estimates, the sources, the sums,
   the VCF output and its index). */
enum { MAX_PENDING = 5, N_SIGNALS = 4 };
static const int CAUGHT_SIGNALS[N_SIGNALS] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may read only lock-free atomics");

/* The one piece of process-wide state (signals.h). A path is copied whole
   into its slot before the slot is marked live, so that a handler never
   reads half a name; paths are copied, not pointed to, so that freeing a
   name never races a handler. */
static struct {
    char path[MAX_PENDING][PATH_MAX];
    std::atomic<int> live[MAX_PENDING];
    pid_t pid;              // set the exit handler: a forked child's exit removes nothing
    std::atomic<int> line;  // a progress line may stand on standard error
    pid_t run_pid;          // the process and thread that run the command
    pthread_t run_thread;
    int caught[N_SIGNALS];  // the handler is installed for CAUGHT_SIGNALS[k]
    struct sigaction previous[N_SIGNALS];
} pending;

/* Removes every listed temporary; from the exit handler or the signal
   handler. */
static void remove_listed(void)
{
    if (getpid() != pending.pid) return;
    for (int i = 0; i < MAX_PENDING; i++)
        if (pending.live[i].load(std::memory_order_acquire)) unlink(pending.path[i]);
}

static void signal_set(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : CAUGHT_SIGNALS) sigaddset(set, sig);
}

int pending_create(const char *path)
{
    const size_t len = strlen(path);
    if (len >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!pending.pid) {
        if (atexit(remove_listed) != 0) {
            errno = ENOMEM;
            return -1;
        }
        pending.pid = getpid();
    }
    int slot = 0;
    while (slot < MAX_PENDING && pending.live[slot].load(std::memory_order_relaxed)) slot++;
    if (slot == MAX_PENDING) {
        errno = ENOMEM;
        return -1;
    }
    // Created and listed with the signals held: a handler meanwhile would
    // leave a file it cannot see.
    sigset_t set, old;
    signal_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int e = errno;
    if (fd >= 0) {
        memcpy(pending.path[slot], path, len + 1);
        pending.live[slot].store(1, std::memory_order_release);
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    errno = e;
    return fd;
}

void pending_drop(const char *path)
{
    for (int i = 0; i < MAX_PENDING; i++)
        if (pending.live[i].load(std::memory_order_relaxed) && strcmp(pending.path[i], path) == 0)
            pending.live[i].store(0, std::memory_order_release);
}

void pending_line(int shown)
{
    pending.line.store(shown, std::memory_order_release);
}

static void on_signal(int sig)
{
    const int saved_errno = errno;
    int k = 0;
    while (CAUGHT_SIGNALS[k] != sig) k++;
    const int here = getpid() == pending.run_pid;
    // Only the thread that runs the command reads the list: the list
    // changes there alone, with the signals held.
    if (here && !pthread_equal(pthread_self(), pending.run_thread) &&
        pthread_kill(pending.run_thread, sig) == 0) {
        errno = saved_errno;
        return;
    }
    if (here) {
        remove_listed();
        if (pending.line.load(std::memory_order_acquire))
            (void)!write(STDERR_FILENO, "\r\033[K", 4);
    }
    // The signal is held while its handler runs: raised again, it reaches
    // the action given back as this handler returns.
    sigaction(sig, &pending.previous[k], NULL);
    raise(sig);
    errno = saved_errno;
}

void signals_install(void)
{
    pending.run_pid = getpid();
    pending.run_thread = pthread_self();
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, NULL, &blocked);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    signal_set(&sa.sa_mask);
    // A worker that passes a signal on goes back to its read or write.
    sa.sa_flags = SA_RESTART;
    for (int k = 0; k < N_SIGNALS; k++) {
        const int sig = CAUGHT_SIGNALS[k];
        struct sigaction *prev = &pending.previous[k];
        pending.caught[k] = 0;
        if (sigismember(&blocked, sig) || sigaction(sig, NULL, prev) != 0) continue;
        if (!(prev->sa_flags & SA_SIGINFO) && prev->sa_handler == SIG_IGN) continue;
        pending.caught[k] = sigaction(sig, &sa, NULL) == 0;
    }
}

void signals_restore(void)
{
    for (int k = 0; k < N_SIGNALS; k++)
        if (pending.caught[k]) sigaction(CAUGHT_SIGNALS[k], &pending.previous[k], NULL);
    for (int &caught : pending.caught) caught = 0;
}

} // namespace morvane
