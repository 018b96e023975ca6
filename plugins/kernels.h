/*  kernels.h -- the loops over one record's samples, each in a variant for
    every instruction set it is built for (isa.h), side by side in
    kernels.cpp under one naming scheme: KERNEL_base, KERNEL_avx2,
    KERNEL_avx512, and KERNEL_on(isa, ...), which runs the variant of the
    instruction set the caller chose (one the processor runs). Each variant
    leaves exactly the bits of the baseline; tests hold them to it.

    Also the genotype classes they read; the sums they fill are
    sample_sums.h's.
*/

#ifndef MORVANE_KERNELS_H
#define MORVANE_KERNELS_H

#include <stdint.h>
#include <string.h>

#include <htslib/vcf.h>

#include "isa.h"
#include "sample_sums.h"

namespace morvane {

/* Genotype classes of one sample at one marker. */
enum : int8_t { GT_UNUSED = 0, GT_AA = 1, GT_AB = 2, GT_BB = 3 };

/* One value of width T wherever it sits in the record: 16- and 32-bit values
   are often not aligned to their width (one plain load on the targets we
   build for). */
template <typename T> static inline T load_unaligned(const void *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

/* BAF value i of an array of floats that may sit unaligned in a record. */
static inline float baf_value(const void *baf, int i)
{
    return load_unaligned<float>((const uint8_t *)baf + (size_t)i * sizeof(float));
}

/* Counts of alleles 0 and 1 in a diploid GT field (gt->n == 2) of a
   biallelic record, as bcf_calc_ac counts them (a vector end ends a
   sample's values, a missing allele is skipped); -1 when bcf_calc_ac would
   refuse a value (an allele other than 0 and 1 that is not missing) or the
   field is not diploid integers. */
int count_gt_on(isa_t isa, const bcf_fmt_t *gt, int n_sample, int *ac0, int *ac1);

/* BAF arrays below are n_smpls floats read where they stand, often inside a
   record and not aligned to their width. */

/* The finite BAF values of one marker's homozygous samples, each class in
   sample order: the AA ones from vals[0], the BB ones from vals[n_aa + 1],
   where n_aa is the marker's number of AA calls; vals holds n_smpls + 2
   floats. Returns s_aa + s_bb. */
int gather_clusters_on(isa_t isa, const void *baf, const int8_t *gts, int n_smpls, int n_aa,
                       float *vals, int *s_aa, int *s_bb);

/* Adds the points of one marker to the sums of samples lo .. hi-1: for a
   finite BAF, x = af and y = BAF - adj_baf_aa for AA, x = 1 - af and
   y = 1 - (BAF - adj_baf_bb) for BB; other samples keep their sums. The
   double sums too when present. The sums of other samples are not touched,
   so ranges can be added on different threads. */
void add_points_on(isa_t isa, const void *baf, const int8_t *gts, int lo, int hi, double af,
                   float adj_baf_aa, float adj_baf_bb, sample_sums_t *sums);

/* Adds one to the call count of every sample lo .. hi-1 with an AA, AB or
   BB class in gts; the marker itself is counted by the caller, once. */
void count_calls(const int8_t *gts, int lo, int hi, call_counts_t *calls);

} // namespace morvane

#endif
