/*  staged_output.h -- outputs written under a temporary name beside their
    file and renamed over it once complete, so that a run that fails leaves
    the files of an earlier run as they were.

    Standard output, devices, pipes, folders and names in a folder that is
    not there are written in place, as they always were: there is nothing
    to replace, or the open fails as it would have.

    A run locks (flock) every file it writes, from stage_output until
    staged_output_free, so that two runs never write one name at once: the
    file a temporary replaces, the temporary itself (which becomes the
    file), and a file written in place. A name not yet there has no file to
    lock: there the temporaries stand for it, and a run that finds another
    run's temporary of the same name locked in the folder refuses it.
*/

#ifndef MORVANE_STAGED_OUTPUT_H
#define MORVANE_STAGED_OUTPUT_H

#include <sys/types.h>

#include <htslib/kstring.h>

namespace morvane {

/* How one output reaches its file. */
struct staged_output_t {
    const char *fname;  // the name given: for messages, and opened itself in place
    char *target;       // the file the temporary replaces, links followed; NULL in place
    char *tmp;          // the temporary beside target; NULL in place
    int fd;             // the temporary, open for writing; -1 once handed on, or in place
    int keep_mode;      // target existed: the temporary takes its mode
    mode_t mode;
    int file_fd;        // the file there, open for writing and locked; -1: none
    int tmp_lock;       // the temporary, locked until staged_output_free; -1: none
    int holding;        // in place, its content held in `held` until stage_commit
    kstring_t held;
};

/* What stage_output returns when another process holds the lock on the
   name: another run writes it. */
enum { STAGE_LOCKED = -2 };

/* Sets *out up as an output that holds nothing (no file, no lock), for one
   that a run does not write; staged_output_free then does nothing. */
void staged_output_init(staged_output_t *out, const char *fname);

/* Sets *out up for fname. A regular file (reached through links or not)
   or a name not yet taken in a folder that is there is staged: a
   temporary is created empty beside the file the links lead to, with the
   permissions a new file gets (0666 less the umask), and is removed when
   the process ends before stage_commit (by exit or by one of the signals
   of signals.h). Anything else is in place, and so
   are a regular file that standard output or standard error is open on
   and an existing file whose folder takes no new file. For a file that
   htslib opens (hts_name), so is a name that htslib would take for a URL
   or one with "##idx##", given or reached through a link. Returns 0, or
   -1 with errno when the file cannot be written (an existing file that
   refuses writing, a folder that refuses a new file): the error an open of
   fname would have met. Ends the process through error() when memory runs
   out.
   The file there (a regular file, staged or in place) is opened for
   writing without being cut and locked, and so is a temporary; a new
   name's folder is then searched for another run's temporary of the same
   name, locked. STAGE_LOCKED when either is locked by another process:
   nothing is changed (the temporary made is removed when the process
   ends). A file system that takes no lock leaves the output unlocked. */
int stage_output(staged_output_t *out, const char *fname, int hts_name);

/* For an output in place on a regular file (an existing file whose folder
   takes no new file): its content is to be held in out->held (the caller
   fills it) and written over the file by stage_commit, so that a run that
   fails first leaves the file as it was. Returns 1 so; 0 for any other
   output, which is written as before. */
int stage_hold(staged_output_t *out);

/* The path to open for writing: the temporary, else the name given. */
static inline const char *staged_path(const staged_output_t *out)
{
    return out->tmp ? out->tmp : out->fname;
}

/* Moves a complete temporary over its file (giving it the mode the file
   had) and frees what stage_output allocated; in place, writes a held
   content over the file's bytes and cuts the file to its length (the file
   is never empty on the way), or only the freeing. The temporary's
   descriptor must be closed. The locks stay. Returns 0, or -1 with errno
   (the temporary is then removed when the process ends). */
int stage_commit(staged_output_t *out);

/* Before stage_commit: removes the file that the temporary will replace
   (an index, so that no reader finds it beside another file). Nothing for
   an output in place or a new name. Returns 0, or -1 with errno. */
int stage_remove_target(staged_output_t *out);

/* Before stage_commit: sets the modification time of what the output
   wrote (its temporary, or the file in place) to now. Returns 0, or -1
   with errno. */
int stage_touch(staged_output_t *out);

/* After stage_commit, or for an output never staged (staged_output_init):
   releases the locks and frees the held content. */
void staged_output_free(staged_output_t *out);

} // namespace morvane

#endif
