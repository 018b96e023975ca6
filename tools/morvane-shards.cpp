/*  morvane-shards -- the shards of an indexed VCF/BCF, read from its index
    (TBI or CSI) alone, for the workflow (workflow/Snakefile):

        morvane-shards FILE            the contigs that hold records, one a line
        morvane-shards -n N FILE       about N regions of about equal size,
                                       NAME, NAME:BEG-END or NAME:BEG-, one a line
        morvane-shards --samples FILE  the number of samples
        morvane-shards --names FILE    the samples' names, one a line

    Regions split a contig by position into pieces of equal span between its
    first and last record, each contig getting pieces in proportion to its
    records (at least one); together they cover every position once, so with
    --regions-overlap 0 each record belongs to one region. The last record of
    a contig is found by bisection over index queries, a few dozen seeks per
    contig, so the file is not read through.
*/

#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "morvane-shards: ");
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

void usage()
{
    fprintf(stderr, "Usage: morvane-shards [-n N | --samples | --names] <in.vcf.gz|in.bcf>\n");
    exit(1);
}

/* The input with its index: BCF through bcf_itr_*, bgzipped VCF through
   tabix's. */
struct indexed_t {
    htsFile *fp;
    bcf_hdr_t *hdr;
    hts_idx_t *idx;  // BCF's, or the one inside tbx
    tbx_t *tbx;
    bcf1_t *rec;
    kstring_t line;
    const char **names;
    int n_names;
};

void open_indexed(const char *fn, indexed_t *in)
{
    memset(in, 0, sizeof(*in));
    in->fp = hts_open(fn, "r");
    if (!in->fp) die("cannot open %s", fn);
    in->hdr = bcf_hdr_read(in->fp);
    if (!in->hdr) die("cannot read the header of %s", fn);
    const htsExactFormat fmt = hts_get_format(in->fp)->format;
    if (fmt == bcf) {
        in->idx = bcf_index_load(fn);
        if (in->idx) in->names = bcf_index_seqnames(in->idx, in->hdr, &in->n_names);
    } else if (fmt == vcf && hts_get_format(in->fp)->compression == bgzf) {
        in->tbx = tbx_index_load(fn);
        if (in->tbx) {
            in->idx = in->tbx->idx;
            in->names = tbx_seqnames(in->tbx, &in->n_names);
        }
    } else {
        die("%s is neither BCF nor bgzipped VCF: it cannot be indexed", fn);
    }
    // tabix takes a BCF without -p and writes a CSI for it; with -p vcf it
    // would read the binary as text and write a useless index.
    if (!in->idx)
        die("%s has no index: make one with %s %s or bcftools index %s", fn,
            fmt == bcf ? "tabix" : "tabix -p vcf", fn, fn);
    if (in->n_names > 0 && !in->names) die("cannot list the contigs of %s", fn);
    in->rec = bcf_init();
}

void close_indexed(indexed_t *in)
{
    free(in->names);
    if (in->tbx)
        tbx_destroy(in->tbx);
    else if (in->idx)
        hts_idx_destroy(in->idx);
    bcf_destroy(in->rec);
    free(in->line.s);
    bcf_hdr_destroy(in->hdr);
    hts_close(in->fp);
}

/* The index's id of contig k of names. */
int contig_tid(indexed_t *in, int k)
{
    return in->tbx ? tbx_name2id(in->tbx, in->names[k]) : bcf_hdr_name2id(in->hdr, in->names[k]);
}

/* The start (0-based) of the first record that reaches past beg on tid, or
   -1 when there is none. */
hts_pos_t first_from(indexed_t *in, int tid, hts_pos_t beg)
{
    hts_itr_t *itr = in->tbx ? tbx_itr_queryi(in->tbx, tid, beg, HTS_POS_MAX)
                             : bcf_itr_queryi(in->idx, tid, beg, HTS_POS_MAX);
    if (!itr) return -1;
    int ret = in->tbx ? tbx_itr_next(in->fp, in->tbx, itr, &in->line)
                      : bcf_itr_next(in->fp, itr, in->rec);
    hts_pos_t pos = ret >= 0 ? itr->curr_beg : -1;
    hts_itr_destroy(itr);
    return pos;
}

/* Records of tid by the index's count; -1 when the index keeps none. */
int64_t mapped_records(indexed_t *in, int tid)
{
    uint64_t mapped, unmapped;
    if (hts_idx_get_stat(in->idx, tid, &mapped, &unmapped) < 0) return -1;
    return (int64_t)mapped;
}

struct contig_t {
    const char *name;
    hts_pos_t first, last;  // 0-based starts of its first and last records
    int64_t weight;
};

/* The contigs that hold records, with their spans when asked for. */
int list_contigs(indexed_t *in, contig_t *out, int with_span)
{
    int n = 0;
    for (int k = 0; k < in->n_names; k++) {
        const int tid = contig_tid(in, k);
        if (tid < 0) continue;
        int64_t mapped = mapped_records(in, tid);
        if (mapped == 0) continue;
        hts_pos_t first = -1, last = -1;
        if (with_span || mapped < 0) {
            first = first_from(in, tid, 0);
            if (first < 0) continue;
        }
        if (with_span) {
            // The last start: bisection on "a record reaches past p".
            hts_pos_t lo = first, hi = (hts_pos_t)1 << 44;
            while (hi - lo > 1) {
                const hts_pos_t mid = lo + (hi - lo) / 2;
                if (first_from(in, tid, mid) >= 0)
                    lo = mid;
                else
                    hi = mid;
            }
            last = lo;
        }
        out[n++] = contig_t{in->names[k], first, last, mapped > 0 ? mapped : last - first + 1};
    }
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    long n_regions = 0;
    int samples = 0;
    int a = 1;
    if (a < argc && strcmp(argv[a], "-n") == 0 && a + 1 < argc) {
        char *end;
        errno = 0;
        n_regions = strtol(argv[a + 1], &end, 10);
        if (*end || errno || n_regions < 1 || n_regions > 1000000)
            die("-n takes a number of regions from 1 to 1000000, not %s", argv[a + 1]);
        a += 2;
    } else if (a < argc && strcmp(argv[a], "--samples") == 0) {
        samples = 1;
        a++;
    } else if (a < argc && strcmp(argv[a], "--names") == 0) {
        samples = 2;
        a++;
    }
    if (a + 1 != argc || argv[a][0] == '-') usage();
    const char *fn = argv[a];

    if (samples) {
        htsFile *fp = hts_open(fn, "r");
        if (!fp) die("cannot open %s", fn);
        bcf_hdr_t *hdr = bcf_hdr_read(fp);
        if (!hdr) die("cannot read the header of %s", fn);
        if (samples == 1) printf("%d\n", bcf_hdr_nsamples(hdr));
        else
            for (int i = 0; i < bcf_hdr_nsamples(hdr); i++) printf("%s\n", hdr->samples[i]);
        bcf_hdr_destroy(hdr);
        hts_close(fp);
        return 0;
    }

    indexed_t in;
    open_indexed(fn, &in);
    contig_t *contigs = (contig_t *)calloc(in.n_names > 0 ? (size_t)in.n_names : 1, sizeof(contig_t));
    if (!contigs) die("cannot allocate memory for the contigs of %s", fn);
    const int n = list_contigs(&in, contigs, n_regions > 0);
    // Pieces in proportion to each contig's records, at least one each,
    // the rounding's remainder to the largest fractions.
    double total = 0;
    for (int c = 0; c < n; c++) total += (double)contigs[c].weight;
    long *pieces = (long *)calloc(n > 0 ? (size_t)n : 1, sizeof(long));
    double *frac = (double *)calloc(n > 0 ? (size_t)n : 1, sizeof(double));
    if (!pieces || !frac) die("cannot allocate memory for the contigs of %s", fn);
    long given = 0;
    for (int c = 0; c < n; c++) {
        const double share = n_regions > 0 ? (double)n_regions * (double)contigs[c].weight / total : 1;
        pieces[c] = share < 1 ? 1 : (long)share;
        frac[c] = share - floor(share);
        const hts_pos_t span = contigs[c].last - contigs[c].first + 1;
        if (n_regions > 0 && pieces[c] > span) pieces[c] = (long)span;
        given += pieces[c];
    }
    for (; n_regions > 0 && given < n_regions; given++) {
        int best = -1;
        for (int c = 0; c < n; c++)
            if (frac[c] >= 0 && pieces[c] < contigs[c].last - contigs[c].first + 1 &&
                (best < 0 || frac[c] > frac[best]))
                best = c;
        if (best < 0) break;
        pieces[best]++;
        frac[best] = -1;
    }
    for (int c = 0; c < n; c++) {
        const contig_t *ct = &contigs[c];
        const hts_pos_t span = ct->last - ct->first + 1;
        if (pieces[c] <= 1) {
            printf("%s\n", ct->name);
            continue;
        }
        // Cut k starts piece k (1-based positions): the first piece from 1,
        // the last to the contig's end.
        hts_pos_t prev = 1;
        for (long k = 1; k <= pieces[c]; k++) {
            if (k == pieces[c]) {
                printf("%s:%" PRIhts_pos "-\n", ct->name, prev);
                break;
            }
            const hts_pos_t cut = ct->first + 1 + (hts_pos_t)((double)span * k / pieces[c]);
            printf("%s:%" PRIhts_pos "-%" PRIhts_pos "\n", ct->name, prev, cut - 1);
            prev = cut;
        }
    }
    free(pieces);
    free(frac);
    free(contigs);
    close_indexed(&in);
    if (fflush(stdout) != 0 || ferror(stdout)) die("cannot write to %s", "standard output");
    return 0;
}
