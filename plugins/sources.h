/*  sources.h -- --sources: the flagged samples, the second pass that
    scores every other sample as their source, and the sources table.
*/

#ifndef MORVANE_SOURCES_H
#define MORVANE_SOURCES_H

#include <stdio.h>

#include <htslib/vcf.h>

#include "file_safety.h"
#include "isa.h"
#include "kernels.h"
#include "markers.h"
#include "options.h"
#include "source_scores.h"

namespace morvane {

/* What the first pass read, for every later pass to prove it reads the
   same: the stamps of its files, taken before its first record, and the
   fingerprint of the markers it selected; and the centres of those markers,
   which the later passes take instead of centring them again (the first
   pass's loop state points its print and centres here; centres.adj is
   the caller's to free). */
struct first_pass_t {
    reread_stamps_t files;
    marker_print_t markers;
    marker_centres_t centres;
};

/* The most flagged samples one more pass scores: memory grows as flagged
   samples x samples (44 bytes a pair). */
static const int MAX_FLAGGED_PER_PASS = 200;

/* Flags the samples whose estimate from the first pass (sums) is at least
   --source-min, reads the input again to score every other sample as their
   source (once per group of at most MAX_FLAGGED_PER_PASS flagged samples),
   writes the table to fh and closes it. hdr is the first pass's header,
   with n_smpls samples; first what that pass read. A pass that does not
   read what the first read ends the process before the table is written,
   as does every other failure. */
void find_sources(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, const sample_sums_t *sums,
                  int n_smpls, const first_pass_t *first, FILE *fh);

/* --flagged: flags the samples of the estimates table args->flagged_fname
   whose printed estimate is at least --source-min, in place of a first
   pass, and reads the input to score them: the sources table to
   args->sources_fname (in groups, as find_sources), the source sums to
   args->sums_fname (shards.h; at most MAX_FLAGGED_PER_PASS flagged
   samples, in one read), or both. Every failure ends the process. */
void sources_of_flagged_table(const settings_t *args);

/* The sources table of the flagged samples of finished source sums
   (flagged, their sample indexes in order; m, every sample's estimate),
   names being the samples'. Returns 0, or -1 when a write failed. */
int write_sources_of_sums(FILE *fh, char **names, const source_sums_t *sums, const int *flagged,
                          const double *m);

} // namespace morvane

#endif
