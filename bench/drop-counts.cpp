/*  drop-counts.cpp -- a copy of a VCF/BCF without INFO/AC and INFO/AN.

    Usage: drop-counts IN OUT.bcf

    The benchmark's inputs without allele counts, so that the frequency of
    every marker comes from its genotypes. The header loses the two
    declarations, every record the two fields; nothing else changes. Writes
    compressed BCF.
*/

#include <stdio.h>
#include <stdlib.h>

#include <htslib/vcf.h>

static void die(const char *msg, const char *arg)
{
    fprintf(stderr, "drop-counts: %s%s\n", msg, arg ? arg : "");
    exit(1);
}

int main(int argc, char **argv)
{
    if (argc != 3) die("usage: drop-counts IN OUT.bcf", NULL);
    htsFile *in = hts_open(argv[1], "r");
    if (!in) die("cannot open ", argv[1]);
    bcf_hdr_t *hdr = bcf_hdr_read(in);
    if (!hdr) die("cannot read the header of ", argv[1]);
    bcf_hdr_t *out_hdr = bcf_hdr_dup(hdr);
    if (!out_hdr) die("out of memory", NULL);
    bcf_hdr_remove(out_hdr, BCF_HL_INFO, "AC");
    bcf_hdr_remove(out_hdr, BCF_HL_INFO, "AN");
    if (bcf_hdr_sync(out_hdr) < 0) die("cannot rebuild the header", NULL);
    htsFile *out = hts_open(argv[2], "wb");
    if (!out || bcf_hdr_write(out, out_hdr) < 0) die("cannot write ", argv[2]);
    bcf1_t *rec = bcf_init();
    int ret;
    while ((ret = bcf_read(in, hdr, rec)) == 0) {
        if (bcf_update_info_int32(hdr, rec, "AC", NULL, 0) < 0 ||
            bcf_update_info_int32(hdr, rec, "AN", NULL, 0) < 0)
            die("cannot drop the counts", NULL);
        bcf_translate(out_hdr, hdr, rec);
        if (bcf_write(out, out_hdr, rec) < 0) die("cannot write ", argv[2]);
    }
    if (ret < -1) die("cannot read ", argv[1]);
    bcf_destroy(rec);
    if (hts_close(out) < 0) die("cannot close ", argv[2]);
    hts_close(in);
    bcf_hdr_destroy(out_hdr);
    bcf_hdr_destroy(hdr);
    return 0;
}
