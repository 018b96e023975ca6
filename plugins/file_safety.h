/*  file_safety.h -- the checks, made before anything is opened for
    writing, that no output overwrites what the run reads or writes, and
    that a run that reads its input twice (--sources) can.
*/

#ifndef MORVANE_FILE_SAFETY_H
#define MORVANE_FILE_SAFETY_H

#include "options.h"

namespace morvane {

/* Ends the process through error() when an output names the input, the
   allele-frequency file, a region, target or sample list file, another
   output, or the index that --write-index writes; or when two outputs go
   to standard output. */
void refuse_clobbering(const settings_t *args);

/* Ends the process through error() when the input or a list file cannot be
   read a second time (standard input, a pipe, a terminal). */
void check_sources_rereadable(const settings_t *args);

} // namespace morvane

#endif
