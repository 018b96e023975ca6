/*  progress.cpp -- the progress line of a pass over the input (progress.h).

    The line is drawn as "\r", the text, an erase to the end of the line and
    "\r" again: the cursor waits at the start of the line, so that whatever
    else reaches standard error (htslib writes its warnings there itself,
    and has no hook to clear the line first) starts at the left edge and
    covers the text rather than being glued to its end. The plugin's own
    fatal messages clear the line first (error() in version.cpp), and so
    does a signal that ends the run (signals.h).
*/

#include "progress.h"

#include "signals.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <htslib/tbx.h>
#include <htslib/vcf.h>

namespace morvane {

/* Seconds between two drawings of the line. */
static const double PROGRESS_INTERVAL = 0.25;

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

/* A duration as 45s, 3m12s or 2h05m. */
static void format_duration(char *buf, size_t size, double seconds)
{
    const long s = (long)(seconds + 0.5);
    if (s < 60)
        snprintf(buf, size, "%lds", s);
    else if (s < 3600)
        snprintf(buf, size, "%ldm%02lds", s / 60, s % 60);
    else
        snprintf(buf, size, "%ldh%02ldm", s / 3600, s / 60 % 60);
}

size_t progress_format(char *buf, size_t size, const progress_snapshot_t *s, int width)
{
    if (size == 0) return 0;
    size_t len = 0;
    // Each piece is added while there is room; snprintf cuts the last one.
    auto add = [&](int n) { len = n < 0 ? len : len + (size_t)n >= size ? size - 1 : len + (size_t)n; };
    add(snprintf(buf, size, "%s: %llu records", s->label, (unsigned long long)s->records));
    if (s->contig)
        add(snprintf(buf + len, size - len, ", at %s:%lld", s->contig, (long long)s->pos));
    if (s->elapsed > 0)
        add(snprintf(buf + len, size - len, ", %.0f/s", (double)s->records / s->elapsed));
    if (s->share >= 0) {
        add(snprintf(buf + len, size - len, ", %.1f%%", 100.0 * s->share));
        // The time left once the rate has settled a little.
        if (s->share > 0 && s->share < 1 && s->elapsed >= 1) {
            char left[32];
            format_duration(left, sizeof(left), s->elapsed * (1 - s->share) / s->share);
            add(snprintf(buf + len, size - len, ", %s left", left));
        }
    }
    if (width > 0 && len > (size_t)(width - 1)) {
        len = (size_t)(width - 1);
        buf[len] = 0;
    }
    return len;
}

/* The index the reader holds for the input, and the header it reads. */
static const hts_idx_t *reader_index(bcf_srs_t *srs)
{
    const bcf_sr_t *r = &srs->readers[0];
    if (r->bcf_idx) return r->bcf_idx;
    return r->tbx_idx ? r->tbx_idx->idx : NULL;
}

/* The records the index idx of the reader's input counts on contig name. */
static uint64_t contig_records(bcf_srs_t *srs, const hts_idx_t *idx, const char *name)
{
    const bcf_sr_t *r = &srs->readers[0];
    const int tid = r->bcf_idx ? bcf_hdr_name2id(r->header, name) : tbx_name2id(r->tbx_idx, name);
    uint64_t mapped, unmapped;
    if (tid < 0 || hts_idx_get_stat(idx, tid, &mapped, &unmapped) != 0) return 0;
    return mapped + unmapped;
}

/* The records the index counts on the contigs the regions name, each
   contig once; 0 when a region covers only part of its contig (the count
   would say nothing of how much is left) or the list cannot be read again
   (a pipe). Without a list of the user's (--af), the reader visits every
   contig of the input's index whole. */
static uint64_t region_records(bcf_srs_t *srs, const settings_t *args)
{
    const hts_idx_t *idx = reader_index(srs);
    if (!idx) return 0;
    if (!args->regions_list) {
        uint64_t total = 0;
        for (int i = 0; i < srs->regions->nseqs; i++)
            total += contig_records(srs, idx, srs->regions->seq_names[i]);
        return total;
    }
    struct stat sb;
    if (args->regions_is_file && (stat(args->regions_list, &sb) != 0 || !S_ISREG(sb.st_mode)))
        return 0;
    bcf_sr_regions_t *reg = bcf_sr_regions_init(args->regions_list, args->regions_is_file, 0, 1, -2);
    if (!reg) return 0;
    const bcf_hdr_t *hdr = srs->readers[0].header;
    uint8_t *seen = (uint8_t *)calloc(reg->nseqs > 0 ? (size_t)reg->nseqs : 1, 1);
    uint64_t total = 0;
    int whole = seen != NULL;
    while (whole && bcf_sr_regions_next(reg) == 0) {
        const char *name = reg->seq_names[reg->iseq];
        const int rid = bcf_hdr_name2id(hdr, name);
        // A contig's length from the header; without one, only a region with
        // no end of its own ("1", "1:1-") counts as the whole contig.
        const hts_pos_t len = rid >= 0 ? (hts_pos_t)hdr->id[BCF_DT_CTG][rid].val->info[0] : 0;
        if (reg->start > 0 || reg->end < (len > 0 ? len - 1 : ((hts_pos_t)1 << 31) - 2)) {
            whole = 0;
            break;
        }
        if (seen[reg->iseq]) continue;
        seen[reg->iseq] = 1;
        total += contig_records(srs, idx, name);
    }
    free(seen);
    bcf_sr_regions_destroy(reg);
    return whole ? total : 0;
}

void progress_measure(progress_t *p, const settings_t *args, bcf_srs_t *srs)
{
    p->share = PROGRESS_SHARE_NONE;
    p->fp = NULL;
    p->size = 0;
    p->total = 0;
    if (srs->regions) {
        p->total = region_records(srs, args);
        if (p->total > 0) p->share = PROGRESS_SHARE_RECORDS;
        return;
    }
    // Read from start to end, a file's compressed offset is its share done.
    BGZF *fp = hts_get_bgzfp(srs->readers[0].file);
    struct stat sb;
    if (fp && strcmp(args->input_fname, "-") != 0 && stat(args->input_fname, &sb) == 0 &&
        S_ISREG(sb.st_mode) && sb.st_size > 0) {
        p->share = PROGRESS_SHARE_BYTES;
        p->fp = fp;
        p->size = (int64_t)sb.st_size;
    }
}

/* p zeroed and labelled; 1 when the line is wanted: standard error a
   terminal that understands escape sequences, without --no-progress. */
static int progress_begin(progress_t *p, const settings_t *args, const char *label)
{
    memset(p, 0, sizeof(*p));
    p->label = label;
    // isatty leaves ENOTTY behind; nothing here is a failure to report.
    const int saved_errno = errno;
    const char *term = getenv("TERM");
    const int tty = isatty(STDERR_FILENO);
    errno = saved_errno;
    if (args->no_progress || !tty || !term || !*term || strcmp(term, "dumb") == 0) return 0;
    p->on = 1;
    p->start = now_seconds();
    p->next = p->start + PROGRESS_INTERVAL;
    return 1;
}

void progress_start(progress_t *p, const settings_t *args, bcf_srs_t *srs, int n_smpls,
                    const char *label)
{
    if (!progress_begin(p, args, label)) return;
    // About 2^16 sample-records between two looks at the clock.
    const int every = n_smpls > 0 ? 65536 / n_smpls : 4096;
    p->every = every < 1 ? 1 : every > 4096 ? 4096 : every;
    p->countdown = p->every;
    progress_measure(p, args, srs);
}

void progress_start_counted(progress_t *p, const settings_t *args, const char *label,
                            uint64_t total)
{
    if (!progress_begin(p, args, label) || total == 0) return;
    p->share = PROGRESS_SHARE_RECORDS;
    p->total = total;
}

/* The line of s drawn in place. */
static void progress_draw(progress_t *p, progress_snapshot_t *s)
{
    if (s->share > 1) s->share = 1;
    const int saved_errno = errno;
    struct winsize ws;
    const int width = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    char text[256];
    const size_t len = progress_format(text, sizeof(text), s, width);
    char out[sizeof(text) + 8];
    out[0] = '\r';
    memcpy(out + 1, text, len);
    memcpy(out + 1 + len, "\033[K\r", 4);
    // One write, so that the line never shows half drawn. Said before it
    // is drawn: a signal that comes first only erases an empty line.
    pending_line(1);
    (void)fwrite(out, 1, len + 5, stderr);
    errno = saved_errno;
    p->shown = 1;
}

void progress_update(progress_t *p, bcf_srs_t *srs)
{
    const double t = now_seconds();
    if (t < p->next) return;
    p->next = t + PROGRESS_INTERVAL;
    progress_snapshot_t s = {p->label, p->n_records, NULL, 0, t - p->start, -1};
    if (bcf_sr_has_line(srs, 0)) {
        const bcf1_t *line = bcf_sr_get_line(srs, 0);
        s.contig = bcf_seqname_safe(srs->readers[0].header, line);
        s.pos = (int64_t)line->pos + 1;
    }
    if (p->share == PROGRESS_SHARE_BYTES)
        s.share = (double)p->fp->block_address / (double)p->size;
    else if (p->share == PROGRESS_SHARE_RECORDS)
        s.share = (double)p->n_records / (double)p->total;
    progress_draw(p, &s);
}

void progress_add(progress_t *p, uint64_t n)
{
    if (!p->on) return;
    p->n_records += n;
    const double t = now_seconds();
    if (t < p->next) return;
    p->next = t + PROGRESS_INTERVAL;
    progress_snapshot_t s = {p->label, p->n_records, NULL, 0, t - p->start,
                             p->total ? (double)p->n_records / (double)p->total : -1};
    progress_draw(p, &s);
}

void progress_end(progress_t *p)
{
    if (p->shown) fputs("\r\033[K", stderr);
    pending_line(0);
    p->shown = 0;
    p->on = 0;
}

} // namespace morvane
