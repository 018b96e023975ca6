/*  sample_sheet.cpp -- the sample sheet read and checked, the input's
    samples given their batches (sample_sheet.h).
*/

#include "sample_sheet.h"

#include "arrays.h"
#include "fnv1a.h"

#include "bcftools.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <htslib/khash_str2int.h>

namespace morvane {

int sheet_well_valid(const char *text)
{
    if (text[0] < 'A' || text[0] > 'P') return 0;
    const char *d = text + 1;
    const size_t n = strlen(d);
    if (n < 1 || n > 2 || d[0] < '0' || d[0] > '9' || (n == 2 && (d[1] < '0' || d[1] > '9')))
        return 0;
    const int column = n == 1 ? d[0] - '0' : 10 * (d[0] - '0') + (d[1] - '0');
    return column >= 1 && column <= 24;
}

void sample_batches_free(sample_batches_t *b)
{
    free(b->batch);
    free(b->size);
    memset(b, 0, sizeof(*b));
}

/* Where the columns the plugin reads stand, from the first line. */
struct sheet_columns_t {
    int n_fields;
    int sample, batch, well;  // -1: no such column
};

/* Cuts line into its tab-separated fields (at most max of them kept in
   f); returns how many fields it has. */
static int split_fields(char *line, char **f, int max)
{
    int n = 0;
    for (char *s = line;;) {
        if (n < max) f[n] = s;
        n++;
        char *tab = strchr(s, '\t');
        if (!tab) break;
        *tab = 0;
        s = tab + 1;
    }
    return n;
}

static sheet_columns_t header_columns(const char *fname, char *line)
{
    sheet_columns_t c = {0, -1, -1, -1};
    char *f[1024];
    c.n_fields = split_fields(line, f, 1024);
    for (int k = 0; k < c.n_fields && k < 1024; k++) {
        int *at = strcmp(f[k], "sample_id") == 0 ? &c.sample
                  : strcmp(f[k], "batch") == 0   ? &c.batch
                  : strcmp(f[k], "well") == 0    ? &c.well
                                                 : NULL;
        if (!at) continue;
        if (*at >= 0)
            error("Error: %s is not a sample sheet: its first line names the column %s twice\n",
                  fname, f[k]);
        *at = k;
    }
    if (c.sample < 0 || c.batch < 0)
        error("Error: %s is not a sample sheet: its first line names no %s column\n", fname,
              c.sample < 0 ? "sample_id" : "batch");
    return c;
}

/* The input's samples by name, for the rows to find theirs. */
static void *input_samples(const bcf_hdr_t *hdr, int n_smpls)
{
    void *h = khash_str2int_init();
    if (!h) error("Error: cannot allocate memory for %d samples\n", n_smpls);
    for (int i = 0; i < n_smpls; i++)
        if (khash_str2int_set(h, hdr->samples[i], i) < 0)
            error("Error: cannot allocate memory for %d samples\n", n_smpls);
    return h;
}

/* Numbers the batches of the input's samples (names[i], sample i's batch)
   in the order the samples first show them, and takes the fingerprint. */
static void number_batches(sample_batches_t *b, const bcf_hdr_t *hdr, char **names)
{
    void *seen = khash_str2int_init();
    if (!seen) error("Error: cannot allocate memory for %d samples\n", b->n_smpls);
    uint64_t h = FNV_OFFSET;
    for (int i = 0; i < b->n_smpls; i++) {
        int k;
        if (khash_str2int_get(seen, names[i], &k) < 0) {
            k = b->n_batches++;
            if (khash_str2int_set(seen, names[i], k) < 0)
                error("Error: cannot allocate memory for %d samples\n", b->n_smpls);
        }
        b->batch[i] = k;
        b->size[k]++;
        h = fnv1a(h, hdr->samples[i], strlen(hdr->samples[i]));
        h = fnv1a(h, "\t", 1);
        h = fnv1a(h, names[i], strlen(names[i]));
        h = fnv1a(h, "\n", 1);
    }
    b->print = h;
    khash_str2int_destroy(seen);
}

void read_sample_sheet(sample_batches_t *b, const char *fname, const bcf_hdr_t *hdr, int n_smpls,
                       const char *input_fname)
{
    FILE *fp = fopen(fname, "r");
    if (!fp) error("Error: cannot open %s: %s\n", fname, strerror(errno));
    memset(b, 0, sizeof(*b));
    b->n_smpls = n_smpls;
    b->batch = alloc_per_sample<int32_t>(n_smpls);
    b->size = alloc_per_sample<int64_t>(n_smpls);
    c_array<char *> names(alloc_per_sample<char *>(n_smpls));
    void *inputs = input_samples(hdr, n_smpls);
    // The lines of the input's samples, for the refusal of one listed twice;
    // the rows of other samples are only counted for their fields (the
    // report reads the same sheet by the same rules).
    c_array<long long> listed(alloc_per_sample<long long>(n_smpls));
    sheet_columns_t c = {0, -1, -1, -1};
    char *line = NULL, *f[1024];
    size_t size = 0;
    ssize_t len;
    long long line_no = 0;
    while ((len = getline(&line, &size, fp)) > 0) {
        line_no++;
        if (line[len - 1] == '\n') line[--len] = 0;
        if (len > 0 && line[len - 1] == '\r') line[--len] = 0;
        if (line_no == 1) {
            c = header_columns(fname, line);
            continue;
        }
        const int n = split_fields(line, f, 1024);
        if (n < c.n_fields)
            error("Error: %s: line %lld has fewer fields (%d) than its first line names (%d)\n",
                  fname, line_no, n, c.n_fields);
        const char *sample = f[c.sample], *batch = f[c.batch];
        int i;
        if (khash_str2int_get(inputs, sample, &i) < 0) continue;
        if (listed[i])
            error("Error: %s: sample %s is listed twice, on lines %lld and %lld\n", fname, sample,
                  listed[i], line_no);
        listed[i] = line_no;
        if (!*batch) error("Error: %s: line %lld gives sample %s no batch\n", fname, line_no, sample);
        if (c.well >= 0 && !*f[c.well])
            error("Error: %s: line %lld gives sample %s no well\n", fname, line_no, sample);
        if (c.well >= 0 && !sheet_well_valid(f[c.well]))
            error("Error: %s: line %lld gives sample %s the malformed well %s (a row letter A to "
                  "P and a column 1 to 24, as A1 or A01)\n",
                  fname, line_no, sample, f[c.well]);
        names[i] = strdup(batch);
        if (!names[i]) error("Error: cannot allocate memory for %s\n", fname);
    }
    if (ferror(fp)) error("Error: cannot read %s: %s\n", fname, strerror(errno));
    free(line);
    fclose(fp);
    if (line_no == 0) error("Error: %s is not a sample sheet: it is empty\n", fname);
    for (int i = 0; i < n_smpls; i++)
        if (!names[i])
            error("Error: the sample %s of the input %s is not in the sample sheet %s\n",
                  hdr->samples[i], input_fname, fname);
    number_batches(b, hdr, names.get());
    for (int i = 0; i < n_smpls; i++) free(names[i]);
    khash_str2int_destroy(inputs);
}

} // namespace morvane
