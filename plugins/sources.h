/*  sources.h -- --sources and --flagged: the flagged samples (from a first
    pass or from an estimates table), the pass that scores every other
    sample as their source, and the sources table. The modes' drivers
    (drivers.h) run them.
*/

#ifndef MORVANE_SOURCES_H
#define MORVANE_SOURCES_H

#include <stdio.h>

#include <htslib/vcf.h>

#include "file_safety.h"
#include "isa.h"
#include "markers.h"
#include "options.h"
#include "pass.h"
#include "sample_sheet.h"
#include "sample_sums.h"
#include "shards.h"
#include "source_scores.h"
#include "spill.h"

namespace morvane {

/* What the first pass read, for every later pass to prove it reads the
   same: the stamps of its files, taken before its first record, and the
   fingerprint of the markers it selected; and the centres of those markers,
   which the later passes take instead of centring them again (the first
   pass is handed markers and centres to fill; marker_centres_free
   releases centres). */
struct first_pass_t {
    reread_stamps_t files;
    marker_print_t markers;
    marker_centres_t centres;
};

/* The most flagged samples one more pass scores: memory grows as flagged
   samples x samples (44 bytes a pair). With batches, a pass takes as many
   flagged samples as their pairs (each with its batch's samples) fit the
   pairs of MAX_FLAGGED_PER_PASS x samples. */
static const int MAX_FLAGGED_PER_PASS = 200;

/* The passes that score the n_flagged flagged samples (their sample
   indexes) of n_smpls samples: groups of consecutive flagged samples, group
   g from bounds[g] to bounds[g + 1] - 1 (bounds holds n_flagged + 1
   elements). Without batches, groups of equal size of at most
   MAX_FLAGGED_PER_PASS; with them (batches not NULL), each group as many
   as the pairs of the bound hold. Returns the number of groups, 0 without
   a flagged sample. */
int source_groups(const sample_batches_t *batches, const int *flagged, int n_flagged, int n_smpls,
                  int *bounds);

/* The source sums of n_flagged flagged samples (their sample indexes), of
   every sample or with batches of their batches'; the process ends without
   memory. */
void source_sums_for(source_sums_t *sums, const sample_batches_t *batches, const int *flagged,
                     int n_flagged, int n_smpls);

/* Flags the samples whose estimate from the first pass (sums) is at least
   --source-min, reads the input again to score every other sample as their
   source (once per group of at most MAX_FLAGGED_PER_PASS flagged samples)
   and writes the table to fh, which the caller closes. hdr is the first
   pass's header, with n_smpls samples; first what that pass read. A pass
   that does not read what the first read ends the process before the
   table is written, as does every other failure. With batches (not NULL),
   a flagged sample's candidates are the samples of its batch. With spill
   (finished, not NULL), the flagged samples it kept throughout are scored
   from it instead, in place of a pass: the same rows. */
void find_sources(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, const sample_sums_t *sums,
                  int n_smpls, const first_pass_t *first, const sample_batches_t *batches,
                  const spill_t *spill, FILE *fh);

/* --flagged: the samples of the estimates table args->flagged_fname whose
   printed estimate is at least --source-min, in the input's sample order
   (hdr, n_smpls samples), or of a flagged list (a reason column) every one
   with a finite estimate, with those estimates in m; a flagged sample the
   input lacks ends the process. Returns their number; *is_list says
   whether the table was a flagged list (for the warning of groups). */
int flag_from_table(const settings_t *args, bcf_hdr_t *hdr, int n_smpls, double *m, int *flagged,
                    int *is_list);

/* The number of groups of source_groups. */
int count_source_groups(const sample_batches_t *batches, const int *flagged, int n_flagged,
                        int n_smpls);

/* --flagged --sums of more flagged samples than one pass takes: one pass
   per group of source_groups, each group's sums written into its place in
   the source sums file fh (path, the file it writes, read back for the
   closing line's hash; refuse_unpositioned_sums has checked it), which
   is then the file one pass over them all would write; with sources_fh,
   also the sources table. One warning gives the number of reads. The
   caller closes both files. */
void write_source_sums_in_groups(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, int n_smpls,
                                 const int *flagged, int n_flagged, const double *m,
                                 const sample_batches_t *batches, int is_list, FILE *fh,
                                 const char *path, FILE *sources_fh);

/* --flagged --sums of flagged samples that one pass takes: that pass, the
   source sums file fh and, with sources_fh, the sources table. The caller
   closes both files. */
void write_source_sums_in_one_pass(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, int n_smpls,
                                   const int *flagged, int n_flagged, const double *m,
                                   const sample_batches_t *batches, FILE *fh, FILE *sources_fh);

/* Scores the n_flagged flagged samples (their sample indexes, in order; m
   every sample's estimate) as find_sources does, in groups, without a
   first pass, and writes the sources table to fh, which the caller
   closes. */
void write_sources_of_flagged(FILE *fh, const settings_t *args, isa_t isa, bcf_hdr_t *hdr,
                              int n_smpls, const int *flagged, int n_flagged, const double *m,
                              const sample_batches_t *batches, int is_list);

/* One pass that adds the points of the n_flagged flagged samples and every
   sample's genotype class to sums (source_sums_init for them), as
   find_sources' passes do, without a first pass to compare with; spans,
   when given, takes where its markers lie (--sums). */
void score_flagged_pass(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, const int *flagged,
                        int n_flagged, source_sums_t *sums, marker_spans_t *spans);

/* The sources table of the flagged samples of finished source sums
   (flagged, their sample indexes in order; m, every sample's estimate),
   names being the samples'. Returns 0, or -1 when a write failed. */
int write_sources_of_sums(FILE *fh, char **names, const source_sums_t *sums, const int *flagged,
                          const double *m);

} // namespace morvane

#endif
