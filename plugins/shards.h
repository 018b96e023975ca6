/*  shards.h -- the sums files of runs over parts of a cohort's markers,
    both formats, written and read: --sums writes one run's per-sample
    partial sums to a text file (or, with --flagged, the source sums), and
    --merge reads several such files and adds their sums, whose table is
    the one a single pass over their union would print. Also where a run's
    markers lie (marker_spans_t), which a sums file records.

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

#include "options.h"
#include "sample_sheet.h"
#include "sample_sums.h"
#include "source_scores.h"

namespace morvane {

/* The format version this plugin writes and reads. */
static const int SUMS_FORMAT_VERSION = 1;

/* Where the markers that reached classification lie (--sums): per contig
   id of the header, the first and last position (1-based) and their
   number; n 0 for a contig without one. */
struct marker_spans_t {
    int64_t *first, *last, *n;
    int n_contigs;
};

static inline void note_marker_span(marker_spans_t *s, int rid, int64_t pos)
{
    if (rid < 0 || rid >= s->n_contigs) return;
    if (s->n[rid] == 0 || pos < s->first[rid]) s->first[rid] = pos;
    if (s->n[rid] == 0 || pos > s->last[rid]) s->last[rid] = pos;
    s->n[rid]++;
}

/* Arrays for n_contigs contigs, all counts 0. Returns 0, or -1 without
   memory; marker_spans_free releases them. */
int marker_spans_init(marker_spans_t *s, int n_contigs);
void marker_spans_free(marker_spans_t *s);

/* Writes the sums file of a run over hdr's n_smpls samples (the double sums
   and calls->called must have been kept) to fh, named args->sums_fname,
   which the caller closes. Every failure ends the process. */
void write_sums(FILE *fh, const settings_t *args, bcf_hdr_t *hdr, const sample_sums_t *sums,
                const call_counts_t *calls, const marker_spans_t *spans, int n_smpls);

/* Writes the source sums of a --flagged run (sources.h) over hdr's n_smpls
   samples to fh, named args->sums_fname, which the caller closes: the
   same header as a sums file, with the format line morvane-source-sums,
   the samples by name, the flagged samples (their index and the estimate
   they were flagged by), the spans, then a line "body BYTES little-endian"
   followed by that many bytes: per flagged sample n (int32), syy, sxy and
   sxx (doubles); then per (flagged sample, candidate) syd, miss_yy,
   miss_xy and miss_xx (doubles) and n_half, n_full and n_miss (int32),
   each array whole in turn. Each pair's count of shared markers (n of the
   flagged sample less n_miss) is kept, so that rules on it apply after a
   merge. The closing line holds the number of bytes before it and their
   hash. With batches (not NULL; sums made with them), the settings end
   with "setting batches FINGERPRINT" and the body opens with each
   sample's batch number (int32), the pairs being each flagged sample's
   with the samples of its batch. Every failure ends the process. */
void write_source_sums(FILE *fh, const settings_t *args, bcf_hdr_t *hdr, int n_smpls,
                       const source_sums_t *sums, const int *flagged, const double *m,
                       const marker_spans_t *spans, const sample_batches_t *batches);

/* The source sums file of flagged samples scored in groups, one pass
   each (sources.h), in the layout of write_source_sums: the header once
   the first group's pass has found the spans, then each group's share of
   every array written in place (positioned writes into path, the file
   fh writes, which must be a regular file), and the closing line once
   the last group's is, its hash read back from the file.

       source_sums_out_t o;
       refuse_unpositioned_sums(fh, fname)            before the first pass
       source_sums_out_begin(&o, fh, path, args, hdr, n_smpls, flagged, n_flagged, m,
                             n_pairs, spans, batches)
       source_sums_out_group(&o, &group_sums)         every group, in order
       source_sums_out_end(&o)

   Every failure ends the process. */
struct source_sums_out_t {
    FILE *fh;
    int fd;                  // path, open for reading back
    const char *fname;       // for messages
    uint64_t hash;           // of what stands before body_at
    int64_t header_bytes, k, pairs, n_batched;
    int64_t f_done, p_done;  // flagged samples and pairs written
    int64_t body_at;         // where the body's sums start (after any batch numbers)
};

void refuse_unpositioned_sums(FILE *fh, const char *fname, int n_flagged, int n_groups);

void source_sums_out_begin(source_sums_out_t *o, FILE *fh, const char *path,
                           const settings_t *args, bcf_hdr_t *hdr, int n_smpls, const int *flagged,
                           int n_flagged, const double *m, int64_t n_pairs,
                           const marker_spans_t *spans, const sample_batches_t *batches);
void source_sums_out_group(source_sums_out_t *o, const source_sums_t *sums);
void source_sums_out_end(source_sums_out_t *o);

/* One contig's markers in one file. */
struct span_t {
    char *contig;
    int file;
    int64_t first, last;
};

/* The sums of the union of several sums files, per sample, and what every
   file must agree on: the settings of the first file (its lines, as text)
   and its samples. merged_init starts it empty for files of which
   ref_fname is the first; merged_free releases what reading allocated. */
struct merged_t {
    int n_smpls;
    char **names;
    int64_t *nhom, *called, *classified;
    double *sx, *sy, *sxx, *sxy, *syy;
    char *settings;      // the first file's setting lines
    const char *ref_fname;
    span_t *spans;
    int n_spans, m_spans;
    // Source sums (--flagged) only:
    int n_flagged;
    int *flagged;
    double *est;     // per sample: the estimate it was flagged by
    char *flags;     // the first file's flag lines, as text
    source_sums_t ss;
};

void merged_init(merged_t *m, const char *ref_fname);
void merged_free(merged_t *m);

/* Reads the n_files sums files fnames into m, every one of the first
   file's kind, and refuses (through error()) files of another kind,
   format version, settings or samples, damaged files and files whose
   markers overlap. Returns 1 when they hold source sums, 0 for estimate
   sums. */
int read_merged(merged_t *m, char **fnames, int n_files);

/* The estimates table of merged estimate sums, with the --stats columns
   when stats is set. Returns 0, or -1 when a write failed. */
int write_merged(FILE *fh, const merged_t *m, int stats);

} // namespace morvane

#endif
