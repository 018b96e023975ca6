/*  vcf_text.cpp -- text VCF parsed on the thread pool (vcf_text.h).
*/

#include "vcf_text.h"

#include "bcftools.h"

#include <stdlib.h>
#include <string.h>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/kseq.h>

namespace morvane {

/* ---------------------------------------------------------------------------
   Which lines a job may parse: a strict look at the text that lets through
   only what htslib parses without a message, whatever it would make of it.
   Anything else is left to the calling thread.
   ------------------------------------------------------------------------ */

enum { KIND_GT, KIND_INT, KIND_FLOAT, KIND_STR };

/* What became of a line of a batch. */
enum { LINE_PARSED, LINE_HERE, LINE_FAILED };

/* Bytes of text in the batches in flight, at most (size_ring), and lines
   a batch. */
static const size_t TEXT_IN_FLIGHT = (size_t)4 << 20;
enum { MAX_BATCH_LINES = 4096 };

/* At most this many FORMAT and INFO keys a line, and characters a key. */
enum { MAX_KEYS = 32, MAX_KEY_LEN = 128 };

static inline int is_digit(char c) { return (unsigned char)(c - '0') < 10; }

/* A plain word: letters, digits and a few marks, as in IDs and strings. */
static inline int is_word(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
           c == '.' || c == '-' || c == '+';
}

static inline int is_base(char c)
{
    switch (c) {
    case 'A': case 'C': case 'G': case 'T': case 'N':
    case 'a': case 'c': case 'g': case 't': case 'n': return 1;
    default: return 0;
    }
}

/* The id of a declared key of header line type hl, or -1. */
static int declared_id(const bcf_hdr_t *h, const char *p, size_t n, int hl)
{
    char key[MAX_KEY_LEN];
    // A NUL ends the line for htslib: a key with one is not the key it reads.
    if (n == 0 || n >= sizeof(key) || memchr(p, 0, n)) return -1;
    memcpy(key, p, n);
    key[n] = 0;
    const int id = bcf_hdr_id2int(h, BCF_DT_ID, key);
    return id >= 0 && bcf_hdr_idinfo_exists(h, hl, id) ? id : -1;
}

/* An integer of at most 9 digits (no value near the int32 limits, which
   htslib would set to missing with a warning), or '.'. Returns the end. */
static const char *scan_int(const char *p, const char *e)
{
    if (p < e && *p == '.') return p + 1;
    if (p < e && *p == '-') p++;
    const char *d = p;
    while (p < e && is_digit(*p) && p - d < 10) p++;
    return p > d && p - d <= 9 ? p : NULL;
}

/* A decimal number a float holds without overflow, or '.'. Returns the
   end; the scans stop at any byte no number takes (the line ends in a
   NUL), so they need no bound. */
static inline const char *float_end(const char *p)
{
    if (*p == '.' && !is_digit(p[1])) return p + 1;
    if (*p == '-') p++;
    const char *d = p;
    while (is_digit(*p)) p++;
    const long n_int = p - d;
    long n_frac = 0;
    if (n_int > 8) return NULL;
    if (*p == '.') {
        const char *f = ++p;
        while (is_digit(*p)) p++;
        n_frac = p - f;
        if (n_frac >= 40) return NULL;
    }
    if (n_int + n_frac == 0) return NULL;
    if ((*p | 0x20) == 'e') {
        p++;
        if (*p == '-' || *p == '+') p++;
        const char *x = p;
        int v = 0;
        while (is_digit(*p) && p - x < 3) v = v * 10 + (*p++ - '0');
        if (p == x || p - x > 2 || v > 30) return NULL;
    }
    return p;
}

static const char *scan_word(const char *p, const char *e)
{
    const char *s = p;
    while (p < e && (is_word(*p) || *p == ',')) p++;
    return p > s ? p : NULL;
}

/* A comma-separated list of values of one kind. */
static const char *scan_values(int kind, const char *p, const char *e)
{
    if (kind == KIND_STR) return scan_word(p, e);
    for (;;) {
        p = kind == KIND_INT ? scan_int(p, e) : float_end(p);
        if (!p) return NULL;
        if (p < e && *p == ',') {
            p++;
            continue;
        }
        return p;
    }
}

/* The kind of values a declared INFO or FORMAT field holds; -1 for one
   that is left to htslib's own judgement here. */
static int value_kind(const bcf_hdr_t *h, int hl, int id)
{
    switch (bcf_hdr_id2type(h, hl, id)) {
    case BCF_HT_INT: return KIND_INT;
    case BCF_HT_REAL: return KIND_FLOAT;
    case BCF_HT_STR: return KIND_STR;
    default: return -1;
    }
}

/* The end of the tab-separated column at p. */
static inline const char *column_end(const char *p, const char *e)
{
    const char *t = (const char *)memchr(p, '\t', (size_t)(e - p));
    return t ? t : e;
}

static int repeated(const int *ids, int n, int id)
{
    for (int i = 0; i < n; i++)
        if (ids[i] == id) return 1;
    return 0;
}

/* A genotype: alleles of at most 5 digits or '.', joined by '/' or '|'.
   For the sample columns, where the time goes: it stops at the NUL after
   the line instead of checking its end. */
static inline const char *gt_end(const char *p)
{
    for (int n = 0; n < 8; n++) {
        if (*p == '.') {
            p++;
        } else {
            const char *d = p;
            while (is_digit(*p)) p++;
            if (p == d || p - d > 5) return NULL;
        }
        if (*p != '/' && *p != '|') return p;
        p++;
    }
    return NULL;
}

/* 1 when htslib would parse the line with h without a message. */
static int plain_line(const bcf_hdr_t *h, const char *p, size_t len)
{
    const char *const e = p + len;
    // CHROM: a declared contig.
    const char *c = column_end(p, e);
    if (c == e || c == p || c - p >= MAX_KEY_LEN || memchr(p, 0, (size_t)(c - p))) return 0;
    {
        char key[MAX_KEY_LEN];
        memcpy(key, p, (size_t)(c - p));
        key[c - p] = 0;
        if (bcf_hdr_name2id(h, key) < 0) return 0;
    }
    // POS: 1 to 9 digits, not 0 first.
    p = c + 1;
    if (p >= e || *p < '1' || *p > '9') return 0;
    c = p;
    while (c < e && is_digit(*c)) c++;
    if (c - p > 9 || c == e || *c != '\t') return 0;
    // ID: one plain word or '.'.
    p = c + 1;
    c = column_end(p, e);
    if (c == e || c == p) return 0;
    for (const char *q = p; q < c; q++)
        if (!is_word(*q) && *q != ':') return 0;
    // REF: bases; ALT: '.' or bases, comma-separated.
    p = c + 1;
    c = column_end(p, e);
    if (c == e || c == p) return 0;
    for (const char *q = p; q < c; q++)
        if (!is_base(*q)) return 0;
    p = c + 1;
    c = column_end(p, e);
    if (c == e || c == p) return 0;
    if (!(c - p == 1 && *p == '.')) {
        int n_alt = 0;
        for (const char *q = p; q < c; q++) {
            const char *s = q;
            while (q < c && is_base(*q)) q++;
            if (q == s || ++n_alt > 16) return 0;
            if (q < c && *q != ',') return 0;
            if (q + 1 == c && *q == ',') return 0;
        }
    }
    // QUAL: a number or '.'.
    p = c + 1;
    c = column_end(p, e);
    if (c == e || float_end(p) != c) return 0;
    // FILTER: '.' or declared filters.
    p = c + 1;
    c = column_end(p, e);
    if (c == e || c == p) return 0;
    if (!(c - p == 1 && *p == '.')) {
        for (const char *q = p; q <= c; q++) {
            const char *s = q;
            while (q < c && *q != ';') q++;
            if (declared_id(h, s, (size_t)(q - s), BCF_HL_FLT) < 0) return 0;
        }
    }
    // INFO: '.' or declared keys, each once, their values of the declared
    // type; not END, which also sets the record's length.
    p = c + 1;
    c = column_end(p, e);
    if (c == p) return 0;
    if (!(c - p == 1 && *p == '.')) {
        int ids[MAX_KEYS], n_ids = 0;
        for (const char *q = p; q <= c; q++) {
            const char *s = q;
            while (q < c && *q != ';' && *q != '=') q++;
            if (q - s == 3 && memcmp(s, "END", 3) == 0) return 0;
            const int id = declared_id(h, s, (size_t)(q - s), BCF_HL_INFO);
            if (id < 0 || n_ids == MAX_KEYS || repeated(ids, n_ids, id)) return 0;
            ids[n_ids++] = id;
            const int type = bcf_hdr_id2type(h, BCF_HL_INFO, id);
            if (type == BCF_HT_FLAG) {
                if (q < c && *q != ';') return 0;
                continue;
            }
            if (q == c || *q != '=') return 0;
            const int kind = value_kind(h, BCF_HL_INFO, id);
            if (kind < 0) return 0;
            q = scan_values(kind, q + 1, c);
            if (!q || (q < c && *q != ';')) return 0;
        }
    }
    // A line without FORMAT goes with a header without samples only.
    const int n_cols = h->keep_samples ? h->nsamples_ori : bcf_hdr_nsamples(h);
    if (c == e) return n_cols == 0;
    if (n_cols == 0) return 0;
    // FORMAT: declared keys, each once; GT as a string.
    p = c + 1;
    c = column_end(p, e);
    if (c == e || c == p) return 0;
    int kinds[MAX_KEYS], ids[MAX_KEYS], n_fmt = 0;
    for (const char *q = p; q <= c; q++) {
        const char *s = q;
        while (q < c && *q != ':') q++;
        const int id = declared_id(h, s, (size_t)(q - s), BCF_HL_FMT);
        if (id < 0 || n_fmt == MAX_KEYS || repeated(ids, n_fmt, id)) return 0;
        int kind = value_kind(h, BCF_HL_FMT, id);
        if (q - s == 2 && s[0] == 'G' && s[1] == 'T') {
            if (kind != KIND_STR) return 0;
            kind = KIND_GT;
        }
        if (kind < 0) return 0;
        ids[n_fmt] = id;
        kinds[n_fmt++] = kind;
    }
    // The samples: the header's number of columns, every field present.
    // The line ends in a NUL, which no value takes, so the scans need no
    // bounds; a NUL inside the line stops them short of its end.
    p = c + 1;
    for (int s = 0; s < n_cols; s++) {
        for (int f = 0; f < n_fmt; f++) {
            switch (kinds[f]) {
            case KIND_GT: p = gt_end(p); break;
            case KIND_FLOAT:
                for (;;) {
                    p = float_end(p);
                    if (!p || *p != ',') break;
                    p++;
                }
                break;
            case KIND_INT:
                p = scan_values(KIND_INT, p, e);
                break;
            default: p = scan_word(p, e); break;
            }
            if (!p) return 0;
            const char want = f + 1 < n_fmt ? ':' : '\t';
            if (*p == want && p < e) {
                p++;
                continue;
            }
            // The last field of the last sample ends the line.
            return p == e && f + 1 == n_fmt && s + 1 == n_cols;
        }
    }
    return 0;
}

/* ---------------------------------------------------------------------------
   The jobs' headers
   ------------------------------------------------------------------------ */

/* 1 when the copy gives every key and contig (and, up to n_dicts 3, every
   sample) the id it has in h, with the same declarations. */
static int same_ids(const bcf_hdr_t *h, const bcf_hdr_t *copy, int n_dicts)
{
    for (int t = 0; t < n_dicts; t++) {
        if (h->n[t] != copy->n[t]) return 0;
        for (int i = 0; i < h->n[t]; i++) {
            const bcf_idpair_t *a = &h->id[t][i], *b = &copy->id[t][i];
            if (!a->key != !b->key) return 0;
            if (a->key && strcmp(a->key, b->key) != 0) return 0;
            if (!a->val != !b->val) return 0;
            if (!a->val) continue;
            for (int k = 0; k < 3; k++) {
                if (a->val->info[k] != b->val->info[k]) return 0;
                if (!a->val->hrec[k] != !b->val->hrec[k]) return 0;
            }
        }
    }
    return 1;
}

/* 1 when c may stand in a contig name (htslib's own set) or a key. */
static int ctg_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit((char)c) ||
           (c && strchr("!#$%&*+./:;=?@^_|~-", c));
}

static int tag_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '.';
}

/* 1 when a value of a structured header line reads back as it is: plain
   text, or a quoted text whose one unescaped quote is its last. */
static int plain_hrec_value(const char *v)
{
    if (!*v || *v == '[' || *v == ' ') return 0;
    if (*v != '"') {
        for (const char *p = v; *p; p++)
            if (*p == ',' || *p == '<' || *p == '>' || *p == '"') return 0;
        return v[strlen(v) - 1] != ' ';
    }
    int escaped = 0;
    for (const char *p = v + 1; *p; p++) {
        if (*p == '"' && !escaped) return p[1] == 0;
        escaped = *p == '\\' && !escaped;
    }
    return 0;
}

/* 1 when a copy of the header takes this line in without a word. A copy
   reads the header's text again, and htslib warns again of what it warned
   of at the first reading (an invalid name, a key without Type or Number,
   a Flag that is not Number=0), and of a PL or GL not Number=G that a
   record declared. Strict: a line it does not know stops the copies, which
   costs speed only. */
static int hrec_copies_silently(const bcf_hrec_t *hrec)
{
    if (hrec->value) {
        // ##key=value: the four keys below make a line htslib checks for an ID.
        const char *k = hrec->key;
        return hrec->type == BCF_HL_GEN && strcmp(k, "contig") != 0 && strcmp(k, "INFO") != 0 &&
               strcmp(k, "FILTER") != 0 && strcmp(k, "FORMAT") != 0;
    }
    const char *id = NULL, *type = NULL, *number = NULL;
    for (int i = 0; i < hrec->nkeys; i++) {
        if (!hrec->vals[i] || !plain_hrec_value(hrec->vals[i])) return 0;
        if (strcasecmp(hrec->keys[i], "ID") == 0) id = hrec->vals[i];
        if (strcmp(hrec->keys[i], "Type") == 0) type = hrec->vals[i];
        if (strcmp(hrec->keys[i], "Number") == 0) number = hrec->vals[i];
    }
    switch (hrec->type) {
    case BCF_HL_STR:
    case BCF_HL_FLT: return 1;
    case BCF_HL_CTG:
        if (!id || *id == '*' || *id == '=') return 0;
        for (const char *p = id; *p; p++)
            if (!ctg_char((unsigned char)*p)) return 0;
        return 1;
    case BCF_HL_INFO:
    case BCF_HL_FMT:
        if (!id || !type || !number) return 0;
        // htslib lets INFO/1000G through its check of names.
        if (hrec->type == BCF_HL_FMT || strcmp(id, "1000G") != 0) {
            if (*id == '.' || is_digit(*id)) return 0;
            for (const char *p = id; *p; p++)
                if (!tag_char(*p)) return 0;
        }
        if (strcmp(type, "Flag") == 0) return hrec->type == BCF_HL_INFO && strcmp(number, "0") == 0;
        if (strcmp(type, "Integer") != 0 && strcmp(type, "Float") != 0 &&
            strcmp(type, "String") != 0 && strcmp(type, "Character") != 0)
            return 0;
        return hrec->type == BCF_HL_INFO || strcmp(number, "G") == 0 ||
               (strcmp(id, "PL") != 0 && strcmp(id, "GL") != 0);
    default: return 0;
    }
}

/* 1 when a copy of h reads its text again without a word: the format line
   first, every line one that copies silently, every sample named. */
static int header_copies_silently(const bcf_hdr_t *h)
{
    if (h->nhrec < 1 || !h->hrec[0]->value || strcasecmp(h->hrec[0]->key, "fileformat") != 0)
        return 0;
    for (int i = 0; i < h->nhrec; i++)
        if (!hrec_copies_silently(h->hrec[i])) return 0;
    for (int i = 0; i < bcf_hdr_nsamples(h); i++) {
        const char *name = h->samples[i];
        while (*name && strchr(" \t\n\v\f\r", *name)) name++;
        if (!*name) return 0;
    }
    return 1;
}

/* A copy of h parses as h does only with the sample subset's state (which
   columns are kept), which bcf_hdr_dup leaves out: copy takes it from h.
   NULL (copy destroyed) when memory runs out. */
static bcf_hdr_t *with_sample_subset(const bcf_hdr_t *h, bcf_hdr_t *copy)
{
    if (h->keep_samples) {
        const size_t size = (size_t)h->nsamples_ori / 8 + 1;
        copy->keep_samples = (uint8_t *)malloc(size);
        if (!copy->keep_samples) {
            bcf_hdr_destroy(copy);
            return NULL;
        }
        memcpy(copy->keep_samples, h->keep_samples, size);
    }
    copy->nsamples_ori = h->nsamples_ori;
    return copy;
}

/* A whole copy of h that parses as h does (the jobs' template). NULL when
   the copy cannot be had or differs. */
static bcf_hdr_t *header_copy(const bcf_hdr_t *h)
{
    bcf_hdr_t *copy = bcf_hdr_dup(h);
    if (!copy) return NULL;
    copy = with_sample_subset(h, copy);
    if (copy && !same_ids(h, copy, 3)) {
        bcf_hdr_destroy(copy);
        return NULL;
    }
    return copy;
}

/* A job's header: a copy of h without the sample names, which vcf_parse
   never reads (it counts the columns against the number of samples, and
   takes the subset's mask), so that a copy costs a few KiB whatever the
   number of samples (a whole copy holds about 150 bytes a sample, and
   every batch in flight had one). The copy reads h's text with the
   column line cut after INFO, then takes h's number of samples: it must
   never be formatted, synced or written (a job's lines add nothing to
   their header). NULL when the copy cannot be had or differs. */
static bcf_hdr_t *job_header(const bcf_hdr_t *h)
{
    static const char columns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    kstring_t text = {0, 0, NULL};
    bcf_hdr_t *copy = NULL;
    if (bcf_hdr_format(h, 1, &text) == 0 && text.l > 0) {
        // The column line is the last; no sample name holds a newline.
        char *last = text.s + text.l - 1;
        while (last > text.s && last[-1] != '\n') last--;
        if (strncmp(last, columns, sizeof(columns) - 1) == 0) {
            text.l = (size_t)(last - text.s) + sizeof(columns) - 1;
            if (kputc('\n', &text) >= 0 && (copy = bcf_hdr_init("r")) &&
                bcf_hdr_parse(copy, text.s) < 0) {
                bcf_hdr_destroy(copy);
                copy = NULL;
            }
        }
    }
    free(text.s);
    if (!copy) return NULL;
    copy->n[BCF_DT_SAMPLE] = h->n[BCF_DT_SAMPLE];
    copy = with_sample_subset(h, copy);
    if (copy && !same_ids(h, copy, 2)) {
        bcf_hdr_destroy(copy);
        return NULL;
    }
    return copy;
}

/* ---------------------------------------------------------------------------
   Batches
   ------------------------------------------------------------------------ */

/* One job: the batch's lines that a job may parse, each into its record. */
static void *parse_batch(void *arg)
{
    text_batch_t *b = (text_batch_t *)arg;
    for (int i = 0; i < b->n; i++) {
        char *s = b->text + b->start[i];
        const size_t len = (i + 1 < b->n ? b->start[i + 1] : b->len) - b->start[i] - 1;
        b->here[i] = LINE_HERE;
        if (!b->hdr || !plain_line(b->hdr, s, len)) continue;
        if (!b->recs[i] && !(b->recs[i] = bcf_init())) continue;
        kstring_t ks = {len, len + 1, s};
        // The look at the line lets through only what parses: a failure
        // here is htslib's own (memory), and vcf_parse has cut the text up
        // in place; the line then counts as one that did not parse.
        b->here[i] = LINE_PARSED;
        if (vcf_parse(&ks, b->hdr, b->recs[i]) < 0 || b->recs[i]->errcode) {
            b->here[i] = LINE_FAILED;
            continue;
        }
        bcf_unpack(b->recs[i], BCF_UN_STR);
    }
    return b;
}

static int batch_init(text_batch_t *b, int max_lines, size_t bytes)
{
    memset(b, 0, sizeof(*b));
    b->max_lines = max_lines;
    b->cap = bytes;
    b->text = (char *)malloc(b->cap);
    b->start = (size_t *)malloc(sizeof(size_t) * (size_t)max_lines);
    b->here = (uint8_t *)malloc((size_t)max_lines);
    b->recs = (bcf1_t **)calloc((size_t)max_lines, sizeof(bcf1_t *));
    return b->text && b->start && b->here && b->recs ? 0 : -1;
}

static void batch_free(text_batch_t *b)
{
    if (b->recs)
        for (int i = 0; i < b->max_lines; i++)
            if (b->recs[i]) bcf_destroy(b->recs[i]);
    free(b->recs);
    free(b->here);
    free(b->start);
    free(b->text);
    if (b->hdr) bcf_hdr_destroy(b->hdr);
}

/* Notes the header's size, so that a line parsed here that grows it is seen. */
static void note_header(vcf_text_t *vt)
{
    const bcf_hdr_t *h = vt->reader->header;
    vt->hdr_n_id = h->n[BCF_DT_ID];
    vt->hdr_n_ctg = h->n[BCF_DT_CTG];
    vt->hdr_nhrec = h->nhrec;
}

/* A header that grew with lines that copy silently is copied again as the
   template, here on the reading thread when a batch needs it (not at each
   line that grows it: one copy a batch at most). Once the header took a
   line a copy would warn about, the template stays as it is: a copy made
   then would say again what the reading said once. */
static void renew_template(vcf_text_t *vt)
{
    if (!vt->tmpl_stale || vt->copies_frozen) return;
    vt->tmpl_stale = 0;
    bcf_hdr_t *copy = header_copy(vt->reader->header);
    if (!copy) {
        vt->copies_frozen = 1;
        return;
    }
    bcf_hdr_destroy(vt->tmpl);
    vt->tmpl = copy;
    vt->tmpl_gen++;
}

/* Reads the next batch's lines on this thread and hands them to a job. A
   short read ends the reading ahead: what follows is read as htslib
   reads it. */
static void read_batch(vcf_text_t *vt)
{
    text_batch_t *b = &vt->batches[vt->next_fill];
    vt->next_fill = (vt->next_fill + 1) % vt->ring;
    b->n = 0;
    b->len = 0;
    b->end = BATCH_GOES_ON;
    BGZF *fp = hts_get_bgzfp(vt->reader->file);
    while (b->n < b->max_lines && b->len < vt->batch_bytes) {
        const int errcode = fp ? fp->errcode : 0;
        const int ret = hts_getline(vt->reader->file, KS_SEP_LINE, &vt->line);
        if (ret < 0) {
            b->end = BATCH_SHORT_READ;
            vt->reading_done = 1;
            break;
        }
        const size_t need = b->len + vt->line.l + 1;
        if (need > b->cap) {
            size_t cap = b->cap * 2 > need ? b->cap * 2 : need;
            char *text = (char *)realloc(b->text, cap);
            if (!text) error("Error: cannot allocate memory for a record of %s\n", vt->reader->fname);
            b->text = text;
            b->cap = cap;
        }
        b->start[b->n++] = b->len;
        memcpy(b->text + b->len, vt->line.s, vt->line.l);
        b->len += vt->line.l;
        b->text[b->len++] = 0;
        // A read that met a damaged block (htslib said so, and may hand on
        // what it read before): what follows is read as htslib reads it,
        // after this line, so that its next words come in their place.
        if (fp && fp->errcode != errcode) {
            b->end = BATCH_HAND_BACK;
            vt->reading_done = 1;
            break;
        }
    }
    renew_template(vt);
    // A template newer than this batch's copy is copied again, so that
    // lines with its new keys are parsed by the jobs too.
    if (b->hdr_gen != vt->tmpl_gen || (!b->hdr && !vt->copies_differ)) {
        if (b->hdr) bcf_hdr_destroy(b->hdr);
        b->hdr = vt->copies_differ ? NULL : job_header(vt->tmpl);
        if (!b->hdr) vt->copies_differ = 1;
        b->hdr_gen = vt->tmpl_gen;
    }
    if (hts_tpool_dispatch(vt->pool, vt->queue, parse_batch, b) < 0)
        error("Error: cannot read %s on the thread pool\n", vt->reader->fname);
    vt->in_flight++;
}

/* The next line of the batches: 0, or the way the batches ended
   (BATCH_SHORT_READ, BATCH_HAND_BACK). */
static int take_line(vcf_text_t *vt)
{
    for (;;) {
        if (vt->cur && vt->cur_line < vt->cur->n) return 0;
        if (vt->cur && vt->cur->end != BATCH_GOES_ON) {
            const int end = vt->cur->end;
            vt->cur = NULL;
            return end;
        }
        vt->cur = NULL;
        while (!vt->reading_done && vt->in_flight < vt->ring) read_batch(vt);
        hts_tpool_result *r = hts_tpool_next_result_wait(vt->queue);
        if (!r) error("Error: cannot read %s on the thread pool\n", vt->reader->fname);
        vt->cur = (text_batch_t *)hts_tpool_result_data(r);
        hts_tpool_delete_result(r, 0);
        vt->in_flight--;
        vt->cur_line = 0;
    }
}

/* ---------------------------------------------------------------------------
   The reader's buffer, filled as htslib fills it
   ------------------------------------------------------------------------ */

/* The line in srs->tmps parsed here with the reader's header, as htslib's
   reader parses it; a header that grew is noted for the jobs' template. */
static int parse_here(vcf_text_t *vt, bcf1_t *rec)
{
    const int ret = vcf_parse1(&vt->srs->tmps, vt->reader->header, rec);
    const bcf_hdr_t *h = vt->reader->header;
    if (h->n[BCF_DT_ID] != vt->hdr_n_id || h->n[BCF_DT_CTG] != vt->hdr_n_ctg ||
        h->nhrec != vt->hdr_nhrec) {
        // Copies of a header with a line they would warn about are not
        // made: the jobs keep the template they have, and lines with the
        // new keys are parsed here.
        for (int i = vt->hdr_nhrec; i < h->nhrec && i >= 0; i++)
            if (!hrec_copies_silently(h->hrec[i])) vt->copies_frozen = 1;
        if (h->nhrec < vt->hdr_nhrec) vt->copies_frozen = 1;
        vt->tmpl_stale = 1;
        note_header(vt);
    }
    return ret;
}

/* Room for one more record, as the reader makes it. */
static void grow_buffer(vcf_text_t *vt)
{
    bcf_sr_t *r = vt->reader;
    if (r->nbuffer + 1 < r->mbuffer) return;
    bcf1_t **buffer = (bcf1_t **)realloc(r->buffer, sizeof(bcf1_t *) * (size_t)(r->mbuffer + 8));
    if (!buffer) error("Error: cannot allocate memory for a record of %s\n", r->fname);
    r->buffer = buffer;
    for (int i = 0; i < 8; i++) {
        bcf1_t *rec = bcf_init();
        if (!rec) error("Error: cannot allocate memory for a record of %s\n", r->fname);
        rec->max_unpack = vt->srs->max_unpack;
        rec->pos = -1;
        r->buffer[r->mbuffer++] = rec;
    }
}

/* The batches in flight, sized by the first line: 3 for each thread of the
   pool and 2 more (a batch for each thread to parse, with more waiting),
   but no more than TEXT_IN_FLIGHT bytes of text in all, and at least 2. A
   batch's records and its header's scratch take about as much again as
   its text, all of it in proportion to the samples: bounded so, a wide
   file holds a few MiB more than BCF does, not a batch's worth per sample
   and thread. Only the first vt->ring batches are used. */
static void size_ring(vcf_text_t *vt, size_t line_len)
{
    const size_t line = line_len + 1;
    // A batch takes lines until it holds batch_bytes.
    size_t lines = (vt->batch_bytes + line - 1) / line;
    if (lines > MAX_BATCH_LINES) lines = MAX_BATCH_LINES;
    const size_t fit = TEXT_IN_FLIGHT / (lines * line);
    vt->ring = fit < 2 ? 2 : fit < (size_t)vt->n_batches ? (int)fit : vt->n_batches;
    for (int i = 0; i < vt->ring; i++)
        if (batch_init(&vt->batches[i], MAX_BATCH_LINES, vt->batch_bytes + 4096) < 0)
            error("Failed to create threads\n");
}

/* The reader's buffer filled with the records of one position and the
   first of the next, as htslib's streaming reader fills it. */
static void fill_buffer(vcf_text_t *vt)
{
    bcf_srs_t *srs = vt->srs;
    bcf_sr_t *r = vt->reader;
    if (r->nbuffer && r->buffer[r->nbuffer]->pos != r->buffer[1]->pos) return;
    for (;;) {
        grow_buffer(vt);
        bcf1_t **dst = &r->buffer[r->nbuffer + 1];
        if (!vt->started || vt->after_end) {
            // The first line is read before any reading ahead, so that a
            // file whose first line does not parse is read no further.
            vt->started = 1;
            if (hts_getline(r->file, KS_SEP_LINE, &srs->tmps) < 0) {
                vt->after_end = 1;
                break;
            }
            if (!vt->ring) size_ring(vt, srs->tmps.l);
            if (parse_here(vt, *dst) < 0) {
                srs->errnum = vcf_parse_error;
                break;
            }
        } else {
            const int end = take_line(vt);
            if (end != 0) {
                // The reads go on as htslib's; at a short read, its reader
                // stops filling here.
                vt->after_end = 1;
                if (end == BATCH_SHORT_READ) break;
                continue;
            }
            text_batch_t *b = vt->cur;
            const int i = vt->cur_line++;
            if (b->here[i] == LINE_FAILED) {
                srs->errnum = vcf_parse_error;
                break;
            }
            if (b->here[i] == LINE_PARSED) {
                bcf1_t *rec = b->recs[i];
                b->recs[i] = *dst;
                *dst = rec;
            } else {
                const size_t len = (i + 1 < b->n ? b->start[i + 1] : b->len) - b->start[i] - 1;
                srs->tmps.l = 0;
                if (kputsn(b->text + b->start[i], len, &srs->tmps) < 0)
                    error("Error: cannot allocate memory for a record of %s\n", r->fname);
                if (parse_here(vt, *dst) < 0) {
                    srs->errnum = vcf_parse_error;
                    break;
                }
            }
        }
        bcf_unpack(*dst, BCF_UN_STR);
        r->nbuffer++;
        if (r->buffer[r->nbuffer]->rid != r->buffer[1]->rid) break;
        if (r->buffer[r->nbuffer]->pos != r->buffer[1]->pos) break;
    }
}

/* The reader's own step past its first record. */
static void shift_buffer(bcf_sr_t *r)
{
    if (!r->nbuffer) return;
    bcf1_t *tmp = r->buffer[1];
    for (int i = 2; i <= r->nbuffer; i++) r->buffer[i - 1] = r->buffer[i];
    if (r->nbuffer > 1) r->buffer[r->nbuffer] = tmp;
    r->nbuffer--;
}

/* 1 when the targets keep the record at the front of the buffer. */
static int on_target(vcf_text_t *vt, bcf1_t *rec)
{
    const char *chr = bcf_seqname(vt->reader->header, rec);
    const hts_pos_t beg = rec->pos;
    const hts_pos_t end = vt->targets_overlap == 0 ? rec->pos : rec->pos + rec->rlen - 1;
    const int overlap = bcf_sr_regions_overlap(vt->targets, chr, beg, end) == 0;
    return vt->targets_exclude ? !overlap : overlap;
}

int vcf_text_next(vcf_text_t *vt)
{
    bcf_sr_t *r = vt->reader;
    for (;;) {
        fill_buffer(vt);
        if (!r->nbuffer) return 0;
        if (vt->targets && !on_target(vt, r->buffer[1])) {
            shift_buffer(r);
            continue;
        }
        break;
    }
    // The reader, not streaming and without targets, only moves the front
    // record into place (its buffer stays full, so it reads nothing).
    return bcf_sr_next_line(vt->srs);
}

int vcf_text_init(vcf_text_t *vt, bcf_srs_t *srs, int n_threads, int targets_overlap)
{
    memset(vt, 0, sizeof(*vt));
    if (!srs->p || n_threads < 1 || srs->nreaders != 1 || !srs->streaming ||
        srs->regions || srs->targets_als || srs->readers[0].nfilter_ids ||
        (srs->targets && targets_overlap > 1))
        return -1;
    bcf_sr_t *r = &srs->readers[0];
    const htsFormat *fmt = hts_get_format(r->file);
    if (fmt->format != vcf ||
        (fmt->compression != no_compression && fmt->compression != gzip &&
         fmt->compression != bgzf))
        return -1;
    if (bcf_hdr_nsamples(r->header) == 0 || r->nbuffer != 0) return -1;
    // A header whose copy would warn again, or lose ids, keeps htslib's
    // reading whole; the copy is the jobs' first template.
    if (!header_copies_silently(r->header)) return -1;
    bcf_hdr_t *tmpl = header_copy(r->header);
    if (!tmpl) return -1;

    vt->srs = srs;
    vt->reader = r;
    vt->tmpl = tmpl;
    vt->pool = srs->p->pool;
    const int n_pool = hts_tpool_size(vt->pool);
    vt->n_batches = 3 * n_pool + 2;
    // Batches of about 256 KiB of text: a job's worth of parsing that keeps
    // the hand-over small beside it.
    vt->batch_bytes = 256 * 1024;
    vt->batches = (text_batch_t *)calloc((size_t)vt->n_batches, sizeof(text_batch_t));
    vt->queue = hts_tpool_process_init(vt->pool, vt->n_batches, 0);
    if (!vt->batches || !vt->queue) error("Failed to create threads\n");
    note_header(vt);
    vt->targets = srs->targets;
    vt->targets_overlap = targets_overlap;
    vt->targets_exclude = srs->targets_exclude;
    srs->targets = NULL;
    srs->streaming = 0;
    return 0;
}

void vcf_text_free(vcf_text_t *vt)
{
    if (!vt->srs) return;
    while (vt->in_flight > 0) {
        hts_tpool_result *r = hts_tpool_next_result_wait(vt->queue);
        if (!r) break;
        hts_tpool_delete_result(r, 0);
        vt->in_flight--;
    }
    if (vt->queue) hts_tpool_process_destroy(vt->queue);
    for (int i = 0; i < vt->n_batches; i++) batch_free(&vt->batches[i]);
    free(vt->batches);
    bcf_hdr_destroy(vt->tmpl);
    free(vt->line.s);
    vt->srs->targets = vt->targets;
    vt->srs->streaming = 1;
    memset(vt, 0, sizeof(*vt));
}

} // namespace morvane
