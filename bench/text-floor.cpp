/*  text-floor.cpp -- the two limits of a text VCF run in the benchmark.

    inflate-floor: the file's bytes inflated and nothing else (bgzf_read
    through htslib, on a thread pool of --threads N threads, as the reader
    sets it up): no reader can go faster than that.

    reader-floor (built with MORVANE_READER_FLOOR): htslib's own reader
    over the records, single-threaded (bcf_sr_add_reader, then
    bcf_sr_next_line until the end), which parses every line on the calling
    thread: what a text VCF costs without parsing on the workers.

    Usage: inflate-floor [--threads N] FILE
           reader-floor FILE

    A checksum of what was read goes to standard output, so that no work can
    be optimised away and a run can be told from a broken one.
*/

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/synced_bcf_reader.h>
#include <htslib/thread_pool.h>

#ifndef MORVANE_READER_FLOOR
#define MORVANE_READER_FLOOR 0
#endif

static void die(const char *msg, const char *arg)
{
    fprintf(stderr, "%s%s\n", msg, arg ? arg : "");
    exit(1);
}

int main(int argc, char **argv)
{
    int n_threads = 0;
    const char *fname = NULL;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--threads") && i + 1 < argc)
            n_threads = atoi(argv[++i]);
        else
            fname = argv[i];
    }
    if (!fname) die("usage: inflate-floor|reader-floor [--threads N] FILE", NULL);
#if MORVANE_READER_FLOOR
    (void)n_threads;
    bcf_srs_t *sr = bcf_sr_init();
    if (!bcf_sr_add_reader(sr, fname)) die("cannot open ", fname);
    uint64_t sum = 0, n = 0;
    while (bcf_sr_next_line(sr)) {
        bcf1_t *rec = bcf_sr_get_line(sr, 0);
        sum += (uint64_t)rec->pos + rec->n_sample + rec->n_fmt;
        n++;
    }
    if (sr->errnum) die("read error in ", fname);
    bcf_sr_destroy(sr);
    printf("%llu records, checksum %llu\n", (unsigned long long)n, (unsigned long long)sum);
#else
    BGZF *fp = bgzf_open(fname, "r");
    if (!fp) die("cannot open ", fname);
    hts_tpool *pool = NULL;
    if (n_threads > 0) {
        pool = hts_tpool_init(n_threads);
        if (!pool || bgzf_thread_pool(fp, pool, 0) < 0) die("cannot start threads for ", fname);
    }
    static uint8_t buf[1 << 20];
    uint64_t sum = 0, total = 0;
    ssize_t got;
    while ((got = bgzf_read(fp, buf, sizeof(buf))) > 0) {
        for (ssize_t i = 0; i < got; i += 4096) sum += buf[i];
        total += (uint64_t)got;
    }
    if (got < 0) die("read error in ", fname);
    if (bgzf_close(fp) < 0) die("close error in ", fname);
    if (pool) hts_tpool_destroy(pool);
    printf("%llu bytes, checksum %llu\n", (unsigned long long)total, (unsigned long long)sum);
#endif
    return 0;
}
