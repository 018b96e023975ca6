/*  file_safety.h -- the checks, made before anything is opened for
    writing, that no output overwrites what the run reads or writes, and
    that a run that reads its input twice (--sources) can.
*/

#ifndef MORVANE_FILE_SAFETY_H
#define MORVANE_FILE_SAFETY_H

#include "options.h"

namespace morvane {

/* Ends the process through error() when an output names the input, the
   allele-frequency file, an index htslib would find for either, a region,
   target or sample list file, another output, or the index that
   --write-index writes; when that index names one of the files read or
   their indexes; or when two outputs go to standard output. Names are
   compared as the files they reach, links followed. */
void refuse_clobbering(const settings_t *args);

/* fname with the symbolic links of its last component followed, as
   creating a file through it would: a relative link is read from the
   link's folder, and a link to nothing names the file it would create.
   Newly allocated; NULL with errno on failure (ELOOP after 40 links,
   ENOMEM). A name that is no link comes back as it is. */
char *follow_links(const char *fname);

/* Ends the process through error() when the input or a list file cannot be
   read a second time (standard input, a pipe, a terminal). */
void check_sources_rereadable(const settings_t *args);

} // namespace morvane

#endif
