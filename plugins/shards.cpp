/*  shards.cpp -- the sums files, written and read (shards.h).
*/

#include "shards.h"

#include "arrays.h"
#include "estimates.h"
#include "fnv1a.h"

#include "bcftools.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

int marker_spans_init(marker_spans_t *s, int n_contigs)
{
    const size_t n = n_contigs > 0 ? (size_t)n_contigs : 1;
    s->n_contigs = n_contigs;
    s->first = (int64_t *)calloc(n, sizeof(int64_t));
    s->last = (int64_t *)calloc(n, sizeof(int64_t));
    s->n = (int64_t *)calloc(n, sizeof(int64_t));
    return s->first && s->last && s->n ? 0 : -1;
}

void marker_spans_free(marker_spans_t *s)
{
    free(s->first);
    free(s->last);
    free(s->n);
    memset(s, 0, sizeof(*s));
}

/* Lines of the sums file, each counted and hashed as it is written. */
struct sums_writer_t {
    FILE *fh;
    uint64_t hash;
    int64_t lines;
    int failed;
    char *buf;
    size_t size;
    int64_t bytes;  // of every line and body byte written
};

static void put_line(sums_writer_t *w, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(w->buf, w->size, fmt, ap);
    va_end(ap);
    if (len < 0) {
        w->failed = 1;
        return;
    }
    // Sample and contig names have no bound of their own.
    if ((size_t)len >= w->size) {
        char *buf = (char *)realloc(w->buf, (size_t)len + 1);
        if (!buf) error("Error: cannot allocate memory for a line of %d bytes\n", len);
        w->buf = buf;
        w->size = (size_t)len + 1;
        va_start(ap, fmt);
        vsnprintf(w->buf, w->size, fmt, ap);
        va_end(ap);
    }
    w->hash = fnv1a(w->hash, w->buf, (size_t)len);
    w->lines++;
    w->bytes += len;
    if (fwrite(w->buf, 1, (size_t)len, w->fh) != (size_t)len) w->failed = 1;
}

/* The plugin line and the settings that change a marker's points; --af by
   whether it was given, since per-chromosome runs take per-chromosome
   frequency files. */
static void put_settings(sums_writer_t *w, const settings_t *args)
{
    put_line(w, "plugin\tMorvane\t%s\n", MORVANE_VERSION);
    put_line(w, "setting\tthreshold\t%a\n", (double)args->af_threshold);
    put_line(w, "setting\tadjust-BAF\t%d\n", args->adj_baf);
    put_line(w, "setting\ttruncate-BAF\t%d\n", args->truncate_baf ? 1 : 0);
    put_line(w, "setting\tuse-MAF\t%d\n", args->use_maf ? 1 : 0);
    put_line(w, "setting\ttag\t%s\n", args->af_tag ? args->af_tag : "AC/AN");
    put_line(w, "setting\taf\t%d\n", args->af_fname ? 1 : 0);
    put_line(w, "setting\tBAF-of-ALT\t%d\n", args->baf_of_alt);
    // Written only when given, so that files made without it stay as they
    // were; a merge compares the lines whole and refuses a mix.
    if (args->b_freq) put_line(w, "setting\tB-freq\t1\n");
}

static void put_spans(sums_writer_t *w, const bcf_hdr_t *hdr, const marker_spans_t *spans)
{
    int n_used = 0;
    for (int c = 0; c < spans->n_contigs; c++) n_used += spans->n[c] > 0;
    put_line(w, "contigs\t%d\n", n_used);
    for (int c = 0; c < spans->n_contigs; c++)
        if (spans->n[c] > 0)
            put_line(w, "contig\t%s\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\n", bcf_hdr_id2name(hdr, c),
                     spans->first[c], spans->last[c], spans->n[c]);
}

/* A sums file's writer with its first lines written: the format line (the
   kind of sums file), the plugin and settings lines and the sample count. */
static sums_writer_t start_sums(FILE *fh, const char *kind, const settings_t *args, int n_smpls,
                                const sample_batches_t *batches)
{
    sums_writer_t w = {fh, FNV_OFFSET, 0, 0, (char *)malloc(256), 256, 0};
    if (!w.buf) error("Error: cannot allocate memory for a line of 256 bytes\n");
    put_line(&w, "%s\t%d\n", kind, SUMS_FORMAT_VERSION);
    put_settings(&w, args);
    // Compared with the settings: shards of other batches do not add up.
    if (batches) put_line(&w, "setting\tbatches\t%016" PRIx64 "\n", batches->print);
    put_line(&w, "samples\t%d\n", n_smpls);
    return w;
}

/* The closing line, with count (lines or bytes before it) and the hash. */
static void finish_sums(sums_writer_t *w, int64_t count, const char *fname)
{
    put_line(w, "end\t%" PRId64 "\t%016" PRIx64 "\n", count, w->hash);
    free(w->buf);
    if (w->failed) error("Error: cannot write to %s\n", fname);
}

void write_sums(FILE *fh, const settings_t *args, bcf_hdr_t *hdr, const sample_sums_t *sums,
                const call_counts_t *calls, const marker_spans_t *spans, int n_smpls)
{
    sums_writer_t w = start_sums(fh, "morvane-sums", args, n_smpls, NULL);
    put_spans(&w, hdr, spans);
    put_line(&w, "columns\tsample\tNhom\tsx\tsy\tsxx\tsxy\tsyy\tcalled\tclassified\n");
    for (int i = 0; i < n_smpls; i++)
        put_line(&w, "sample\t%s\t%d\t%a\t%a\t%a\t%a\t%a\t%d\t%" PRId64 "\n", hdr->samples[i],
                 sums->n[i], sums->sx[i], sums->sy[i], sums->sxx[i], sums->sxy[i], sums->syy[i],
                 calls->called[i], calls->n_markers);
    finish_sums(&w, w.lines, args->sums_fname);
}

/* Raw bytes of the body, hashed as they are written. */
static void put_bytes(sums_writer_t *w, const void *p, size_t n)
{
    w->hash = fnv1a(w->hash, p, n);
    w->bytes += (int64_t)n;
    if (n && fwrite(p, 1, n, w->fh) != n) w->failed = 1;
}

static int little_endian(void)
{
    const uint16_t one = 1;
    uint8_t b;
    memcpy(&b, &one, 1);
    return b == 1;
}

/* The body's size for k flagged samples and p pairs; with batches, b
   samples' batch numbers before them (b 0 without). */
static int64_t source_body_bytes(int64_t k, int64_t p, int64_t b)
{
    return b * 4 + k * (4 + 3 * 8) + p * (4 * 8 + 3 * 4);
}

/* The header of a source sums file, through its body line, and with
   batches the body's batch numbers; k flagged samples and p pairs. */
static sums_writer_t start_source_sums(FILE *fh, const settings_t *args, bcf_hdr_t *hdr,
                                       int n_smpls, const int *flagged, int k, const double *m,
                                       int64_t p, const marker_spans_t *spans,
                                       const sample_batches_t *batches)
{
    if (!little_endian()) error("Error: source sums are written on little-endian machines only\n");
    sums_writer_t w = start_sums(fh, "morvane-source-sums", args, n_smpls, batches);
    for (int i = 0; i < n_smpls; i++) put_line(&w, "sample\t%s\n", hdr->samples[i]);
    put_line(&w, "flagged\t%d\n", k);
    for (int f = 0; f < k; f++) put_line(&w, "flag\t%d\t%a\n", flagged[f], m[flagged[f]]);
    put_spans(&w, hdr, spans);
    const int64_t b = batches ? n_smpls : 0;
    put_line(&w, "body\t%" PRId64 "\tlittle-endian\n", source_body_bytes(k, p, b));
    if (batches) put_bytes(&w, batches->batch, (size_t)b * 4);
    return w;
}

void write_source_sums(FILE *fh, const settings_t *args, bcf_hdr_t *hdr, int n_smpls,
                       const source_sums_t *sums, const int *flagged, const double *m,
                       const marker_spans_t *spans, const sample_batches_t *batches)
{
    const int k = sums->n_flagged;
    const size_t p = (size_t)sums->n_pairs;
    sums_writer_t w =
        start_source_sums(fh, args, hdr, n_smpls, flagged, k, m, (int64_t)p, spans, batches);
    put_bytes(&w, sums->n, (size_t)k * 4);
    put_bytes(&w, sums->syy, (size_t)k * 8);
    put_bytes(&w, sums->sxy, (size_t)k * 8);
    put_bytes(&w, sums->sxx, (size_t)k * 8);
    put_bytes(&w, sums->syd, p * 8);
    put_bytes(&w, sums->miss_yy, p * 8);
    put_bytes(&w, sums->miss_xy, p * 8);
    put_bytes(&w, sums->miss_xx, p * 8);
    put_bytes(&w, sums->n_half, p * 4);
    put_bytes(&w, sums->n_full, p * 4);
    put_bytes(&w, sums->n_miss, p * 4);
    put_bytes(&w, "\n", 1);
    finish_sums(&w, w.bytes, args->sums_fname);
}

void refuse_unpositioned_sums(FILE *fh, const char *fname, int n_flagged, int n_groups)
{
    struct stat st;
    const int fd = fileno(fh);
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (fh == stdout || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        (flags & O_APPEND))
        error("Error: the source sums of %d flagged samples, scored in %d groups, are written "
              "in place group by group: %s must be a regular file\n",
              n_flagged, n_groups, fname);
}

/* Writes n bytes at offset at of the file, all of them. */
static void put_at(source_sums_out_t *o, const void *p, size_t n, int64_t at)
{
    const char *c = (const char *)p;
    while (n > 0) {
        const ssize_t got = pwrite(fileno(o->fh), c, n, (off_t)at);
        if (got <= 0) error("Error: cannot write to %s\n", o->fname);
        c += got;
        n -= (size_t)got;
        at += got;
    }
}

void source_sums_out_begin(source_sums_out_t *o, FILE *fh, const char *path,
                           const settings_t *args, bcf_hdr_t *hdr, int n_smpls, const int *flagged,
                           int n_flagged, const double *m, int64_t n_pairs,
                           const marker_spans_t *spans, const sample_batches_t *batches)
{
    memset(o, 0, sizeof(*o));
    o->fh = fh;
    o->fname = args->sums_fname;
    o->k = n_flagged;
    o->pairs = n_pairs;
    o->n_batched = batches ? n_smpls : 0;
    sums_writer_t w =
        start_source_sums(fh, args, hdr, n_smpls, flagged, n_flagged, m, n_pairs, spans, batches);
    free(w.buf);
    if (w.failed || fflush(fh) != 0) error("Error: cannot write to %s\n", o->fname);
    o->hash = w.hash;
    o->header_bytes = w.bytes;
    o->body_at = (int64_t)ftello(fh);
    if (o->body_at < 0) error("Error: cannot write to %s\n", o->fname);
    o->fd = open(path, O_RDONLY);
    if (o->fd < 0) error("Error: cannot read %s: %s\n", path, strerror(errno));
}

void source_sums_out_group(source_sums_out_t *o, const source_sums_t *s)
{
    // The arrays of write_source_sums, each at its place in the body.
    const int64_t k = o->k, p = o->pairs, f0 = o->f_done, q0 = o->p_done;
    const int64_t at = o->body_at, pairs_at = at + k * 28;
    const size_t gk = (size_t)s->n_flagged, gp = (size_t)s->n_pairs;
    put_at(o, s->n, gk * 4, at + f0 * 4);
    put_at(o, s->syy, gk * 8, at + k * 4 + f0 * 8);
    put_at(o, s->sxy, gk * 8, at + k * 12 + f0 * 8);
    put_at(o, s->sxx, gk * 8, at + k * 20 + f0 * 8);
    put_at(o, s->syd, gp * 8, pairs_at + q0 * 8);
    put_at(o, s->miss_yy, gp * 8, pairs_at + p * 8 + q0 * 8);
    put_at(o, s->miss_xy, gp * 8, pairs_at + p * 16 + q0 * 8);
    put_at(o, s->miss_xx, gp * 8, pairs_at + p * 24 + q0 * 8);
    put_at(o, s->n_half, gp * 4, pairs_at + p * 32 + q0 * 4);
    put_at(o, s->n_full, gp * 4, pairs_at + p * 36 + q0 * 4);
    put_at(o, s->n_miss, gp * 4, pairs_at + p * 40 + q0 * 4);
    o->f_done += (int64_t)gk;
    o->p_done += (int64_t)gp;
}

void source_sums_out_end(source_sums_out_t *o)
{
    // The batch numbers went with the header.
    const int64_t body = source_body_bytes(o->k, o->pairs, 0);
    if (o->f_done != o->k || o->p_done != o->pairs)
        error("Error: cannot write to %s\n", o->fname);
    // The body as the file holds it, hashed after the header.
    const size_t chunk = 1 << 20;
    c_array<char> buf((char *)malloc(chunk));
    if (!buf) error("Error: cannot allocate memory for %s\n", o->fname);
    uint64_t h = o->hash;
    for (int64_t done = 0; done < body;) {
        const size_t want = (size_t)(body - done < (int64_t)chunk ? body - done : (int64_t)chunk);
        const ssize_t got = pread(o->fd, buf.get(), want, (off_t)(o->body_at + done));
        if (got <= 0) error("Error: cannot read %s: %s\n", o->fname, got < 0 ? strerror(errno) : "cut short");
        h = fnv1a(h, buf.get(), (size_t)got);
        done += got;
    }
    close(o->fd);
    if (fseeko(o->fh, (off_t)(o->body_at + body), SEEK_SET) != 0)
        error("Error: cannot write to %s\n", o->fname);
    sums_writer_t w = {o->fh, h, 0, 0, (char *)malloc(256), 256, o->header_bytes + body};
    if (!w.buf) error("Error: cannot allocate memory for a line of 256 bytes\n");
    put_bytes(&w, "\n", 1);
    finish_sums(&w, w.bytes, o->fname);
}

/* ---- Reading sums files, for the merge ---- */

void merged_init(merged_t *m, const char *ref_fname)
{
    memset(m, 0, sizeof(*m));
    m->ref_fname = ref_fname;
}

void merged_free(merged_t *m)
{
    source_sums_free(&m->ss);
    free(m->flagged);
    free(m->est);
    free(m->flags);
    for (int i = 0; m->names && i < m->n_smpls; i++) free(m->names[i]);
    for (int k = 0; k < m->n_spans; k++) free(m->spans[k].contig);
    void *arrays[] = {m->names, m->spans, m->settings, m->nhom, m->called, m->classified,
                      m->sx,    m->sy,    m->sxx,      m->sxy,  m->syy};
    for (void *p : arrays) free(p);
    memset(m, 0, sizeof(*m));
}

/* A whole file in memory, with a NUL after it. */
static char *slurp(const char *fname, size_t *len)
{
    FILE *fp = fopen(fname, "r");
    if (!fp) error("Error: cannot open %s: %s\n", fname, strerror(errno));
    size_t size = 1 << 16, n = 0;
    char *buf = (char *)malloc(size);
    if (!buf) error("Error: cannot allocate memory for %s\n", fname);
    for (;;) {
        if (n + 1 >= size) {
            char *b = (char *)realloc(buf, size * 2);
            if (!b) error("Error: cannot allocate memory for %s\n", fname);
            buf = b;
            size *= 2;
        }
        size_t got = fread(buf + n, 1, size - 1 - n, fp);
        n += got;
        if (got == 0) break;
    }
    if (ferror(fp)) error("Error: cannot read %s: %s\n", fname, strerror(errno));
    fclose(fp);
    buf[n] = 0;
    *len = n;
    return buf;
}

[[noreturn]] static void damaged(const char *fname, const char *why)
{
    error("Error: %s is cut short or damaged (%s): make it again\n", fname, why);
}

/* The file's integrity: its first line names the format and this version,
   its last line counts and hashes the lines before it. */
static const char SOURCE_MAGIC[] = "morvane-source-sums\t";

static int is_source_sums(const char *buf)
{
    return strncmp(buf, SOURCE_MAGIC, sizeof(SOURCE_MAGIC) - 1) == 0;
}

[[noreturn]] static void refuse_mix(const char *ref_fname, const char *fname, int ref_is_source)
{
    error("Error: cannot merge %s and %s: the one holds %s, the other %s\n", ref_fname, fname,
          ref_is_source ? "source sums (--flagged)" : "estimate sums",
          ref_is_source ? "estimate sums" : "source sums (--flagged)");
}

/* The format line of a sums file that starts with magic: its version must
   be this plugin's. */
static void check_format_line(const char *fname, const char *buf, const char *magic)
{
    const size_t n = strlen(magic);
    // The digits "%d" writes: no sign, space or leading zero.
    const char *digits = buf + n;
    if (*digits < '0' || *digits > '9' || (digits[0] == '0' && digits[1] != '\n'))
        damaged(fname, "its first line");
    char *end;
    long version = strtol(digits, &end, 10);
    if (*end != '\n') damaged(fname, "its first line");
    if (version != SUMS_FORMAT_VERSION)
        error("Error: cannot merge %s: it is a sums file of format version %ld, this plugin "
              "reads version %d\n",
              fname, version, SUMS_FORMAT_VERSION);
}

/* The closing line "end COUNT HASH" of a file of len bytes (at least
   min_len): *count and *hash from it; returns where it starts, so that the
   caller checks them against what stands before it. */
static size_t closing_line(const char *fname, const char *buf, size_t len, size_t min_len,
                           int64_t *count, uint64_t *hash)
{
    if (len < min_len || buf[len - 1] != '\n')
        damaged(fname, "it does not end with its closing line");
    size_t last = len - 1;
    while (last > 0 && buf[last - 1] != '\n') last--;
    int used = 0;
    if (sscanf(buf + last, "end\t%" SCNd64 "\t%16" SCNx64 "\n%n", count, hash, &used) != 2 ||
        last + (size_t)used != len)
        damaged(fname, "its closing line is missing");
    return last;
}

static void check_whole(const char *fname, const char *buf, size_t len)
{
    static const char magic[] = "morvane-sums\t";
    if (strncmp(buf, magic, sizeof(magic) - 1) != 0)
        error("Error: %s is not a Morvane sums file\n", fname);
    check_format_line(fname, buf, magic);
    int64_t lines;
    uint64_t hash;
    const size_t last = closing_line(fname, buf, len, 1, &lines, &hash);
    int64_t n_lines = 0;
    for (size_t i = 0; i < last; i++) n_lines += buf[i] == '\n';
    if (n_lines != lines || fnv1a(FNV_OFFSET, buf, last) != hash)
        damaged(fname, "its closing line does not match the lines before it");
    // The lines are read as C strings: a NUL would cut one short.
    if (memchr(buf, 0, last)) damaged(fname, "a NUL byte");
}

/* The lines of a source sums file before its body are read as C strings,
   as far as the first line that opens with "body" (the body line, or where
   the reader stops on a damaged file): none may hold a NUL. (Should the
   body line itself be lost, the reader meets the NUL as a line cut short.) */
static void refuse_nul_before_body(const char *fname, const char *buf, size_t last)
{
    for (size_t i = 0; i < last;) {
        const char *nl = (const char *)memchr(buf + i, '\n', last - i);
        const size_t end = nl ? (size_t)(nl - buf) + 1 : last;
        if (memchr(buf + i, 0, end - i)) damaged(fname, "a NUL byte");
        if (strncmp(buf + i, "body", 4) == 0) return;
        i = end;
    }
}

/* Cuts the next line off *p (its newline becomes a NUL) and its first
   n_fields tab-separated fields into f; returns the number of fields, which
   the caller checks, or -1 at the end. */
static int next_line(char **p, char **f, int n_fields)
{
    if (!**p) return -1;
    char *line = *p, *nl = strchr(line, '\n');
    if (!nl) return -1;
    *nl = 0;
    *p = nl + 1;
    int k = 0;
    for (char *s = line; k < n_fields;) {
        f[k++] = s;
        char *tab = strchr(s, '\t');
        if (!tab) break;
        *tab = 0;
        s = tab + 1;
    }
    return k;
}

static int parse_i64(const char *s, int64_t *v)
{
    char *end;
    errno = 0;
    long long l = strtoll(s, &end, 10);
    if (!*s || *end || errno == ERANGE || l < 0) return -1;
    *v = l;
    return 0;
}

static int parse_double(const char *s, double *v)
{
    char *end;
    *v = strtod(s, &end);
    return *s && !*end ? 0 : -1;
}

/* A sum as a run writes it: a finite double, in range. */
static int parse_sum(const char *s, double *v)
{
    char *end;
    errno = 0;
    *v = strtod(s, &end);
    return *s && !*end && errno != ERANGE && isfinite(*v) ? 0 : -1;
}

static const char OVERFLOW_WHY[] = "sums that overflow when added to those of the files before it";

static void add_count(int64_t *sum, int64_t v, const char *fname)
{
    if (__builtin_add_overflow(*sum, v, sum)) damaged(fname, OVERFLOW_WHY);
}

/* Sample names of one file, each once and none empty: a name twice would
   give one sample's sums to the other's row. */
static int name_order(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static void refuse_twice_named(const char *fname, char **names, int n)
{
    if (n < 2) return;
    char **sorted = (char **)malloc((size_t)n * sizeof(char *));
    if (!sorted) error("Error: cannot allocate memory for %d samples\n", n);
    memcpy(sorted, names, (size_t)n * sizeof(char *));
    qsort(sorted, (size_t)n, sizeof(char *), name_order);
    for (int i = 1; i < n; i++)
        if (strcmp(sorted[i - 1], sorted[i]) == 0) {
            char why[128];
            snprintf(why, sizeof(why), "two samples named %.80s", sorted[i]);
            free(sorted);
            damaged(fname, why);
        }
    free(sorted);
}

static void add_span(merged_t *m, const char *contig, int file, int64_t first, int64_t last)
{
    if (m->n_spans == m->m_spans) {
        int n = m->m_spans ? m->m_spans * 2 : 64;
        span_t *s = (span_t *)realloc(m->spans, (size_t)n * sizeof(span_t));
        if (!s) error("Error: cannot allocate memory for %d contigs\n", n);
        m->spans = s;
        m->m_spans = n;
    }
    char *name = strdup(contig);
    if (!name) error("Error: cannot allocate memory for a contig name\n");
    m->spans[m->n_spans++] = span_t{name, file, first, last};
}

/* The contig count and contig lines of a sums file at *p, into m's spans;
   returns the number of markers they span, which bounds every count. */
static int64_t read_spans(merged_t *m, char **p, const char *fname, int file)
{
    char *f[6];
    if (next_line(p, f, 3) != 2 || strcmp(f[0], "contigs") != 0) damaged(fname, "no contig count");
    int64_t n_contigs, markers = 0;
    if (parse_i64(f[1], &n_contigs) < 0) damaged(fname, "its contig count");
    for (int64_t c = 0; c < n_contigs; c++) {
        int64_t first, last, n;
        if (next_line(p, f, 6) != 5 || strcmp(f[0], "contig") != 0 ||
            parse_i64(f[2], &first) < 0 || parse_i64(f[3], &last) < 0 ||
            parse_i64(f[4], &n) < 0 || first > last || n < 1 ||
            __builtin_add_overflow(markers, n, &markers))
            damaged(fname, "a contig line");
        add_span(m, f[1], file, first, last);
    }
    return markers;
}

/* The first line where two blocks of setting lines differ, for the message:
   its setting's name and both values. */
static void refuse_settings(const merged_t *m, const char *fname, const char *settings)
{
    const char *a = m->settings, *b = settings;
    for (;;) {
        const char *ea = strchr(a, '\n'), *eb = strchr(b, '\n');
        size_t la = ea ? (size_t)(ea - a) : strlen(a), lb = eb ? (size_t)(eb - b) : strlen(b);
        if (la != lb || memcmp(a, b, la) != 0) {
            // Past "setting ": the setting's name and value.
            static const size_t skip = 8;
            const char *va = la > skip ? a + skip : "nothing", *vb = lb > skip ? b + skip : "nothing";
            const int wa = la > skip ? (int)(la - skip) : 7, wb = lb > skip ? (int)(lb - skip) : 7;
            error("Error: cannot merge %s and %s: they were made with other settings (%.*s in "
                  "the one, %.*s in the other)\n",
                  m->ref_fname, fname, wa, va, wb, vb);
        }
        if (!ea || !eb) break;
        a = ea + 1;
        b = eb + 1;
    }
}

/* The line after the one at p, which must end before any NUL. */
static char *line_after(const char *fname, char *p)
{
    char *nl = strchr(p, '\n');
    if (!nl) damaged(fname, "a NUL byte");
    return nl + 1;
}

/* The setting lines after the plugin line at *p, as one block of text
   (tabs as spaces) to be compared whole; *p moves past them. The plugin
   line names the version that wrote the file, a record for people: a
   version whose points differ would write another format. */
static char *settings_block(const char *fname, char **p)
{
    if (strncmp(*p, "plugin\t", 7) != 0) damaged(fname, "no plugin line");
    *p = line_after(fname, *p);
    char *settings = *p;
    while (strncmp(*p, "setting\t", 8) == 0) *p = line_after(fname, *p);
    char *block = strndup(settings, (size_t)(*p - settings));
    if (!block) error("Error: cannot allocate memory for %s\n", fname);
    for (char *s = block; *s; s++)
        if (*s == '\t') *s = ' ';
    return block;
}

/* The settings and the sample count, after a sums file's format line at
   *p: the first file's are kept (with room for the sample names), every
   other file's must be the same; *p moves past them. */
static void read_settings_and_count(merged_t *m, const char *fname, int file, char **p,
                                    size_t len)
{
    char *block = settings_block(fname, p), *f[3];
    if (next_line(p, f, 3) != 2 || strcmp(f[0], "samples") != 0) damaged(fname, "no sample count");
    int64_t n_smpls;
    // Each sample has a line of 9 bytes at least ("sample", a tab, a name,
    // a newline): a count beyond the file is refused before its arrays are
    // allocated.
    if (parse_i64(f[1], &n_smpls) < 0 || n_smpls > INT32_MAX || n_smpls > (int64_t)(len / 9))
        damaged(fname, "its sample count");
    if (file == 0) {
        m->settings = block;
        m->n_smpls = (int)n_smpls;
        m->names = (char **)calloc(n_smpls > 0 ? (size_t)n_smpls : 1, sizeof(char *));
        if (!m->names) error("Error: cannot allocate memory for %d samples\n", m->n_smpls);
        return;
    }
    refuse_settings(m, fname, block);
    free(block);
    if (n_smpls != m->n_smpls)
        error("Error: cannot merge %s and %s: they hold other samples (%d samples in the one, "
              "%" PRId64 " in the other)\n",
              m->ref_fname, fname, m->n_smpls, n_smpls);
}

/* Sample i's name in a sums file: the first file's are kept, every other
   file must name the same sample at the same place. */
static void take_sample_name(merged_t *m, const char *fname, int file, int i, const char *name)
{
    if (file == 0) {
        m->names[i] = strdup(name);
        if (!m->names[i]) error("Error: cannot allocate memory for a sample name\n");
    } else if (strcmp(m->names[i], name) != 0) {
        error("Error: cannot merge %s and %s: they hold other samples or another sample "
              "order (sample #%d is %s in the one, %s in the other)\n",
              m->ref_fname, fname, i + 1, m->names[i], name);
    }
}

/* Reads one sums file whole and adds its sums to m; the first file sets
   the settings and samples that every other must have. */
static void read_sums_file(merged_t *m, const char *fname, int file, char *buf, size_t len)
{
    if (is_source_sums(buf)) refuse_mix(m->ref_fname, fname, 0);
    check_whole(fname, buf, len);
    char *p = strchr(buf, '\n') + 1, *f[11];  // past the format line, checked
    read_settings_and_count(m, fname, file, &p, len);
    if (file == 0) {
        const int n = m->n_smpls;
        m->nhom = alloc_per_sample<int64_t>(n);
        m->called = alloc_per_sample<int64_t>(n);
        m->classified = alloc_per_sample<int64_t>(n);
        m->sx = alloc_per_sample<double>(n);
        m->sy = alloc_per_sample<double>(n);
        m->sxx = alloc_per_sample<double>(n);
        m->sxy = alloc_per_sample<double>(n);
        m->syy = alloc_per_sample<double>(n);
    }

    const int64_t markers = read_spans(m, &p, fname, file);
    if (next_line(&p, f, 1) != 1 || strcmp(f[0], "columns") != 0)
        damaged(fname, "no column line");

    for (int i = 0; i < m->n_smpls; i++) {
        int64_t nhom, called, classified;
        double v[5];
        // What a run writes: points of called markers, called of classified,
        // within the markers the file spans (Nhom and called in an int);
        // finite sums, those of squares not negative.
        if (next_line(&p, f, 11) != 10 || strcmp(f[0], "sample") != 0 || !f[1][0] ||
            parse_i64(f[2], &nhom) < 0 || parse_i64(f[8], &called) < 0 ||
            parse_i64(f[9], &classified) < 0 || nhom > called || called > classified ||
            classified > markers || called > INT32_MAX)
            damaged(fname, "a sample line");
        for (int j = 0; j < 5; j++)
            if (parse_sum(f[3 + j], &v[j]) < 0) damaged(fname, "a sample line");
        if (v[2] < 0 || v[4] < 0) damaged(fname, "a sample line");
        take_sample_name(m, fname, file, i, f[1]);
        add_count(&m->nhom[i], nhom, fname);
        m->sx[i] += v[0];
        m->sy[i] += v[1];
        m->sxx[i] += v[2];
        m->sxy[i] += v[3];
        m->syy[i] += v[4];
        add_count(&m->called[i], called, fname);
        add_count(&m->classified[i], classified, fname);
        if (!isfinite(m->sx[i]) || !isfinite(m->sy[i]) || !isfinite(m->sxx[i]) ||
            !isfinite(m->sxy[i]) || !isfinite(m->syy[i]))
            damaged(fname, OVERFLOW_WHY);
    }
    if (file == 0) refuse_twice_named(fname, m->names, m->n_smpls);
    if (next_line(&p, f, 1) != 1 || strcmp(f[0], "end") != 0)
        damaged(fname, "lines after the samples");
    free(buf);
}

/* The n values of width 8 or 4 at *p, unaligned, added to dst; *p moves
   past them. */
static void add_doubles(double *dst, const char **p, size_t n, const char *fname)
{
    for (size_t i = 0; i < n; i++, *p += 8) {
        double v;
        memcpy(&v, *p, 8);
        dst[i] += v;
        if (!isfinite(dst[i])) damaged(fname, OVERFLOW_WHY);
    }
}

static void add_int32s(int32_t *dst, const char **p, size_t n, const char *fname)
{
    for (size_t i = 0; i < n; i++, *p += 4) {
        int32_t v;
        memcpy(&v, *p, 4);
        if (__builtin_add_overflow(dst[i], v, &dst[i])) damaged(fname, OVERFLOW_WHY);
    }
}

/* The batch numbers that open the body at b (body bytes) of a source sums
   file made with batches: the first file's make m's source sums, every
   other file's must be the same. Returns the number of pairs they give. */
static size_t source_batch_pairs(merged_t *m, const char *fname, int file, const char *b,
                                 int64_t body)
{
    const int n = m->n_smpls;
    if (body < (int64_t)n * 4) damaged(fname, "its body");
    c_array<int32_t> batch(alloc_per_sample<int32_t>(n));
    memcpy(batch.get(), b, (size_t)n * 4);
    // Numbered from 0 in the order the samples first show them.
    int32_t next = 0;
    for (int i = 0; i < n; i++) {
        if (batch[i] < 0 || batch[i] > next) damaged(fname, "its batches");
        if (batch[i] == next) next++;
    }
    // The pairs the batches give (each flagged sample's batch), counted and
    // held to the body's size before anything is allocated for them.
    c_array<int64_t> size(alloc_per_sample<int64_t>(n));
    for (int i = 0; i < n; i++) size[batch[i]]++;
    int64_t pairs = 0;
    for (int k = 0; k < m->n_flagged; k++) pairs += size[batch[m->flagged[k]]];
    if (body != source_body_bytes((int64_t)m->n_flagged, pairs, n)) damaged(fname, "its body");
    if (file == 0) {
        if (source_sums_init_batches(&m->ss, m->n_flagged, n, m->flagged, batch.get()) < 0)
            error("Error: cannot allocate memory for %d flagged samples\n", m->n_flagged);
    } else if (memcmp(m->ss.batch, batch.get(), (size_t)n * 4) != 0) {
        damaged(fname, "its batches");
    }
    return (size_t)m->ss.n_pairs;
}

static int32_t body_int32(const char *body, size_t i)
{
    int32_t v;
    memcpy(&v, body + 4 * i, 4);
    return v;
}

static double body_double(const char *body, size_t i)
{
    double v;
    memcpy(&v, body + 8 * i, 8);
    return v;
}

/* 1 when n doubles at p are finite and, for sums of squares, not negative. */
static int body_sums_ok(const char *p, size_t n, int squares)
{
    for (size_t i = 0; i < n; i++) {
        const double v = body_double(p, i);
        if (!isfinite(v) || (squares && v < 0)) return 0;
    }
    return 1;
}

/* A source sums body of k flagged samples and their pairs (after the batch
   numbers of a file made with batches) holds what a run writes: each
   flagged sample's points within the markers the file spans, the markers of
   a pair (one or two copies of the lacking allele, or the candidate
   uncalled) among its flagged sample's points, finite sums and those of
   squares not negative. Flagged f's pairs are n_cand from f * n_cand, or
   with batches (by, else NULL) those source_sums_init_batches laid out. */
static void check_source_body(const char *fname, const char *body, size_t k, size_t pairs,
                              size_t n_cand, const source_sums_t *by, int64_t markers)
{
    const char *d = body + 4 * k;  // the doubles of the flagged samples
    const char *pd = d + 3 * 8 * k;  // the pairs' doubles
    const char *pn = pd + 4 * 8 * pairs;  // the pairs' counts
    int ok = body_sums_ok(d, k, 1) && body_sums_ok(d + 8 * k, k, 0) &&
             body_sums_ok(d + 16 * k, k, 1) && body_sums_ok(pd, pairs, 0) &&
             body_sums_ok(pd + 8 * pairs, pairs, 1) && body_sums_ok(pd + 16 * pairs, pairs, 0) &&
             body_sums_ok(pd + 24 * pairs, pairs, 1);
    for (size_t f = 0; ok && f < k; f++) {
        const int32_t n = body_int32(body, f);
        ok = n >= 0 && n <= markers;
        const size_t at = by ? (size_t)by->pair_at[f] : f * n_cand;
        const size_t n_pairs = by ? (size_t)(by->hi[f] - by->lo[f]) : n_cand;
        for (size_t j = 0; ok && j < n_pairs; j++) {
            const size_t q = at + j;
            const int64_t half = body_int32(pn, q), full = body_int32(pn, pairs + q),
                          miss = body_int32(pn, 2 * pairs + q);
            ok = half >= 0 && full >= 0 && miss >= 0 && half + full + miss <= n;
        }
    }
    if (!ok) damaged(fname, "its body");
}

/* Reads one source sums file whole and adds its sums to m, as
   read_sums_file does for estimate sums; the flagged samples and the
   estimates they were flagged by must be the first file's too. */
static void read_source_file(merged_t *m, const char *fname, int file, char *buf, size_t len)
{
    if (!is_source_sums(buf)) {
        if (strncmp(buf, "morvane-sums\t", 13) == 0) refuse_mix(m->ref_fname, fname, 1);
        error("Error: %s is not a Morvane sums file\n", fname);
    }
    check_format_line(fname, buf, SOURCE_MAGIC);
    // The closing line counts and hashes the bytes before it; the body may
    // hold any byte, the closing line no newline but its last.
    int64_t bytes;
    uint64_t hash;
    const size_t last = closing_line(fname, buf, len, 2, &bytes, &hash);
    if (bytes != (int64_t)last || fnv1a(FNV_OFFSET, buf, last) != hash)
        damaged(fname, "its closing line does not match the bytes before it");
    refuse_nul_before_body(fname, buf, last);

    char *p = strchr(buf, '\n') + 1, *f[7];
    read_settings_and_count(m, fname, file, &p, len);
    for (int i = 0; i < m->n_smpls; i++) {
        if (next_line(&p, f, 3) != 2 || strcmp(f[0], "sample") != 0 || !f[1][0])
            damaged(fname, "a sample line");
        take_sample_name(m, fname, file, i, f[1]);
    }
    if (file == 0) refuse_twice_named(fname, m->names, m->n_smpls);

    if (next_line(&p, f, 3) != 2 || strcmp(f[0], "flagged") != 0) damaged(fname, "no flagged count");
    int64_t n_flagged;
    if (parse_i64(f[1], &n_flagged) < 0 || n_flagged > m->n_smpls) damaged(fname, "its flagged count");
    if (file == 0) {
        m->n_flagged = (int)n_flagged;
        m->flagged = alloc_per_sample<int>((int)n_flagged);
        m->est = alloc_per_sample<double>(m->n_smpls);
    }
    char *flags = p;
    int64_t prev = -1;
    for (int64_t k = 0; k < n_flagged; k++) {
        char *q = p;
        int64_t idx;
        double est;
        // A run flags samples in their order, each once.
        if (next_line(&p, f, 4) != 3 || strcmp(f[0], "flag") != 0 || parse_i64(f[1], &idx) < 0 ||
            idx >= m->n_smpls || idx <= prev || parse_double(f[2], &est) < 0)
            damaged(fname, "a flag line");
        prev = idx;
        if (file == 0) {
            m->flagged[k] = (int)idx;
            m->est[idx] = est;
        }
        // The cut fields rejoined, for the comparison as text.
        for (char *c = q; c < p - 1; c++)
            if (!*c) *c = '\t';
        p[-1] = '\n';
    }
    const size_t flags_len = (size_t)(p - flags);
    if (file == 0) {
        m->flags = strndup(flags, flags_len);
        if (!m->flags) error("Error: cannot allocate memory for %s\n", fname);
    } else if (n_flagged != m->n_flagged || strlen(m->flags) != flags_len ||
               memcmp(m->flags, flags, flags_len) != 0) {
        error("Error: cannot merge %s and %s: they score other flagged samples (made from "
              "another table or --source-min)\n",
              m->ref_fname, fname);
    }

    const int64_t markers = read_spans(m, &p, fname, file);
    const size_t k = (size_t)m->n_flagged;
    int64_t body;
    if (next_line(&p, f, 4) != 3 || strcmp(f[0], "body") != 0 || parse_i64(f[1], &body) < 0 ||
        strcmp(f[2], "little-endian") != 0 || (size_t)(p - buf) + (size_t)body + 1 != last ||
        p[body] != '\n')
        damaged(fname, "its body");
    if (!little_endian()) error("Error: source sums are read on little-endian machines only\n");
    const char *b = p;
    // With batches (a setting, the same in every file) the body opens with
    // the samples' batch numbers, which say which pairs it holds.
    const int batched = strstr(m->settings, "setting batches ") != NULL;
    const int64_t n_batched = batched ? m->n_smpls : 0;
    const size_t pairs =
        batched ? source_batch_pairs(m, fname, file, b, body) : k * (size_t)m->n_smpls;
    if (body != source_body_bytes((int64_t)k, (int64_t)pairs, n_batched)) damaged(fname, "its body");
    b += n_batched * 4;
    check_source_body(fname, b, k, pairs, (size_t)m->n_smpls, batched ? &m->ss : NULL, markers);
    source_sums_t *ss = &m->ss;
    // Allocated once the body is checked: a damaged count allocates nothing.
    if (!batched && file == 0 && source_sums_init(ss, m->n_flagged, m->n_smpls) < 0)
        error("Error: cannot allocate memory for %d flagged samples\n", m->n_flagged);
    add_int32s(ss->n, &b, k, fname);
    add_doubles(ss->syy, &b, k, fname);
    add_doubles(ss->sxy, &b, k, fname);
    add_doubles(ss->sxx, &b, k, fname);
    add_doubles(ss->syd, &b, pairs, fname);
    add_doubles(ss->miss_yy, &b, pairs, fname);
    add_doubles(ss->miss_xy, &b, pairs, fname);
    add_doubles(ss->miss_xx, &b, pairs, fname);
    add_int32s(ss->n_half, &b, pairs, fname);
    add_int32s(ss->n_full, &b, pairs, fname);
    add_int32s(ss->n_miss, &b, pairs, fname);
    free(buf);
}

static int span_order(const void *a, const void *b)
{
    const span_t *x = (const span_t *)a, *y = (const span_t *)b;
    int c = strcmp(x->contig, y->contig);
    if (c) return c;
    return x->first < y->first ? -1 : x->first > y->first;
}

/* A marker in two files would count twice: on every contig, the files'
   spans from first to last position must be disjoint. */
static void refuse_overlaps(merged_t *m, char **fnames)
{
    if (m->n_spans < 2) return;
    qsort(m->spans, (size_t)m->n_spans, sizeof(span_t), span_order);
    for (int k = 1; k < m->n_spans; k++) {
        // The span that reaches furthest among those before k on its contig.
        const span_t *s = &m->spans[k];
        for (int j = k - 1; j >= 0 && strcmp(m->spans[j].contig, s->contig) == 0; j--) {
            const span_t *o = &m->spans[j];
            if (o->last < s->first) continue;
            const span_t *a = o->file < s->file ? o : s, *b = o->file < s->file ? s : o;
            error("Error: cannot merge %s and %s: both hold markers of contig %s between %" PRId64
                  " and %" PRId64 " (%" PRId64 "-%" PRId64 " and %" PRId64 "-%" PRId64
                  "), which would count twice\n",
                  fnames[a->file], fnames[b->file], s->contig,
                  s->first > o->first ? s->first : o->first, s->last < o->last ? s->last : o->last,
                  a->first, a->last, b->first, b->last);
        }
    }
}

int write_merged(FILE *fh, const merged_t *m, int stats)
{
    if (write_estimates_header(fh, stats) < 0) return -1;
    for (int i = 0; i < m->n_smpls; i++) {
        const double e =
            contamination_estimate_double(m->nhom[i], m->sx[i], m->sy[i], m->sxx[i], m->sxy[i]);
        if (!stats) {
            if (write_estimate_row(fh, m->names[i], e, m->nhom[i], NULL, 0) < 0) return -1;
            continue;
        }
        // slope_stats counts points in an int, as a single pass does.
        const int n = m->nhom[i] > INT32_MAX ? INT32_MAX : (int)m->nhom[i];
        slope_stats_t st = slope_stats(n, m->sx[i], m->sy[i], m->sxx[i], m->sxy[i], m->syy[i]);
        if (write_estimate_row(fh, m->names[i], e, m->nhom[i], &st,
                               call_rate(m->called[i], m->classified[i])) < 0)
            return -1;
    }
    return 0;
}

int read_merged(merged_t *m, char **fnames, int n_files)
{
    int source = 0;
    for (int k = 0; k < n_files; k++) {
        size_t len;
        char *buf = slurp(fnames[k], &len);
        // The first file says which kind every file must be.
        if (k == 0) source = is_source_sums(buf);
        (source ? read_source_file : read_sums_file)(m, fnames[k], k, buf, len);
    }
    refuse_overlaps(m, fnames);
    return source;
}

} // namespace morvane
