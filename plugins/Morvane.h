/*  Morvane.h -- the plugin's own settings and the steps of its record loop.

    Private to the plugin and its tests: nothing here is exported from the
    shared object. Each step takes plain arguments so that a test can drive
    it directly.
*/

#ifndef MORVANE_PLUGIN_H
#define MORVANE_PLUGIN_H

#include <stdint.h>
#include <stdio.h>

#include <htslib/vcf.h>

namespace morvane {

/* The instruction sets the loops over a record's samples are built for,
   each one a superset of the one before; they give the same table on each.
   Only the regression sums have an AVX-512 variant: the other loops run
   their AVX2 one there. */
enum isa_t { ISA_BASELINE, ISA_AVX2, ISA_AVX512 };

/* The fastest of them that this processor and its system run. */
isa_t best_isa();

/* Genotype classes of one sample at one marker. */
enum : int8_t { GT_UNUSED = 0, GT_AA = 1, GT_AB = 2, GT_BB = 3 };

/* The command's settings; text settings point into the argument vector. */
struct settings_t {
    float af_threshold;
    const char *af_fname;
    const char *af_tag;
    int adj_baf;
    int truncate_baf;
    int use_maf;
    int stats;
    const char *estimate_fname;
    const char *output_fname;
    int output_type;
    int clevel;
    const char *regions_list;
    int regions_is_file;
    int regions_overlap;
    const char *targets_list;
    int targets_is_file;
    int targets_overlap;
    int n_threads;
    const char *sample_names;
    int sample_is_file;
    int force_samples;
    int write_index;
    const char *input_fname;
    const char *sources_fname;
    double source_min;
};

/* Per-sample regression sums over the whole run, one element per sample.
   The float sums and n give the estimate. The double sums of x, y, x*x, x*y
   and y*y over the same points give its standard error; they are kept only
   with --stats and are NULL otherwise. */
struct sample_sums_t {
    float *sumx2;
    float *sumxy;
    float *sumx;
    float *sumy;
    int *n;
    double *sx;
    double *sy;
    double *sxx;
    double *sxy;
    double *syy;
};

/* The call rate's counts (--stats): n_markers markers had their genotypes
   classified; called[i] of them gave sample i an AA, AB or BB call. */
struct call_counts_t {
    int *called;
    int64_t n_markers;
};

/* Standard error, t statistic and one-sided p-value of a least-squares
   slope. */
struct slope_stats_t {
    double std_err;
    double tval;
    double pval;
};

/* The usage text, printed through error("%s", ...). */
const char *usage_text(void);

/* Defaults of every setting. */
void settings_init(settings_t *args);

/* Fills the settings from the options and the positional input path; every
   misuse ends the process through error(). */
void parse_args(int argc, char **argv, settings_t *args);

/* Raw frequency of allele 1 of a biallelic af_line: the INFO float af_id when
   af_id >= 0, else AC/AN (or GT counts) over ac_hdr. Returns 0 with *af set,
   -1 when the record offers no frequency. */
int raw_allele_freq(bcf_hdr_t *ac_hdr, bcf1_t *af_line, int af_id, int **arr, int *marr,
                    double *af);

/* 1 when af lies in [af_threshold, 1 - af_threshold], in double precision. */
int af_in_window(double af, float af_threshold);

/* ALLELE_A and ALLELE_B of a biallelic line, narrowed to 8 bits; 0 when both
   are present and index an allele of the line, -1 otherwise. */
int marker_alleles(bcf1_t *line, int allele_a_id, int allele_b_id, int8_t *allele_a,
                   int8_t *allele_b);

/* Counts of alleles 0 and 1 in a diploid GT field (gt->n == 2) of a
   biallelic record, as bcf_calc_ac counts them, on a given instruction set
   (one the processor runs); -1 when bcf_calc_ac would refuse a value (an
   allele other than 0 and 1 that is not missing) or the field is not
   diploid integers. */
int count_gt_on(isa_t isa, const bcf_fmt_t *gt, int n_sample, int *ac0, int *ac1);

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
   Returns -1 when the record has no diploid GT (the marker is not used);
   other storage types are fatal. */
int classify_genotypes(bcf1_t *line, int gt_id, int n_smpls, int8_t allele_a, int8_t allele_b,
                       int8_t *gts, int *n_aa, int *n_bb);

/* BAF arrays below are n_smpls floats read where they stand, often inside a
   record and not aligned to their width. */

/* The finite BAF values of one marker's homozygous samples, each class in
   sample order: the AA ones from vals[0], the BB ones from vals[n_aa + 1],
   where n_aa is the marker's number of AA calls; vals holds n_smpls + 2
   floats. Returns s_aa + s_bb. */
int gather_clusters(const void *baf, const int8_t *gts, int n_smpls, int n_aa, float *vals,
                    int *s_aa, int *s_bb);
/* The same on a given instruction set, which the processor must run. */
int gather_clusters_on(isa_t isa, const void *baf, const int8_t *gts, int n_smpls, int n_aa,
                       float *vals, int *s_aa, int *s_bb);

/* Median of s > 0 values as htslib's ks_ksmall leaves them; reorders vals. */
float cluster_median(float *vals, int s);

/* cluster_median's bits, found faster (rank_select.h): 0 with *median, or -1
   when only ks_ksmall on the values in their first order gives them (an odd
   count whose selection declined). Moves the values either way. */
int fast_cluster_median(float *vals, int s, float *median);

/* The centres of one marker's clusters (gather_clusters; n_aa and vals as
   there): a cluster of s > 0 values with s >= adj_baf takes its median
   (cluster_median's bits), adj_baf_bb less 1; a smaller one keeps 0. */
void centre_clusters(const void *baf, const int8_t *gts, int n_smpls, int n_aa, int adj_baf,
                     float *vals, float *adj_baf_aa, float *adj_baf_bb);

/* Clamps finite BAF values into [0, 1]. */
void truncate_bafs(void *baf, int n_smpls);

/* Adds the points of one marker to the sums of samples lo .. hi-1: for a
   finite BAF, x = af and y = BAF - adj_baf_aa for AA, x = 1 - af and
   y = 1 - (BAF - adj_baf_bb) for BB; other samples keep their sums. The
   double sums too when present. The sums of other samples are not touched,
   so ranges can be added on different threads. */
void add_points(const void *baf, const int8_t *gts, int lo, int hi, double af, float adj_baf_aa,
                float adj_baf_bb, sample_sums_t *sums);
/* The same on a given instruction set, which the processor must run. */
void add_points_on(isa_t isa, const void *baf, const int8_t *gts, int lo, int hi, double af,
                   float adj_baf_aa, float adj_baf_bb, sample_sums_t *sums);

/* Adds one to the call count of every sample lo .. hi-1 with an AA, AB or
   BB class in gts; the marker itself is counted by the caller, once. */
void count_calls(const int8_t *gts, int lo, int hi, call_counts_t *calls);

/* Least-squares slope of one sample's points; NaN when the denominator is 0. */
double contamination_estimate(float sumx2, float sumxy, float sumx, float sumy, int n);

/* The slope b = Sxy_c / Sxx_c of n points given their double sums, with
   centred sums Sxx_c = sxx - sx^2/n and the like: std_err =
   sqrt(rss / (n - 2) / Sxx_c) with rss = max(Syy_c - b Sxy_c, 0),
   tval = b / std_err and pval = P(T >= tval) for Student's t with n - 2
   degrees of freedom. All three are NaN when n < 3 or Sxx_c is not
   positive; a perfect fit (rss 0) gives tval +-inf and pval 0 or 1, or NaN
   for a slope of 0. NaN results have their sign bit clear. */
slope_stats_t slope_stats(int n, double sx, double sy, double sxx, double sxy, double syy);

/* called / n_markers; NaN when no marker was classified. */
double call_rate(int called, int64_t n_markers);

/* Writes the estimates table; with calls (--stats) also each slope's
   statistics from the double sums and the call rate. Returns 0, or -1 when a
   write failed. */
int write_estimates(FILE *fh, bcf_hdr_t *hdr, const sample_sums_t *sums,
                    const call_counts_t *calls, int n_smpls);

} // namespace morvane

#endif
