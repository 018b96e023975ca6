/*  markers.h -- the road of one marker: its selection and B-allele
    frequency, the classification of its genotypes, the centring of its
    homozygous clusters and the adding of its points; the state of the
    record loop, the loop every pass reads the input with, and the
    callbacks that run the road on the record pipeline.

    Steps take plain arguments where they can, so that a test can drive
    them directly.
*/

#ifndef MORVANE_MARKERS_H
#define MORVANE_MARKERS_H

#include <stdint.h>

#include <htslib/synced_bcf_reader.h>
#include <htslib/vcf.h>

#include "io.h"
#include "kernels.h"
#include "options.h"
#include "progress.h"
#include "record_pipeline.h"
#include "vcf_text.h"

namespace morvane {

/* Raw frequency of allele 1 of a biallelic af_line: the INFO float af_id when
   af_id >= 0, else AC/AN (or GT counts, on instruction set isa) over ac_hdr.
   Returns 0 with *af set, -1 when the record offers no frequency. */
int raw_allele_freq(isa_t isa, bcf_hdr_t *ac_hdr, bcf1_t *af_line, int af_id, int **arr,
                    int *marr, double *af);

/* 1 when af lies in [af_threshold, 1 - af_threshold], in double precision. */
int af_in_window(double af, float af_threshold);

/* ALLELE_A and ALLELE_B of a biallelic line, narrowed to 8 bits; 0 when both
   are present and index an allele of the line, -1 otherwise. */
int marker_alleles(bcf1_t *line, int allele_a_id, int allele_b_id, int8_t *allele_a,
                   int8_t *allele_b);

/* Frequency of the B allele from the raw ALT frequency: folded to the minor
   allele first when use_maf is set, then turned toward B. */
double b_allele_freq(double af, int use_maf, int8_t allele_b);

/* Classes of n_smpls diploid genotypes stored as raw GT values of one width,
   two values per sample; counts the AA and BB samples. allele_a and allele_b
   must be >= 0 (marker_alleles refuses the others): a missing allele or a
   vector end then decodes to an index that equals neither. */
void classify_genotypes_int8(const int8_t *p, int n_smpls, int8_t allele_a, int8_t allele_b,
                             int8_t *gts, int *n_aa, int *n_bb);
void classify_genotypes_int16(const int16_t *p, int n_smpls, int8_t allele_a, int8_t allele_b,
                              int8_t *gts, int *n_aa, int *n_bb);
void classify_genotypes_int32(const int32_t *p, int n_smpls, int8_t allele_a, int8_t allele_b,
                              int8_t *gts, int *n_aa, int *n_bb);

/* Classifies the record's GT in place, for allele_a, allele_b >= 0 as above.
   Returns -1 when the record has no diploid GT of 8, 16 or 32-bit integers
   (the marker is not used). It never ends the process: it runs on the
   pipeline's workers. */
int classify_genotypes(bcf1_t *line, int gt_id, int n_smpls, int8_t allele_a, int8_t allele_b,
                       int8_t *gts, int *n_aa, int *n_bb);

/* Median of s > 0 values as htslib's ks_ksmall leaves them; reorders vals. */
float cluster_median(float *vals, int s);

/* cluster_median's bits, found faster (rank_select.h): 0 with *median, or -1
   when only ks_ksmall on the values in their first order gives them (an odd
   count whose selection declined). Moves the values either way. */
int fast_cluster_median(isa_t isa, float *vals, int s, float *median);

/* The centres of one marker's clusters (gather_clusters_on; n_aa and vals as
   there): a cluster of s > 0 values with s >= adj_baf takes its median
   (cluster_median's bits), adj_baf_bb less 1; a smaller one keeps 0. */
void centre_clusters(isa_t isa, const void *baf, const int8_t *gts, int n_smpls, int n_aa,
                     int adj_baf, float *vals, float *adj_baf_aa, float *adj_baf_bb);

/* Clamps finite BAF values into [0, 1]. */
void truncate_bafs(void *baf, int n_smpls);

/* A selected marker: the input's record, the indexes of its A and B alleles
   and the frequency of its B allele. */
struct marker_t {
    bcf1_t *line;
    int8_t allele_a, allele_b;
    double af;
};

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

/* A running fingerprint of the markers a pass selects, in order: each one's
   contig name, position, alleles and A and B allele indexes. Both passes
   of --sources keep one, and the second must end with the first's. */
struct marker_print_t {
    uint64_t hash;
    int64_t n;  // markers
};

/* Folds one selected marker into print (FNV-1a over its fields). */
void add_marker_print(marker_print_t *print, const bcf_hdr_t *hdr, const marker_t *m);

/* The cluster centres of every marker the first pass centred, in the order
   it handed them on (adj[2 k], adj[2 k + 1]: AA and BB of marker k), kept
   with --sources for the later passes, which select the same markers and
   prove it: they need not centre them again. 8 bytes a marker; failed when
   memory ran out (the later passes then centre the markers themselves). */
struct marker_centres_t {
    float *adj;
    int64_t n, m;
    int failed;
};

/* Everything the record loop reads and updates for one run. The reading
   thread alone uses the scratch for allele counts and BAF conversion; the
   sums are updated by one thread per range of samples. */
struct loop_state_t : input_t {
    isa_t isa;  // chosen once per run
    htsFile *out_fh;
    sample_sums_t sums;
    call_counts_t calls;  // --stats only; called is NULL otherwise
    int *arr;
    int marr;
    float *baf_arr;
    int nbaf_arr;
    record_pipeline_t *pipeline; // NULL: every marker is done on the reading thread
    marker_spans_t *spans;       // --sums only; NULL otherwise
    marker_print_t *print;       // --sources only: the selected markers' fingerprint
    marker_centres_t *centres;   // --sources, first pass: the centres kept; NULL otherwise
};

/* One classified marker on its way to the sums: what the reading thread
   found, then what centring found. The samples' classes follow it in the
   same block (marker_job_size). */
struct marker_job_t {
    int64_t index;  // the pass's markers before this one (start_marker_job counts them)
    double af;
    int8_t allele_a, allele_b;
    uint8_t *baf; // the record's BAF floats, in place; NULL: no points
    float adj_baf_aa, adj_baf_bb;
};

static inline size_t marker_job_size(int n_smpls)
{
    return sizeof(marker_job_t) + (n_smpls > 0 ? (size_t)n_smpls : 1);
}

static inline int8_t *job_gts(marker_job_t *job) { return (int8_t *)(job + 1); }
static inline const int8_t *job_gts(const marker_job_t *job) { return (const int8_t *)(job + 1); }


/* The marker at the reader's current position: the input's record (copied
   to the pass-through output when one is open) and the marker selected,
   folded into st->print when there is one. 0 when the position is a
   marker, -1 when it is left out. Every pass over the input selects its
   markers here. */
int position_marker(loop_state_t *st, marker_t *m);

/* On the reading thread: what a selected marker needs before its samples are
   looked at. -1 when the record has no diploid GT (the marker is not used);
   other GT storage types are fatal. */
int start_marker_job(loop_state_t *st, const marker_t *m, marker_job_t *job);

/* Classifies one marker's genotypes and centres its homozygous clusters;
   vals: n_smpls + 2 floats of scratch. Runs on any thread, after
   start_marker_job. */
void centre_marker(const loop_state_t *st, bcf1_t *line, marker_job_t *job, float *vals);

/* centre_marker for a marker whose centres are known (kept by the first
   pass): the genotypes are classified and the BAF truncated as there, and
   the centres taken as given. */
void centre_marker_known(const loop_state_t *st, bcf1_t *line, marker_job_t *job, float adj_aa,
                         float adj_bb);

/* The record pipeline's work for the first pass: centre_marker on a record,
   then its points added to the sums of a range of samples. */
record_pipeline_work_t marker_pipeline_work(loop_state_t *st);

/* One pass over st's reader, as every pass reads it:

       marker_pass_t pass;
       marker_pass_begin(&pass, st, &work, item_size, label);
       while (marker_pass_next(&pass)) process_position(st, &work, job, vals);
       marker_pass_end(&pass);

   With a thread pool the markers' work runs on the record pipeline (items
   of item_size bytes, a marker_job_t first), and a text VCF is parsed on
   the pool (vcf_text.h); progress shows on a terminal under label. */
struct marker_pass_t {
    loop_state_t *st;
    record_pipeline_t pipeline;
    vcf_text_t text;
    int on_pool;  // the text is parsed on the pool: vcf_text_next reads
    progress_t progress;
};

void marker_pass_begin(marker_pass_t *pass, loop_state_t *st, const record_pipeline_work_t *work,
                       size_t item_size, const char *label);

/* As bcf_sr_next_line: 1 with the next record as the reader's line. */
static inline int marker_pass_next(marker_pass_t *pass)
{
    bcf_srs_t *srs = pass->st->srs;
    if (!(pass->on_pool ? vcf_text_next(&pass->text) : bcf_sr_next_line(srs))) return 0;
    progress_record(&pass->progress, srs);
    return 1;
}

/* Waits for the pipeline's last markers and tears the pass down. */
void marker_pass_end(marker_pass_t *pass);

/* The steps of one position: its marker selected (position_marker,
   start_marker_job), then work done on it, handed on with the record
   itself to the pipeline when there is one, else here in the same order
   (prepare, then add over all samples) with job (an item of the pass's
   size) and vals (n_smpls + 2 floats) as scratch. */
void process_position(loop_state_t *st, const record_pipeline_work_t *work, marker_job_t *job,
                      float *vals);

} // namespace morvane

#endif
