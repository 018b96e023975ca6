/*  staged_output.h -- outputs written under a temporary name beside their
    file and renamed over it once complete, so that a run that fails leaves
    the files of an earlier run as they were.

    Standard output, devices, pipes, folders and names in a folder that is
    not there are written in place, as they always were: there is nothing
    to replace, or the open fails as it would have.
*/

#ifndef MORVANE_STAGED_OUTPUT_H
#define MORVANE_STAGED_OUTPUT_H

#include <sys/types.h>

namespace morvane {

/* How one output reaches its file. */
struct staged_output_t {
    const char *fname;  // the name given: for messages, and opened itself in place
    char *target;       // the file the temporary replaces, links followed; NULL in place
    char *tmp;          // the temporary beside target; NULL in place
    int fd;             // the temporary, open for writing; -1 once handed on, or in place
    int keep_mode;      // target existed: the temporary takes its mode
    mode_t mode;
};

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
   out. */
int stage_output(staged_output_t *out, const char *fname, int hts_name);

/* The path to open for writing: the temporary, else the name given. */
static inline const char *staged_path(const staged_output_t *out)
{
    return out->tmp ? out->tmp : out->fname;
}

/* Moves a complete temporary over its file (giving it the mode the file
   had) and frees what stage_output allocated; in place, only the freeing.
   The temporary's descriptor must be closed. Returns 0, or -1 with errno
   (the temporary is then removed when the process ends). */
int stage_commit(staged_output_t *out);

} // namespace morvane

#endif
