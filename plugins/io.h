/*  io.h -- the reader and the outputs: the region checks, the reader's
    set-up and the input's header checks, read failures, the pass-through
    VCF/BCF output and the tables' streams.
*/

#ifndef MORVANE_IO_H
#define MORVANE_IO_H

#include <stdio.h>

#include <htslib/synced_bcf_reader.h>
#include <htslib/vcf.h>

#include "options.h"

namespace morvane {

/* One opened input: the reader (reader 0 the input, reader 1 the
   allele-frequency file), its headers, the dictionary ids the estimator
   reads and the number of samples after the subset. */
struct input_t {
    const settings_t *args;
    bcf_srs_t *srs;
    bcf_hdr_t *hdr;
    bcf_hdr_t *af_hdr;
    int gt_id, baf_id, allele_a_id, allele_b_id, af_id;
    int baf_declared;  // BAF is a FORMAT field of type Float in the header
    int n_smpls;
};

/* Configures a fresh reader srs from the settings and opens the input (and
   the allele-frequency file) in it, with the sample subset applied and the
   header's ids and sample count in *in. Both passes of --sources open
   theirs here, so they read the same records of the same samples; only
   with warn does it warn about a subset sample that the input lacks. Every
   failure ends the process through error(). */
void open_input(bcf_srs_t *srs, const settings_t *args, input_t *in, int warn);

/* Ends the run when the reader did not read its files whole (a damaged or
   cut compressed file, a parse error). */
void stop_on_read_failure(bcf_srs_t *srs, const settings_t *args);

/* Ends the run when a record of hdr has another number of sample columns
   than the header (a corrupt BCF); fname names the file. A BCF record that
   htslib left whole under a sample list keeping no sample is cut to no
   sample instead, as htslib reads a VCF line then. */
void check_sample_columns(bcf_hdr_t *hdr, bcf1_t *line, const char *fname);

/* A table's stream: standard output for "-", else the file, emptied; the
   process ends when it cannot be opened. close_table flushes standard
   output instead of closing it, and ends the process when anything failed
   to be written. */
FILE *open_table(const char *fname);
void close_table(FILE *fh, const char *fname);

/* The pass-through output: opened with its header written and its index
   started (*index_fname then names it; the caller hands it to
   close_output, which frees it), on the reader's pool when it may be.
   close_output saves the index and closes the file. Both end the process
   on failure. */
htsFile *open_output(const settings_t *args, bcf_srs_t *srs, bcf_hdr_t *hdr, char **index_fname);
void close_output(htsFile *out_fh, const settings_t *args, char *index_fname);

} // namespace morvane

#endif
