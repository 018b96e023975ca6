/*  floor.cpp -- the two floor programs of the benchmark.

    decode-floor: the least that any estimator over a genotyping-array file
    has to ask of htslib. The synchronised reader's pass over the records,
    and for every record: the allele counts (bcf_calc_ac), INFO/ALLELE_A and
    INFO/ALLELE_B (bcf_get_info_id), the GT field (bcf_get_fmt_id) and the
    BAF values fetched as floats (bcf_get_format_values). Nothing else.

    selection-floor (built with MORVANE_SELECTION_FLOOR): the decode floor
    plus the least that the median rule costs: each homozygous cluster's
    finite BAF values copied into scratch, in sample order, and one
    ks_ksmall call per cluster that is large enough for the median.

    Usage: decode-floor|selection-floor [--threads N] [--adjust-BAF N] FILE

    The reader is set up exactly as the plugin sets it up without --af,
    regions or targets: bcf_sr_set_threads, then bcf_sr_add_reader. A
    checksum of what was read goes to standard output, so that no work can
    be optimised away and a run can be told from a broken one.
*/

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <htslib/ksort.h>
#include <htslib/synced_bcf_reader.h>
#include <htslib/vcfutils.h>

KSORT_INIT_GENERIC(float)

// hts_expand declares this at block scope; C++ needs to see it with C
// linkage first.
extern "C" size_t hts_realloc_or_die(size_t, size_t, size_t, size_t, int, void **, const char *);

#ifndef MORVANE_SELECTION_FLOOR
#define MORVANE_SELECTION_FLOOR 0
#endif

static void die(const char *msg, const char *arg)
{
    fprintf(stderr, "%s%s\n", msg, arg ? arg : "");
    exit(1);
}

#if MORVANE_SELECTION_FLOOR
/* One pass over the samples: the finite BAF of each sample homozygous for
   allele a goes to aa, of each homozygous for allele b to bb. */
template <typename T>
static void gather_clusters(const T *p, int n_smpls, int allele_a, int allele_b,
                            T vector_end, const float *baf, float *aa, int *n_aa, float *bb,
                            int *n_bb)
{
    int na = 0, nb = 0;
    for (int i = 0; i < n_smpls; i++, p += 2) {
        if (p[0] == vector_end || p[1] == vector_end || bcf_gt_is_missing(p[0]) ||
            bcf_gt_is_missing(p[1]))
            continue;
        int a0 = bcf_gt_allele(p[0]), a1 = bcf_gt_allele(p[1]);
        if (a0 != a1 || !isfinite(baf[i])) continue;
        if (a0 == allele_a)
            aa[na++] = baf[i];
        else if (a0 == allele_b)
            bb[nb++] = baf[i];
    }
    *n_aa = na;
    *n_bb = nb;
}
#endif

int main(int argc, char **argv)
{
    int n_threads = 0, adj_baf = 5;
    const char *fname = NULL;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--threads") && i + 1 < argc)
            n_threads = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--adjust-BAF") && i + 1 < argc)
            adj_baf = atoi(argv[++i]);
        else if (!fname && argv[i][0] != '-')
            fname = argv[i];
        else
            die("Usage: floor [--threads N] [--adjust-BAF N] FILE", NULL);
    }
    if (!fname) die("Usage: floor [--threads N] [--adjust-BAF N] FILE", NULL);

    bcf_srs_t *srs = bcf_sr_init();
    if (!srs) die("cannot allocate the reader", NULL);
    if (bcf_sr_set_threads(srs, n_threads) < 0) die("Failed to create threads", NULL);
    if (!bcf_sr_add_reader(srs, fname)) die("Failed to open ", fname);
    bcf_hdr_t *hdr = bcf_sr_get_header(srs, 0);
    int gt_id = bcf_hdr_id2int(hdr, BCF_DT_ID, "GT");
    int allele_a_id = bcf_hdr_id2int(hdr, BCF_DT_ID, "ALLELE_A");
    int allele_b_id = bcf_hdr_id2int(hdr, BCF_DT_ID, "ALLELE_B");
    if (gt_id < 0 || allele_a_id < 0 || allele_b_id < 0 ||
        bcf_hdr_id2int(hdr, BCF_DT_ID, "BAF") < 0)
        die("the header lacks GT, BAF, ALLELE_A or ALLELE_B: ", fname);
    int n_smpls = bcf_hdr_nsamples(hdr);
    (void)adj_baf;

    int *arr = NULL, marr = 0;
    float *baf_arr = NULL;
    int nbaf_arr = 0;
#if MORVANE_SELECTION_FLOOR
    float *aa = (float *)calloc(n_smpls > 0 ? n_smpls : 1, sizeof(float));
    float *bb = (float *)calloc(n_smpls > 0 ? n_smpls : 1, sizeof(float));
    if (!aa || !bb) die("out of memory", NULL);
    double median_sum = 0;
    long n_medians = 0;
#endif
    long n_records = 0, n_fetched = 0;
    long long check = 0;

    while (bcf_sr_next_line(srs)) {
        if (!bcf_sr_has_line(srs, 0)) continue;
        bcf1_t *line = bcf_sr_get_line(srs, 0);
        if (!line) continue;
        n_records++;
        hts_expand(int, line->n_allele, marr, arr);
        if (bcf_calc_ac(hdr, line, arr, BCF_UN_INFO | BCF_UN_FMT) > 0) check += arr[0] + arr[1];
        bcf_info_t *ia = bcf_get_info_id(line, allele_a_id);
        bcf_info_t *ib = bcf_get_info_id(line, allele_b_id);
        int allele_a = ia ? (int8_t)ia->v1.i : -1, allele_b = ib ? (int8_t)ib->v1.i : -1;
        bcf_fmt_t *gt_fmt = bcf_get_fmt_id(line, gt_id);
        int nbaf = bcf_get_format_values(hdr, line, "BAF", (void **)&baf_arr, &nbaf_arr,
                                         BCF_HT_REAL);
        if (nbaf == n_smpls) n_fetched++;
        if (gt_fmt) check += gt_fmt->n;
        check += allele_a + allele_b;
#if MORVANE_SELECTION_FLOOR
        if (!gt_fmt || gt_fmt->n != 2 || nbaf != n_smpls || allele_a < 0 || allele_b < 0)
            continue;
        int na = 0, nb = 0;
        switch (gt_fmt->type) {
        case BCF_BT_INT8:
            gather_clusters<int8_t>((const int8_t *)gt_fmt->p, n_smpls, allele_a, allele_b,
                                    bcf_int8_vector_end, baf_arr, aa, &na, bb, &nb);
            break;
        case BCF_BT_INT16:
            gather_clusters<int16_t>((const int16_t *)gt_fmt->p, n_smpls, allele_a, allele_b,
                                     bcf_int16_vector_end, baf_arr, aa, &na, bb, &nb);
            break;
        case BCF_BT_INT32:
            gather_clusters<int32_t>((const int32_t *)gt_fmt->p, n_smpls, allele_a, allele_b,
                                     bcf_int32_vector_end, baf_arr, aa, &na, bb, &nb);
            break;
        default: die("unexpected GT type", NULL);
        }
        if (adj_baf != -1 && na > 0 && na >= adj_baf) {
            median_sum += ks_ksmall(float, (size_t)na, aa, (size_t)(na / 2));
            n_medians++;
        }
        if (adj_baf != -1 && nb > 0 && nb >= adj_baf) {
            median_sum += ks_ksmall(float, (size_t)nb, bb, (size_t)(nb / 2));
            n_medians++;
        }
#endif
    }
    if (srs->errnum) die("failed to read the input: ", bcf_sr_strerror(srs->errnum));

#if MORVANE_SELECTION_FLOOR
    printf("records\t%ld\tfetched\t%ld\tcheck\t%lld\tmedians\t%ld\t%.6g\n", n_records, n_fetched,
           check, n_medians, median_sum);
    free(aa);
    free(bb);
#else
    printf("records\t%ld\tfetched\t%ld\tcheck\t%lld\n", n_records, n_fetched, check);
#endif
    free(arr);
    free(baf_arr);
    bcf_sr_destroy(srs);
    return 0;
}
