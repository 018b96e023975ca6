/*  spill.cpp -- the first pass's record for the source scores, written by
    the ranges' workers and read back once the flagged samples are known
    (spill.h).
*/

#include "spill.h"

#include "estimates.h"
#include "sample_sums.h"

#include "bcftools.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace morvane {

/* The folder of a table's path: what precedes its last '/', "/" for a
   path just under the root, "." for a name without one or standard
   output. Returns a string to free, NULL without memory. */
static char *folder_of(const char *path)
{
    const char *slash = path && strcmp(path, "-") != 0 ? strrchr(path, '/') : NULL;
    if (!slash) return strdup(".");
    if (slash == path) return strdup("/");
    return strndup(path, (size_t)(slash - path));
}

/* An unlinked file in dir, for reading and writing: O_TMPFILE where the
   file system has it, else a named one removed at once. -1 with errno. */
static int open_unlinked(const char *dir)
{
#ifdef O_TMPFILE
    const int tmp = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (tmp >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return tmp;
#endif
    const size_t n = strlen(dir) + 32;
    char *name = (char *)malloc(n);
    if (!name) return -1;
    snprintf(name, n, "%s/.morvane-spill-XXXXXX", dir);
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd >= 0) unlink(name);
    const int saved = errno;
    free(name);
    errno = saved;
    return fd;
}

/* The bytes free to an unprivileged writer on fd's file system; INT64_MAX
   when it cannot be told. */
static int64_t free_room(int fd)
{
    struct statvfs fs;
    if (fstatvfs(fd, &fs) != 0) return INT64_MAX;
    return (int64_t)((uint64_t)fs.f_bavail * fs.f_frsize);
}

/* Bytes the spill should find free before the pass: a quarter of the
   input's size (the classes of a BCF take about a tenth of it) and every
   sample's BAF over the first markers. 0 when the input's size is not
   known (a stream or a remote file): no check. */
static int64_t spill_room_needed(const char *input_fname, int n_smpls)
{
    struct stat st;
    if (!input_fname || strcmp(input_fname, "-") == 0 || stat(input_fname, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return 0;
    return (int64_t)st.st_size / 4 + (int64_t)SPILL_DECIDE_EVERY * n_smpls * (int64_t)sizeof(float);
}

static void spill_drop_file(spill_t *sp)
{
    if (sp->fd >= 0) close(sp->fd);
    sp->fd = -1;
}

void spill_open(spill_t *sp, const settings_t *args, int n_smpls)
{
    memset(sp, 0, sizeof(*sp));
    sp->fd = -1;
    if (!args->sources_fname || args->no_spill) return;
    sp->n_smpls = n_smpls;
    sp->source_min = args->source_min;
    char *dir = args->spill_dir ? strdup(args->spill_dir) : folder_of(args->sources_fname);
    if (!dir) error("Error: cannot allocate memory for the spill\n");
    sp->dir = dir;
    sp->fd = open_unlinked(dir);
    if (sp->fd < 0) {
        // A folder the user named must take it; the table's own folder
        // may well not (a table rewritten in place).
        if (args->spill_dir)
            error("Error: --spill-dir %s cannot take the spill: %s\n", dir, strerror(errno));
        fprintf(stderr, "Warning: cannot make the spill in %s (%s): --sources reads the input again\n",
                dir, strerror(errno));
        return;
    }
    const int64_t needed = spill_room_needed(args->input_fname, n_smpls);
    sp->room = needed;
    const int64_t free_bytes = needed > 0 ? free_room(sp->fd) : INT64_MAX;
    if (free_bytes < needed) {
        fprintf(stderr,
                "Warning: %s has %.1f MB free, the spill needs about %.1f MB: --sources reads "
                "the input again\n",
                dir, (double)free_bytes / 1e6, (double)needed / 1e6);
        spill_drop_file(sp);
        return;
    }
    const size_t n = n_smpls > 0 ? (size_t)n_smpls : 1;
    sp->streams = (spill_stream_t *)calloc(n / 16 + 1, sizeof(spill_stream_t));
    sp->drop_at = (int64_t *)malloc(n * sizeof(int64_t));
    if (!sp->streams || !sp->drop_at)
        error("Error: cannot allocate memory for the spill of %d samples\n", n_smpls);
    for (size_t i = 0; i < n; i++) sp->drop_at[i] = INT64_MAX;
}

/* The failure of a spill that outgrew its room, beside the errno values. */
static const int SPILL_OUTGREW = -1;

/* The first failure wins; the others give up quietly. */
static void spill_fail(spill_t *sp, int err)
{
    int none = 0;
    __atomic_compare_exchange_n(&sp->error, &none, err ? err : EIO, false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
}

static int spill_failed(const spill_t *sp) { return __atomic_load_n(&sp->error, __ATOMIC_RELAXED); }

/* Room for n more bytes in the stream's buffer; -1 without memory. */
static int stream_reserve(spill_stream_t *st, size_t n)
{
    if (st->len + n <= st->cap) return 0;
    size_t cap = st->cap ? st->cap : (size_t)SPILL_CHUNK;
    while (cap < st->len + n) cap *= 2;
    uint8_t *buf = (uint8_t *)realloc(st->buf, cap);
    if (!buf) return -1;
    st->buf = buf;
    st->cap = cap;
    return 0;
}

/* The buffered bytes appended to the file as the stream's next chunk. */
static void stream_flush(spill_t *sp, spill_stream_t *st)
{
    if (st->len == 0) return;
    if (st->n_chunks == st->m_chunks) {
        const int m = st->m_chunks ? 2 * st->m_chunks : 64;
        int64_t *at = (int64_t *)realloc(st->chunk_at, (size_t)m * sizeof(int64_t));
        if (at) st->chunk_at = at;
        uint32_t *len = at ? (uint32_t *)realloc(st->chunk_len, (size_t)m * sizeof(uint32_t)) : NULL;
        if (len) st->chunk_len = len;
        if (!at || !len) {
            spill_fail(sp, ENOMEM);
            return;
        }
        st->m_chunks = m;
    }
    const int64_t at = __atomic_fetch_add(&sp->end, (int64_t)st->len, __ATOMIC_RELAXED);
    // Past the room it checked for, the spill goes on only while as much
    // again stays free: a disk it filled would fail the run's other
    // outputs.
    if (sp->room > 0 && at + (int64_t)st->len > sp->room && free_room(sp->fd) < sp->room) {
        spill_fail(sp, SPILL_OUTGREW);
        return;
    }
    for (size_t done = 0; done < st->len;) {
        const ssize_t w = pwrite(sp->fd, st->buf + done, st->len - done, at + (int64_t)done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            spill_fail(sp, w < 0 ? errno : ENOSPC);
            return;
        }
        done += (size_t)w;
    }
    st->chunk_at[st->n_chunks] = at;
    st->chunk_len[st->n_chunks++] = (uint32_t)st->len;
    st->len = 0;
}

/* The block's planes of the range's samples from their rows of classes
   (markers past the block's last hold class 0), appended to the buffer
   (room made), and the rows cleared. */
static void stream_put_planes(spill_stream_t *st)
{
    uint64_t *out = (uint64_t *)(void *)(st->buf + st->len);
    const int m = st->hi - st->lo;
    for (int i = 0; i < m; i++) {
        uint64_t lo, hi;
        source_class_planes(st->classes + (size_t)i * 64, &lo, &hi);
        memcpy(out + 2 * i, &lo, sizeof(lo));
        memcpy(out + 2 * i + 1, &hi, sizeof(hi));
    }
    st->len += 2 * (size_t)m * sizeof(uint64_t);
    memset(st->classes, 0, (size_t)m * 64);
}

/* A range's stream at its first marker: every sample's BAF kept. */
static int stream_start(spill_stream_t *st, int lo, int hi)
{
    st->classes = (uint8_t *)calloc((size_t)(hi - lo), 64);
    st->kept = (int *)malloc((size_t)(hi - lo) * sizeof(int));
    if (!st->classes || !st->kept) return -1;
    for (int i = lo; i < hi; i++) st->kept[i - lo] = i;
    st->n_kept = hi - lo;
    st->lo = lo;
    st->hi = hi;
    return 0;
}

/* Whether sample i's running estimate (the pass's own, from its sums)
   may still reach --source-min, by the standard error of --stats. */
static int may_be_flagged(const spill_t *sp, const sample_sums_t *sums, int i)
{
    const int n = sums->n[i];
    if (n < SPILL_MIN_POINTS) return 1;
    const double m = contamination_estimate(sums->sumx2[i], sums->sumxy[i], sums->sumx[i],
                                            sums->sumy[i], n);
    const slope_stats_t s = slope_stats(n, sums->sx[i], sums->sy[i], sums->sxx[i], sums->sxy[i],
                                        sums->syy[i]);
    return !(m + SPILL_MARGIN * s.std_err < sp->source_min);
}

/* At marker s: the range's samples that can no longer be flagged are
   dropped, their BAF no longer kept from s on. */
static void stream_decide(spill_t *sp, spill_stream_t *st, const sample_sums_t *sums, int64_t s)
{
    int n = 0;
    for (int k = 0; k < st->n_kept; k++) {
        const int i = st->kept[k];
        if (may_be_flagged(sp, sums, i))
            st->kept[n++] = i;
        else
            sp->drop_at[i] = s;
    }
    st->n_kept = n;
}

/* The kept samples' BAF of one marker appended to the stream (room made;
   the buffer holds whole floats at 4-byte steps). */
static void keep_bafs(spill_stream_t *st, const marker_job_t *job)
{
    const uint8_t *baf = job->baf;
    const int n_kept = st->n_kept, lo = st->lo;
    float *out = (float *)(void *)(st->buf + st->len);
    if (n_kept == st->hi - lo) {
        // Every sample of the range: one copy.
        memcpy(out, baf + (size_t)lo * sizeof(float), (size_t)n_kept * sizeof(float));
    } else {
        const int *kept = st->kept;
        for (int k = 0; k < n_kept; k++) out[k] = baf_value(baf, kept[k]);
    }
    st->len += (size_t)n_kept * sizeof(float);
}

/* The marker's header in the stream of sample 0's range. */
struct spill_marker_t {
    double af;
    float adj_aa, adj_bb;
};

void spill_add(spill_t *sp, const marker_job_t *job, int lo, int hi, const sample_sums_t *sums)
{
    if (sp->fd < 0 || !job->baf || lo >= hi || spill_failed(sp)) return;
    spill_stream_t *st = &sp->streams[lo / 16];
    if (!st->classes && stream_start(st, lo, hi) < 0) {
        spill_fail(sp, ENOMEM);
        return;
    }
    const int64_t s = st->n;
    if (s > 0 && s % SPILL_DECIDE_EVERY == 0) stream_decide(sp, st, sums, s);
    const size_t head = lo == 0 ? sizeof(spill_marker_t) : 0;
    if (stream_reserve(st, head + (size_t)st->n_kept * sizeof(float) +
                               2 * (size_t)(hi - lo) * sizeof(uint64_t)) < 0) {
        spill_fail(sp, ENOMEM);
        return;
    }
    if (lo == 0) {
        const spill_marker_t m = {job->af, job->adj_baf_aa, job->adj_baf_bb};
        memcpy(st->buf + st->len, &m, sizeof(m));
        st->len += sizeof(m);
    }
    keep_bafs(st, job);
    const int8_t *gts = job_gts(job);
    // The class of each sample kept as it comes, a row of 64 a sample; the
    // block's end makes the planes of them.
    const int t = (int)(s & 63);
    uint8_t *col = st->classes + t;
    for (int i = lo; i < hi; i++) col[(size_t)(i - lo) * 64] = (uint8_t)(gts[i] & 3);
    st->n = s + 1;
    if (t == 63) stream_put_planes(st);
    if (st->len >= (size_t)SPILL_CHUNK) stream_flush(sp, st);
}

int spill_finish(spill_t *sp)
{
    if (sp->fd < 0) return -1;
    // The ranges must cover the samples end to end, each with every marker.
    int64_t n_markers = -1;
    int next = 0;
    for (int k = 0; k <= sp->n_smpls / 16 && !spill_failed(sp); k++) {
        spill_stream_t *st = &sp->streams[k];
        if (!st->classes) continue;
        if (st->lo != next || (n_markers >= 0 && st->n != n_markers)) spill_fail(sp, EINVAL);
        n_markers = st->n;
        next = st->hi;
        if (st->n % 64) {
            if (stream_reserve(st, 2 * (size_t)(st->hi - st->lo) * sizeof(uint64_t)) < 0) {
                spill_fail(sp, ENOMEM);
                break;
            }
            stream_put_planes(st);
        }
        stream_flush(sp, st);
    }
    if (n_markers < 0) n_markers = 0;
    if (!spill_failed(sp) && n_markers > 0 && next != sp->n_smpls) spill_fail(sp, EINVAL);
    if (spill_failed(sp)) {
        const int err = spill_failed(sp);
        if (err == SPILL_OUTGREW)
            fprintf(stderr,
                    "Warning: the spill in %s outgrew the %.1f MB it checked for, with less than "
                    "that left free: --sources reads the input again\n",
                    sp->dir, (double)sp->room / 1e6);
        else
            fprintf(stderr,
                    "Warning: cannot write the spill in %s (%s): --sources reads the input again\n",
                    sp->dir, strerror(err));
        // Its room back at once: the second pass may need the disk.
        if (ftruncate(sp->fd, 0) != 0) {}
        spill_drop_file(sp);
        return -1;
    }
    sp->n_markers = n_markers;
    return 0;
}

/* A stream read back in order, across its chunks. */
struct stream_cursor_t {
    const spill_stream_t *st;
    int chunk;
    size_t at;          // within the chunk
    uint8_t *buf;       // the chunk
    size_t cap;
};

static int cursor_load(int fd, stream_cursor_t *c)
{
    const size_t len = c->st->chunk_len[c->chunk];
    if (len > c->cap) {
        uint8_t *buf = (uint8_t *)realloc(c->buf, len);
        if (!buf) return -1;
        c->buf = buf;
        c->cap = len;
    }
    for (size_t done = 0; done < len;) {
        const ssize_t r = pread(fd, c->buf + done, len - done, c->st->chunk_at[c->chunk] + (int64_t)done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        done += (size_t)r;
    }
    c->at = 0;
    return 0;
}

/* The next n bytes into dst, or skipped when dst is NULL; -1 when the
   stream ends first or a read fails. */
static int cursor_take(int fd, stream_cursor_t *c, void *dst, size_t n)
{
    uint8_t *out = (uint8_t *)dst;
    while (n > 0) {
        if (c->chunk < 0 || c->at == c->st->chunk_len[c->chunk]) {
            if (c->chunk + 1 >= c->st->n_chunks) return -1;
            c->chunk++;
            if (cursor_load(fd, c) < 0) return -1;
        }
        size_t k = c->st->chunk_len[c->chunk] - c->at;
        if (k > n) k = n;
        if (out) {
            memcpy(out, c->buf + c->at, k);
            out += k;
        }
        c->at += k;
        n -= k;
    }
    return 0;
}

/* What the read-back needs of each stream and flagged sample: a cursor
   per stream; the stream of each flagged sample and its place among the
   stream's kept samples, and the number kept, from one decision to the
   next. */
struct spill_reader_t {
    const spill_t *sp;
    int n_streams;
    stream_cursor_t *cur;
    int *n_kept;        // per stream, at the current marker
    int *stream_of;     // per flagged
    int *rank;          // per flagged
};

/* The kept samples of each stream from marker s on, and each flagged
   sample's place among them. */
static void reader_places(spill_reader_t *r, const int *flagged, int n_flagged, int64_t s)
{
    const spill_t *sp = r->sp;
    for (int k = 0; k < r->n_streams; k++) {
        const spill_stream_t *st = r->cur[k].st;
        int n = 0;
        for (int i = st->lo; i < st->hi; i++) n += sp->drop_at[i] > s;
        r->n_kept[k] = n;
    }
    for (int f = 0; f < n_flagged; f++) {
        const spill_stream_t *st = r->cur[r->stream_of[f]].st;
        int n = 0;
        for (int i = st->lo; i < flagged[f]; i++) n += sp->drop_at[i] > s;
        r->rank[f] = n;
    }
}

static void reader_free(spill_reader_t *r)
{
    for (int k = 0; k < r->n_streams && r->cur; k++) free(r->cur[k].buf);
    free(r->cur);
    free(r->n_kept);
    free(r->stream_of);
    free(r->rank);
}

static int reader_init(spill_reader_t *r, const spill_t *sp, const int *flagged, int n_flagged)
{
    memset(r, 0, sizeof(*r));
    r->sp = sp;
    const int n_slots = sp->n_smpls / 16 + 1;
    for (int k = 0; k < n_slots; k++) r->n_streams += sp->streams[k].classes != NULL;
    const size_t f = n_flagged > 0 ? (size_t)n_flagged : 1;
    r->cur = (stream_cursor_t *)calloc((size_t)r->n_streams + 1, sizeof(stream_cursor_t));
    r->n_kept = (int *)calloc((size_t)r->n_streams + 1, sizeof(int));
    r->stream_of = (int *)calloc(f, sizeof(int));
    r->rank = (int *)calloc(f, sizeof(int));
    if (!r->cur || !r->n_kept || !r->stream_of || !r->rank) return -1;
    int n = 0;
    for (int k = 0; k < n_slots; k++) {
        if (!sp->streams[k].classes) continue;
        r->cur[n].st = &sp->streams[k];
        r->cur[n].chunk = -1;
        n++;
    }
    for (int g = 0, k = 0; g < n_flagged; g++) {
        while (k + 1 < r->n_streams && r->cur[k].st->hi <= flagged[g]) k++;
        r->stream_of[g] = k;
    }
    return 0;
}

/* The flagged samples' BAF and each marker's header over one block of nb
   markers from marker s0, then every sample's planes. */
static int read_block(spill_reader_t *r, const int *flagged, int n_flagged, int64_t s0, int nb,
                      spill_marker_t *heads, float *bafs, uint64_t *planes)
{
    const int fd = r->sp->fd;
    for (int t = 0; t < nb; t++) {
        const int64_t s = s0 + t;
        if (s > 0 && s % SPILL_DECIDE_EVERY == 0) reader_places(r, flagged, n_flagged, s);
        int f = 0;
        for (int k = 0; k < r->n_streams; k++) {
            stream_cursor_t *c = &r->cur[k];
            if (c->st->lo == 0 && cursor_take(fd, c, &heads[t], sizeof(spill_marker_t)) < 0)
                return -1;
            // The stream's kept BAF, the flagged samples' taken on the way.
            int at = 0;
            for (; f < n_flagged && r->stream_of[f] == k; f++) {
                if (cursor_take(fd, c, NULL, (size_t)(r->rank[f] - at) * sizeof(float)) < 0 ||
                    cursor_take(fd, c, &bafs[(size_t)f * 64 + t], sizeof(float)) < 0)
                    return -1;
                at = r->rank[f] + 1;
            }
            if (cursor_take(fd, c, NULL, (size_t)(r->n_kept[k] - at) * sizeof(float)) < 0)
                return -1;
        }
    }
    for (int k = 0; k < r->n_streams; k++) {
        const spill_stream_t *st = r->cur[k].st;
        if (cursor_take(fd, &r->cur[k], planes + 2 * (size_t)st->lo,
                        2 * (size_t)(st->hi - st->lo) * sizeof(uint64_t)) < 0)
            return -1;
    }
    return 0;
}

/* The flagged samples' points of a block, as flagged_points finds them on
   a second pass: a finite BAF of an AA or BB call. */
static void block_points(const int *flagged, int n_flagged, int nb, const spill_marker_t *heads,
                         const float *bafs, const uint64_t *planes, uint64_t *pt_aa,
                         uint64_t *pt_bb, double *x, double *y)
{
    for (int f = 0; f < n_flagged; f++) {
        const size_t i = (size_t)flagged[f];
        const uint64_t lo = planes[2 * i], hi = planes[2 * i + 1];
        uint64_t aa = 0, bb = 0;
        for (int t = 0; t < nb; t++) {
            const float b = bafs[(size_t)f * 64 + t];
            const int cls = (int)((lo >> t) & 1) | (int)(((hi >> t) & 1) << 1);
            if (!isfinite(b)) continue;
            if (cls == GT_AA) {
                aa |= (uint64_t)1 << t;
                x[(size_t)f * 64 + t] = heads[t].af;
                y[(size_t)f * 64 + t] = shift_aa(b, heads[t].adj_aa);
            } else if (cls == GT_BB) {
                bb |= (uint64_t)1 << t;
                x[(size_t)f * 64 + t] = 1.0 - heads[t].af;
                y[(size_t)f * 64 + t] = shift_bb(b, heads[t].adj_bb);
            }
        }
        pt_aa[f] = aa;
        pt_bb[f] = bb;
    }
}

/* Blocks read back at a time: as many as 4 MiB of planes hold, at most 32
   (2,048 markers), so that each job of the pool has a long share. */
static int blocks_at_a_time(int n_smpls)
{
    const int64_t per_block = 16 * (int64_t)(n_smpls > 0 ? n_smpls : 1);
    const int64_t k = ((int64_t)1 << 22) / per_block;
    return k < 1 ? 1 : k > 32 ? 32 : (int)k;
}

/* The read-back's buffers for K blocks of n flagged samples. */
struct spill_blocks_t {
    spill_marker_t *heads;   // 64
    float *bafs;             // 64 n
    int *n_markers;          // K
    uint64_t *planes;        // K x 2 samples
    uint64_t *pt_aa, *pt_bb; // K n
    double *x, *y;           // K n 64
};

static void spill_blocks_free(spill_blocks_t *b)
{
    void *arrays[] = {b->heads, b->bafs, b->n_markers, b->planes, b->pt_aa, b->pt_bb, b->x, b->y};
    for (void *p : arrays) free(p);
}

static int spill_blocks_init(spill_blocks_t *b, int K, int n_smpls, int n_flagged)
{
    const size_t n = n_flagged > 0 ? (size_t)n_flagged : 1, k = (size_t)K;
    b->heads = (spill_marker_t *)malloc(64 * sizeof(spill_marker_t));
    b->bafs = (float *)malloc(64 * n * sizeof(float));
    b->n_markers = (int *)malloc(k * sizeof(int));
    b->planes = (uint64_t *)malloc(k * 2 * (size_t)(n_smpls > 0 ? n_smpls : 1) * sizeof(uint64_t));
    b->pt_aa = (uint64_t *)malloc(k * n * sizeof(uint64_t));
    b->pt_bb = (uint64_t *)malloc(k * n * sizeof(uint64_t));
    b->x = (double *)malloc(k * n * 64 * sizeof(double));
    b->y = (double *)malloc(k * n * 64 * sizeof(double));
    return b->heads && b->bafs && b->n_markers && b->planes && b->pt_aa && b->pt_bb && b->x && b->y
               ? 0
               : -1;
}

/* The next run of up to K blocks from marker *s0 into b; the number of
   blocks, or -1 when the file could not be read back. */
static int read_blocks(spill_reader_t *r, const int *flagged, int n_flagged, int K, int64_t *s0,
                       spill_blocks_t *b, size_t stride)
{
    const spill_t *sp = r->sp;
    int k = 0;
    for (; k < K && *s0 < sp->n_markers; k++, *s0 += 64) {
        const int nb = sp->n_markers - *s0 < 64 ? (int)(sp->n_markers - *s0) : 64;
        uint64_t *planes = b->planes + (size_t)k * stride;
        const size_t at = (size_t)k * (size_t)n_flagged;
        if (read_block(r, flagged, n_flagged, *s0, nb, b->heads, b->bafs, planes) < 0) return -1;
        b->n_markers[k] = nb;
        block_points(flagged, n_flagged, nb, b->heads, b->bafs, planes, b->pt_aa + at,
                     b->pt_bb + at, b->x + at * 64, b->y + at * 64);
    }
    return k;
}

int spill_score(const spill_t *sp, const int *flagged, int n_flagged, source_sums_t *sums,
                hts_tpool *pool, int n_groups, progress_t *progress)
{
    if (pool && n_groups > 0 && source_sums_set_pool(sums, pool, n_groups) < 0) return -1;
    const int K = blocks_at_a_time(sp->n_smpls);
    const size_t stride = 2 * (size_t)(sp->n_smpls > 0 ? sp->n_smpls : 1);
    spill_reader_t r;
    // Two runs of blocks: the pool scores one while this thread reads the
    // next.
    spill_blocks_t b[2];
    memset(b, 0, sizeof(b));
    int ret = reader_init(&r, sp, flagged, n_flagged) < 0 ||
                      spill_blocks_init(&b[0], K, sp->n_smpls, n_flagged) < 0 ||
                      spill_blocks_init(&b[1], K, sp->n_smpls, n_flagged) < 0
                  ? -1
                  : 0;
    if (ret == 0) reader_places(&r, flagged, n_flagged, 0);
    int64_t s0 = 0;
    source_spilled_t blocks[2];
    int cur = 0, pending = 0;
    while (ret == 0) {
        const int64_t from = s0;
        const int k = read_blocks(&r, flagged, n_flagged, K, &s0, &b[cur], stride);
        if (pending && source_sums_spilled_wait(sums) < 0) ret = -1;
        pending = 0;
        if (k < 0) ret = -1;
        if (ret < 0 || k == 0) break;
        blocks[cur] = source_spilled_t{k, b[cur].n_markers, b[cur].planes, stride, b[cur].pt_aa,
                                       b[cur].pt_bb, b[cur].x, b[cur].y};
        if (source_sums_spilled_start(sums, &blocks[cur]) < 0) ret = -1;
        pending = ret == 0;
        cur ^= 1;
        if (progress) progress_add(progress, (uint64_t)((s0 < sp->n_markers ? s0 : sp->n_markers) - from));
    }
    if (pending && source_sums_spilled_wait(sums) < 0) ret = -1;
    if (ret == 0) ret = source_sums_end(sums);
    source_sums_drop_pool(sums);
    reader_free(&r);
    spill_blocks_free(&b[0]);
    spill_blocks_free(&b[1]);
    return ret;
}

void spill_free(spill_t *sp)
{
    spill_drop_file(sp);
    if (sp->streams)
        for (int k = 0; k <= sp->n_smpls / 16; k++) {
            spill_stream_t *st = &sp->streams[k];
            free(st->buf);
            free(st->chunk_at);
            free(st->chunk_len);
            free(st->classes);
            free(st->kept);
        }
    void *arrays[] = {sp->streams, sp->drop_at, (void *)sp->dir};
    for (void *p : arrays) free(p);
    memset(sp, 0, sizeof(*sp));
    sp->fd = -1;
}

} // namespace morvane
