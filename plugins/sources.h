/*  sources.h -- --sources: the flagged samples, the second pass that
    scores every other sample as their source, and the sources table.
*/

#ifndef MORVANE_SOURCES_H
#define MORVANE_SOURCES_H

#include <stdio.h>

#include <htslib/vcf.h>

#include "isa.h"
#include "kernels.h"
#include "options.h"
#include "source_scores.h"

namespace morvane {

/* Flags the samples whose estimate from the first pass (sums) is at least
   --source-min, reads the input a second time to score every other sample
   as their source, writes the table to fh and closes it. hdr is the first
   pass's header, with n_smpls samples. Every failure ends the process. */
void find_sources(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, const sample_sums_t *sums,
                  int n_smpls, FILE *fh);

/* --flagged: flags the samples of the estimates table args->flagged_fname
   whose printed estimate is at least --source-min, in place of a first
   pass, and reads the input once to score them: the sources table to
   args->sources_fname, the source sums to args->sums_fname (shards.h), or
   both. Every failure ends the process. */
void sources_of_flagged_table(const settings_t *args);

/* The sources table of n_flagged flagged samples (flagged, their sample
   indexes in order; m, every sample's estimate) from finished source sums,
   names being the samples'. Returns 0, or -1 when a write failed. */
int write_sources(FILE *fh, char **names, const source_sums_t *sums, const int *flagged,
                  const double *m);

} // namespace morvane

#endif
