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

namespace morvane {

/* Flags the samples whose estimate from the first pass (sums) is at least
   --source-min, reads the input a second time to score every other sample
   as their source, writes the table to fh and closes it. hdr is the first
   pass's header, with n_smpls samples. Every failure ends the process. */
void find_sources(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, const sample_sums_t *sums,
                  int n_smpls, FILE *fh);

} // namespace morvane

#endif
