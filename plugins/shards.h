/*  shards.h -- runs over parts of a cohort's markers and their merge:
    --sums writes one run's per-sample partial sums to a text file, and
    --merge adds the sums of several such files and prints the table that a
    single pass over their union would print.

    Every step before the per-sample sums looks at one marker's own samples
    (its frequency, its clusters' centres, its points), so runs over
    disjoint regions or files give sums that add up to the whole cohort's.

    The sums file, tab-separated, one keyword per line:

        morvane-sums  1                         the format version
        plugin        Morvane  VERSION
        setting       NAME  VALUE               each setting that changes the points
        samples       N
        contigs       K
        contig        NAME  FIRST  LAST  MARKERS  positions of the markers used, per contig
        columns       sample  Nhom  sx  sy  sxx  sxy  syy  called  classified
        sample        NAME  ...                 N lines, in the input's sample order
        end           LINES  CHECKSUM

    Doubles are hexadecimal floats (%a), which read back exactly. The last
    line holds the number of lines before it and their FNV-1a 64-bit hash
    (16 hex digits), so a cut or altered file is found.
*/

#ifndef MORVANE_SHARDS_H
#define MORVANE_SHARDS_H

#include <stdio.h>

#include <htslib/vcf.h>

#include "kernels.h"
#include "markers.h"
#include "options.h"
#include "source_scores.h"

namespace morvane {

/* The format version this plugin writes and reads. */
static const int SUMS_FORMAT_VERSION = 1;

/* Arrays for n_contigs contigs, all counts 0. Returns 0, or -1 without
   memory; marker_spans_free releases them. */
int marker_spans_init(marker_spans_t *s, int n_contigs);
void marker_spans_free(marker_spans_t *s);

/* Writes the sums file of a run over hdr's n_smpls samples (the double sums
   and calls->called must have been kept) to fh, named args->sums_fname,
   and closes it. Every failure ends the process. */
void write_sums(FILE *fh, const settings_t *args, bcf_hdr_t *hdr, const sample_sums_t *sums,
                const call_counts_t *calls, const marker_spans_t *spans, int n_smpls);

/* Writes the source sums of a --flagged run (sources.h) over hdr's n_smpls
   samples to fh, named args->sums_fname, and closes it: the
   same header as a sums file, with the format line morvane-source-sums,
   the samples by name, the flagged samples (their index and the estimate
   they were flagged by), the spans, then a line "body BYTES little-endian"
   followed by that many bytes: per flagged sample n (int32), syy, sxy and
   sxx (doubles); then per (flagged sample, candidate) syd, miss_yy,
   miss_xy and miss_xx (doubles) and n_half, n_full and n_miss (int32),
   each array whole in turn. Each pair's count of shared markers (n of the
   flagged sample less n_miss) is kept, so that rules on it apply after a
   merge. The closing line holds the number of bytes before it and their
   hash. Every failure ends the process. */
void write_source_sums(FILE *fh, const settings_t *args, bcf_hdr_t *hdr, int n_smpls,
                       const source_sums_t *sums, const int *flagged, const double *m,
                       const marker_spans_t *spans);

/* --merge: reads args->merge_fnames, refuses (through error()) files of
   another format version, settings or samples, files whose markers
   overlap, damaged files and a file given twice, then writes the table to
   args->estimate_fname; of source sums files, the sources table. Returns
   0. */
int run_merge(const settings_t *args);

} // namespace morvane

#endif
