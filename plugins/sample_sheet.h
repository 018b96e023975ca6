/*  sample_sheet.h -- the sample sheet of --batches: which batch each
    sample of the input was handled in, and the fingerprint of that
    assignment that source sums record.

    The sheet is tab-separated, its first line naming the columns:
    sample_id and batch (required), plate and well (optional; a well is a
    row letter A to P and a column 1 to 24, A1 or A01); other columns are
    ignored. One row per sample; rows of samples the input (after its
    -s/-S subset) does not hold are ignored.
*/

#ifndef MORVANE_SAMPLE_SHEET_H
#define MORVANE_SAMPLE_SHEET_H

#include <stdint.h>

#include <htslib/vcf.h>

namespace morvane {

/* The batches of the input's samples: batch[i] for sample i, numbered
   from 0 in the order the input's samples first show them (so the same
   assignment gives the same numbers), size[b] the samples of batch b;
   print, the FNV-1a 64-bit hash of the lines "SAMPLE\tBATCH\n" of the
   input's samples in order, batches by their names. */
struct sample_batches_t {
    int n_smpls, n_batches;
    int32_t *batch;
    int64_t *size;
    uint64_t print;
};

/* Reads the sheet fname for hdr's n_smpls samples into *b (its arrays
   allocated; sample_batches_free releases them). A sheet without the two
   columns, a row with fewer fields than the first line, an empty
   sample_id or batch, a malformed well, a sample listed twice, or a
   sample of the input absent from the sheet ends the process through
   error() with one line naming the line or the sample (input_fname names
   the input). */
void read_sample_sheet(sample_batches_t *b, const char *fname, const bcf_hdr_t *hdr, int n_smpls,
                       const char *input_fname);

void sample_batches_free(sample_batches_t *b);

/* 1 when text is a well: a row letter A to P and a column 1 to 24, written
   with one digit or two (A1, A01, P24). */
int sheet_well_valid(const char *text);

} // namespace morvane

#endif
