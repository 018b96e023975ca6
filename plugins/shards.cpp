/*  shards.cpp -- the sums file and the merge (shards.h).
*/

#include "shards.h"

#include "arrays.h"
#include "estimates.h"
#include "io.h"

#include "bcftools.h"

#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <type_traits>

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

/* The closing line's checksum: FNV-1a, 64 bits, over the bytes before it. */
static const uint64_t FNV_OFFSET = 14695981039346656037ull, FNV_PRIME = 1099511628211ull;

static uint64_t fnv1a(uint64_t h, const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        h ^= (unsigned char)p[i];
        h *= FNV_PRIME;
    }
    return h;
}

/* --BAF-of-ALT, once settings_t has it (a branch of its own adds it); 0
   until then, which is what every run does today. */
template <typename S, typename = void> struct baf_of_alt_setting {
    static int get(const S *) { return 0; }
};
template <typename S> struct baf_of_alt_setting<S, std::void_t<decltype(S::baf_of_alt)>> {
    static int get(const S *s) { return s->baf_of_alt ? 1 : 0; }
};

/* Lines of the sums file, each counted and hashed as it is written. */
struct sums_writer_t {
    FILE *fh;
    uint64_t hash;
    int64_t lines;
    int failed;
    char *buf;
    size_t size;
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
    if (fwrite(w->buf, 1, (size_t)len, w->fh) != (size_t)len) w->failed = 1;
}

void write_sums(FILE *fh, const settings_t *args, bcf_hdr_t *hdr, const sample_sums_t *sums,
                const call_counts_t *calls, const marker_spans_t *spans, int n_smpls)
{
    sums_writer_t w = {fh, FNV_OFFSET, 0, 0, (char *)malloc(256), 256};
    if (!w.buf) error("Error: cannot allocate memory for a line of 256 bytes\n");
    put_line(&w, "morvane-sums\t%d\n", SUMS_FORMAT_VERSION);
    put_line(&w, "plugin\tMorvane\t%s\n", MORVANE_VERSION);
    // The settings that change a marker's points; --af by whether it was
    // given, since per-chromosome runs take per-chromosome frequency files.
    put_line(&w, "setting\tthreshold\t%a\n", (double)args->af_threshold);
    put_line(&w, "setting\tadjust-BAF\t%d\n", args->adj_baf);
    put_line(&w, "setting\ttruncate-BAF\t%d\n", args->truncate_baf ? 1 : 0);
    put_line(&w, "setting\tuse-MAF\t%d\n", args->use_maf ? 1 : 0);
    put_line(&w, "setting\ttag\t%s\n", args->af_tag ? args->af_tag : "AC/AN");
    put_line(&w, "setting\taf\t%d\n", args->af_fname ? 1 : 0);
    put_line(&w, "setting\tBAF-of-ALT\t%d\n", baf_of_alt_setting<settings_t>::get(args));
    put_line(&w, "samples\t%d\n", n_smpls);
    int n_used = 0;
    for (int c = 0; c < spans->n_contigs; c++) n_used += spans->n[c] > 0;
    put_line(&w, "contigs\t%d\n", n_used);
    for (int c = 0; c < spans->n_contigs; c++)
        if (spans->n[c] > 0)
            put_line(&w, "contig\t%s\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\n",
                     bcf_hdr_id2name(hdr, c), spans->first[c], spans->last[c], spans->n[c]);
    put_line(&w, "columns\tsample\tNhom\tsx\tsy\tsxx\tsxy\tsyy\tcalled\tclassified\n");
    for (int i = 0; i < n_smpls; i++)
        put_line(&w, "sample\t%s\t%d\t%a\t%a\t%a\t%a\t%a\t%d\t%" PRId64 "\n", hdr->samples[i],
                 sums->n[i], sums->sx[i], sums->sy[i], sums->sxx[i], sums->sxy[i], sums->syy[i],
                 calls->called[i], calls->n_markers);
    const int64_t lines = w.lines;
    put_line(&w, "end\t%" PRId64 "\t%016" PRIx64 "\n", lines, w.hash);
    free(w.buf);
    if (w.failed) error("Error: cannot write to %s\n", args->sums_fname);
    close_table(fh, args->sums_fname);
}

/* ---- The merge ---- */

/* One contig's markers in one file. */
struct span_t {
    char *contig;
    int file;
    int64_t first, last;
};

/* The sums of the union, per sample, and what every file must agree on:
   the settings of the first file (its lines, as text) and its samples. */
struct merged_t {
    int n_smpls;
    char **names;
    int64_t *nhom, *called, *classified;
    double *sx, *sy, *sxx, *sxy, *syy;
    char *settings;      // the first file's plugin and setting lines
    const char *ref_fname;
    span_t *spans;
    int n_spans, m_spans;
};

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
static void check_whole(const char *fname, const char *buf, size_t len)
{
    static const char magic[] = "morvane-sums\t";
    if (strncmp(buf, magic, sizeof(magic) - 1) != 0)
        error("Error: %s is not a Morvane sums file\n", fname);
    char *end;
    long version = strtol(buf + sizeof(magic) - 1, &end, 10);
    if (end == buf + sizeof(magic) - 1 || *end != '\n') damaged(fname, "its first line");
    if (version != SUMS_FORMAT_VERSION)
        error("Error: cannot merge %s: it is a sums file of format version %ld, this plugin "
              "reads version %d\n",
              fname, version, SUMS_FORMAT_VERSION);
    if (len == 0 || buf[len - 1] != '\n') damaged(fname, "it does not end with its closing line");
    size_t last = len - 1;
    while (last > 0 && buf[last - 1] != '\n') last--;
    int64_t lines;
    uint64_t hash;
    int used = 0;
    if (sscanf(buf + last, "end\t%" SCNd64 "\t%16" SCNx64 "\n%n", &lines, &hash, &used) != 2 ||
        last + (size_t)used != len)
        damaged(fname, "its closing line is missing");
    int64_t n_lines = 0;
    for (size_t i = 0; i < last; i++) n_lines += buf[i] == '\n';
    if (n_lines != lines || fnv1a(FNV_OFFSET, buf, last) != hash)
        damaged(fname, "its closing line does not match the lines before it");
}

/* Cuts the next line off *p (its newline becomes a NUL) and its first
   n_fields tab-separated fields into f; returns the number of fields, which
   the caller checks, or -1 at the end. */
static int next_line(char **p, char **f, int n_fields)
{
    if (!**p) return -1;
    char *line = *p, *nl = strchr(line, '\n');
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

/* Reads one sums file whole and adds its sums to m; the first file sets
   the settings and samples that every other must have. */
static void read_sums_file(merged_t *m, const char *fname, int file)
{
    size_t len;
    char *buf = slurp(fname, &len);
    check_whole(fname, buf, len);
    char *p = strchr(buf, '\n') + 1, *f[11];  // past the format line, checked
    // The plugin line names the version that wrote the file, a record for
    // people; a version whose points differ would write another format.
    if (strncmp(p, "plugin\t", 7) != 0) damaged(fname, "no plugin line");
    p = strchr(p, '\n') + 1;
    // The setting lines, as one block of text, compared whole.
    char *settings = p;
    while (strncmp(p, "setting\t", 8) == 0) p = strchr(p, '\n') + 1;
    char *block = strndup(settings, (size_t)(p - settings));
    if (!block) error("Error: cannot allocate memory for %s\n", fname);
    for (char *s = block; *s; s++)
        if (*s == '\t') *s = ' ';

    if (next_line(&p, f, 3) != 2 || strcmp(f[0], "samples") != 0) damaged(fname, "no sample count");
    int64_t n_smpls;
    if (parse_i64(f[1], &n_smpls) < 0 || n_smpls > INT32_MAX) damaged(fname, "its sample count");
    if (file == 0) {
        m->settings = block;
        m->n_smpls = (int)n_smpls;
        const int n = m->n_smpls;
        m->names = (char **)calloc(n > 0 ? (size_t)n : 1, sizeof(char *));
        if (!m->names) error("Error: cannot allocate memory for %d samples\n", n);
        m->nhom = alloc_per_sample<int64_t>(n);
        m->called = alloc_per_sample<int64_t>(n);
        m->classified = alloc_per_sample<int64_t>(n);
        m->sx = alloc_per_sample<double>(n);
        m->sy = alloc_per_sample<double>(n);
        m->sxx = alloc_per_sample<double>(n);
        m->sxy = alloc_per_sample<double>(n);
        m->syy = alloc_per_sample<double>(n);
    } else {
        refuse_settings(m, fname, block);
        free(block);
        if (n_smpls != m->n_smpls)
            error("Error: cannot merge %s and %s: they hold other samples (%d samples in the one, "
                  "%" PRId64 " in the other)\n",
                  m->ref_fname, fname, m->n_smpls, n_smpls);
    }

    if (next_line(&p, f, 3) != 2 || strcmp(f[0], "contigs") != 0) damaged(fname, "no contig count");
    int64_t n_contigs;
    if (parse_i64(f[1], &n_contigs) < 0) damaged(fname, "its contig count");
    for (int64_t c = 0; c < n_contigs; c++) {
        int64_t first, last, n;
        if (next_line(&p, f, 6) != 5 || strcmp(f[0], "contig") != 0 ||
            parse_i64(f[2], &first) < 0 || parse_i64(f[3], &last) < 0 ||
            parse_i64(f[4], &n) < 0 || first > last || n < 1)
            damaged(fname, "a contig line");
        add_span(m, f[1], file, first, last);
    }
    if (next_line(&p, f, 1) != 1 || strcmp(f[0], "columns") != 0)
        damaged(fname, "no column line");

    for (int i = 0; i < m->n_smpls; i++) {
        int64_t nhom, called, classified;
        double v[5];
        if (next_line(&p, f, 11) != 10 || strcmp(f[0], "sample") != 0 ||
            parse_i64(f[2], &nhom) < 0 || parse_i64(f[8], &called) < 0 ||
            parse_i64(f[9], &classified) < 0)
            damaged(fname, "a sample line");
        for (int j = 0; j < 5; j++)
            if (parse_double(f[3 + j], &v[j]) < 0) damaged(fname, "a sample line");
        if (file == 0) {
            m->names[i] = strdup(f[1]);
            if (!m->names[i]) error("Error: cannot allocate memory for a sample name\n");
        } else if (strcmp(m->names[i], f[1]) != 0) {
            error("Error: cannot merge %s and %s: they hold other samples or another sample "
                  "order (sample #%d is %s in the one, %s in the other)\n",
                  m->ref_fname, fname, i + 1, m->names[i], f[1]);
        }
        m->nhom[i] += nhom;
        m->sx[i] += v[0];
        m->sy[i] += v[1];
        m->sxx[i] += v[2];
        m->sxy[i] += v[3];
        m->syy[i] += v[4];
        m->called[i] += called;
        m->classified[i] += classified;
    }
    if (next_line(&p, f, 1) != 1 || strcmp(f[0], "end") != 0)
        damaged(fname, "lines after the samples");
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

static int write_merged(FILE *fh, const merged_t *m, int stats)
{
    static const char header[] = "sample_id\tmorvane\tNhom\n";
    static const char stats_header[] = "sample_id\tmorvane\tNhom\tstderr\ttval\tpval\tcallrate\n";
    if (fputs(stats ? stats_header : header, fh) < 0) return -1;
    for (int i = 0; i < m->n_smpls; i++) {
        const double e =
            contamination_estimate_double(m->nhom[i], m->sx[i], m->sy[i], m->sxx[i], m->sxy[i]);
        if (!stats) {
            if (fprintf(fh, "%s\t%.4f\t%" PRId64 "\n", m->names[i], e, m->nhom[i]) < 0) return -1;
            continue;
        }
        // slope_stats counts points in an int, as a single pass does.
        const int n = m->nhom[i] > INT32_MAX ? INT32_MAX : (int)m->nhom[i];
        slope_stats_t st = slope_stats(n, m->sx[i], m->sy[i], m->sxx[i], m->sxy[i], m->syy[i]);
        if (fprintf(fh, "%s\t%.4f\t%" PRId64 "\t%.3g\t%.3f\t%.3g\t%.4f\n", m->names[i], e,
                    m->nhom[i], st.std_err, st.tval, st.pval,
                    call_rate(m->called[i], m->classified[i])) < 0)
            return -1;
    }
    return 0;
}

/* 1 when two names stand for one existing file. */
static int same_existing_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino && !S_ISCHR(sa.st_mode);
}

int run_merge(const settings_t *args)
{
    char **fnames = args->merge_fnames;
    const int n_files = args->n_merge_fnames;
    for (int k = 0; k < n_files; k++) {
        if (strcmp(args->estimate_fname, "-") != 0 &&
            same_existing_file(args->estimate_fname, fnames[k]))
            error("Error: the estimates file %s is the sums file %s\n", args->estimate_fname,
                  fnames[k]);
        for (int j = 0; j < k; j++)
            if (same_existing_file(fnames[j], fnames[k]))
                error("Error: cannot merge %s and %s: they are the same file, whose markers "
                      "would count twice\n",
                      fnames[j], fnames[k]);
    }
    merged_t m;
    memset(&m, 0, sizeof(m));
    m.ref_fname = fnames[0];
    for (int k = 0; k < n_files; k++) read_sums_file(&m, fnames[k], k);
    refuse_overlaps(&m, fnames);

    FILE *fh = open_table(args->estimate_fname);
    if (write_merged(fh, &m, args->stats) < 0)
        error("Error: cannot write to %s\n", args->estimate_fname);
    close_table(fh, args->estimate_fname);

    for (int i = 0; i < m.n_smpls; i++) free(m.names[i]);
    for (int k = 0; k < m.n_spans; k++) free(m.spans[k].contig);
    free(m.names);
    free(m.spans);
    free(m.settings);
    free(m.nhom);
    free(m.called);
    free(m.classified);
    free(m.sx);
    free(m.sy);
    free(m.sxx);
    free(m.sxy);
    free(m.syy);
    return 0;
}

} // namespace morvane
