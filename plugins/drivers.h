/*  drivers.h -- the three modes of the command, each a driver that reads
    top to bottom: the order of set-up, passes, outputs and teardown. Each
    takes checked settings (check_settings, and for the two modes that read
    the input, the checks of file_safety.h) and returns 0 once its outputs
    are committed; every failure ends the process through error().

    Every mode writes its outputs through one run_outputs_t (io.h), opened
    in the order estimates, sources, sums, pass-through output, and
    committed in the order pass-through output, sums, estimates, sources.
*/

#ifndef MORVANE_DRIVERS_H
#define MORVANE_DRIVERS_H

#include "options.h"

namespace morvane {

/* The estimates table from one pass over the input; with --sums the sums
   file, with -o the pass-through output, with --sources the second pass
   and its table. */
int run_estimates(const settings_t *args);

/* --flagged: the samples of an estimates table scored as sources: the
   sources table, the source sums (--sums), or both. */
int run_flagged(const settings_t *args);

/* --merge: the sums files added, and the table a single pass over their
   union would print (the estimates, or of source sums the sources). */
int run_merge(const settings_t *args);

} // namespace morvane

#endif
