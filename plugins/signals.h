/*  signals.h -- what a run leaves to undo when the process ends before the
    run does: the temporaries not yet moved into place (staged_output.h)
    and a progress line standing on the terminal (progress.h).

    error() ends the process through exit(), and SIGINT, SIGTERM, SIGHUP
    and SIGXFSZ end it wherever they land; an exit handler and a signal
    handler take no argument, so both read one list kept here: the
    plugin's one piece of process-wide state. The signal handler removes
    the temporaries, clears the line, gives the signal back to the action
    that stood before and raises it again, so that the process still ends
    by that signal (its exit status says which) or the host's own handler
    sees it.

    Only the thread that calls run changes the list. The handler does its
    work on that thread: one that lands elsewhere (htslib's workers take
    signals too) is passed on to it, so the handler never reads the list
    while it changes, and takes no lock.
*/

#ifndef MORVANE_SIGNALS_H
#define MORVANE_SIGNALS_H

#include <sys/types.h>

namespace morvane {

/* Creates path as a new file (O_EXCL, fopen's 0666 less the umask) for
   writing and lists it for removal should the process end before
   pending_drop, with the four signals held meanwhile so that no handler
   sees the file unlisted. Returns the descriptor, or -1 with errno (ENOMEM
   when the list is full or the exit handler cannot be set; the file is
   then not created). */
int pending_create(const char *path);

/* Takes path off the list: once renamed into place, or removed. */
void pending_drop(const char *path);

/* Whether a progress line stands on standard error (a terminal): set
   before the line is drawn and cleared after it is erased, so that a
   handler at any moment between erases whatever may stand. */
void pending_line(int shown);

/* Installs the handler for each of the four signals whose action is not
   to ignore it and that the calling thread does not block (nohup ignores
   SIGHUP, a script's background job SIGINT, and a host that blocks one
   takes it its own way), keeping the actions found. Called at run's
   start, on the thread that runs the command. */
void signals_install(void);

/* Gives back the actions signals_install found; at run's end. */
void signals_restore(void);

} // namespace morvane

#endif
