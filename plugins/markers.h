/*  markers.h -- the road of one marker: its selection and B-allele
    frequency, the classification of its genotypes, the centring of its
    homozygous clusters and the adding of its points, and the fingerprint
    of the markers a pass selects. The loop that takes every position of
    the input down this road is pass.h's.

    Steps take plain arguments where they can, so that a test can drive
    them directly; the settings and header ids they read arrive in a
    marker_road_t, which the pass fills.
*/

#ifndef MORVANE_MARKERS_H
#define MORVANE_MARKERS_H

#include <stddef.h>
#include <stdint.h>

#include <htslib/vcf.h>

#include "kernels.h"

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
   and the frequency of its B allele (af, folded with --use-MAF; b_tag, the
   B allele's frequency as the settings read the source, never folded). */
struct marker_t {
    bcf1_t *line;
    int8_t allele_a, allele_b;
    double af;
    double b_tag;
};

/* A running fingerprint of the markers a pass selects, in order: each one's
   contig name, position, alleles and A and B allele indexes. Both passes
   of --sources keep one, and the second must end with the first's. */
struct marker_print_t {
    uint64_t hash;
    int64_t n;  // markers
};

/* Folds one selected marker into print (FNV-1a over its fields). */
void add_marker_print(marker_print_t *print, const bcf_hdr_t *hdr, const marker_t *m);

/* What the road reads of the settings and of the input's header: filled
   once per pass (loop_state_init), read by every thread. */
struct marker_road_t {
    isa_t isa;             // chosen once per run
    bcf_hdr_t *hdr;        // the input's header
    bcf_hdr_t *ac_hdr;     // the frequency records' header: the allele-frequency file's, else hdr
    int n_smpls;
    int gt_id, baf_id, allele_a_id, allele_b_id;
    int af_id;             // the INFO tag of the frequency; -1: from the allele counts
    int baf_declared;      // BAF is a FORMAT field of type Float in the header
    float af_threshold;
    int use_maf, baf_of_alt, adj_baf, truncate_baf;
    int b_freq;            // the tag's frequency is of the B allele, not of ALT
    const char *input_fname;  // for messages
};

/* The reading thread's buffers for allele counts and BAF conversion,
   grown by htslib as records need; start zeroed, marker_scratch_free
   releases them. */
struct marker_scratch_t {
    int *arr;
    int marr;
    float *baf_arr;
    int nbaf_arr;
};

void marker_scratch_free(marker_scratch_t *s);

/* The marker of a position whose input record is line and frequency record
   af_line (line itself without --af; NULL when the allele-frequency file
   has none there): 0 with m filled, -1 when the position offers none (not
   biallelic, no usable frequency or one outside the window, no usable
   ALLELE_A and ALLELE_B; with --BAF-of-ALT, A is REF and B is ALT). With
   b_freq the frequency read is the B allele's and is first turned into
   ALT's, before the window and the fold. Every pass selects its markers
   here. */
int select_marker(const marker_road_t *road, bcf1_t *line, bcf1_t *af_line,
                  marker_scratch_t *scratch, marker_t *m);

/* One classified marker on its way to the sums: what the reading thread
   found, then what centring found. The samples' classes follow it in the
   same block (marker_job_size). */
struct marker_job_t {
    int64_t index;  // the pass's markers before this one (the pass counts them)
    double af;
    double b_tag;   // marker_t's
    int8_t allele_a, allele_b;
    uint8_t *baf; // the record's BAF floats, in place; NULL: no points
    float adj_baf_aa, adj_baf_bb;
    // With a --tag (af_id >= 0) only: the samples called and the B alleles
    // their calls carry, for the check of the tag's allele.
    int n_called, n_b;
};

static inline size_t marker_job_size(int n_smpls)
{
    return sizeof(marker_job_t) + (n_smpls > 0 ? (size_t)n_smpls : 1);
}

static inline int8_t *job_gts(marker_job_t *job) { return (int8_t *)(job + 1); }
static inline const int8_t *job_gts(const marker_job_t *job) { return (const int8_t *)(job + 1); }

/* On the reading thread: what a selected marker needs before its samples are
   looked at (all but index). -1 when the record has no diploid GT (the
   marker is not used); other GT storage types are fatal. */
int start_marker_job(const marker_road_t *road, const marker_t *m, marker_job_t *job,
                     marker_scratch_t *scratch);

/* Classifies one marker's genotypes and centres its homozygous clusters;
   vals: n_smpls + 2 floats of scratch. Runs on any thread, after
   start_marker_job. */
void centre_marker(const marker_road_t *road, bcf1_t *line, marker_job_t *job, float *vals);

/* centre_marker for a marker whose centres are known (kept by the first
   pass): the genotypes are classified and the BAF truncated as there, and
   the centres taken as given. */
void centre_marker_known(const marker_road_t *road, bcf1_t *line, marker_job_t *job,
                         float adj_aa, float adj_bb);

/* Adds one centred marker's points to the sums of the samples lo .. hi-1,
   and its calls to calls when calls->called is kept. Whatever else is
   summed per sample belongs here too, so that it sees the markers in the
   same order. */
void add_marker_points(isa_t isa, const marker_job_t *job, int lo, int hi, sample_sums_t *sums,
                       call_counts_t *calls);

/* The check that a --tag holds the frequency of the allele the settings
   say (ALT's, or with --B-freq the B allele's): a tag of the other allele
   reads right where B is ALT and upside down where B is REF, and gives
   wrong estimates without an error. Over the markers with at least
   ORIENTATION_MIN_CALLED called samples, x is the B allele's frequency as
   the settings read the tag and y the B allele's frequency among the
   calls; the sums are kept apart for markers whose B is REF (group 0) and
   ALT (group 1), in double precision and in marker order (one thread adds
   them), so the verdict does not depend on the threads. Starts zeroed. */
enum { ORIENTATION_MIN_CALLED = 30, ORIENTATION_MIN_MARKERS = 100 };
static constexpr double ORIENTATION_MIN_CORRELATION = 0.5;

struct tag_orientation_t {
    int64_t n[2];
    double sx[2], sy[2], sxx[2], syy[2], sxy[2];
};

/* Adds one classified marker of a run with a --tag. */
void add_tag_orientation(tag_orientation_t *o, const marker_job_t *job);

/* The group (0: B is REF, 1: B is ALT) whose correlation is at most
   -ORIENTATION_MIN_CORRELATION while the other's is at least
   ORIENTATION_MIN_CORRELATION, each over at least ORIENTATION_MIN_MARKERS
   markers; -1 when the groups do not disagree so. */
int tag_orientation_mismatch(const tag_orientation_t *o);

} // namespace morvane

#endif
