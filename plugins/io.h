/*  io.h -- the reader and the outputs: the region checks, the reader's
    set-up and the input's header checks, read failures, the pass-through
    VCF/BCF output, the tables' streams, and the one set of a run's staged
    outputs that every mode opens and commits in the same order.
*/

#ifndef MORVANE_IO_H
#define MORVANE_IO_H

#include <stdio.h>

#include <htslib/synced_bcf_reader.h>
#include <htslib/vcf.h>

#include "options.h"
#include "staged_output.h"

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

/* A table's stream: standard output for "-", else the file, staged
   (staged_output.h) into *file; with hold, a file that is written in place
   (its folder takes no new file) is written only by commit_table, from
   memory. The process ends when it cannot be opened, or when another run
   writes it. close_table flushes standard output instead of closing it,
   and ends the process when anything failed to be written; commit_table
   then moves the staged file into place (or writes the held one), and
   ends the process when it cannot. */
FILE *open_table(const char *fname, staged_output_t *file, int hold);
void close_table(FILE *fh, const char *fname);
void commit_table(staged_output_t *file);

/* The pass-through output, its index and the files they go to. */
struct vcf_output_t {
    htsFile *fh;
    char *data_fname;   // the name before "##idx##"
    char *index_fname;  // the index's own name, for messages; NULL without one
    char *index_path;   // where init_index2 writes the index (the temporary)
    staged_output_t data, index;
};

/* open_output opens the pass-through output into *out, staged, with its
   header written and its index started, on the reader's pool when it may
   be; it ends the process when another run writes the file or the index.
   close_output saves the index and closes the file; commit_output removes
   the index being replaced, moves the file into place, then the index
   (touched first, so that it is not older than the file), and frees the
   names open_output allocated. Each ends the process on failure. */
void open_output(const settings_t *args, bcf_srs_t *srs, bcf_hdr_t *hdr, vcf_output_t *out);
void close_output(vcf_output_t *out, const settings_t *args);
void commit_output(vcf_output_t *out, const settings_t *args);

/* The outputs of one run, each staged: the tables (estimates, sources,
   sums) and the pass-through output. run_outputs_open opens the tables
   named (NULL: not written by this run) in that order, each locked
   against another run (staged_output.h); where a file is written in place
   (its folder takes no new file), the estimates and sources tables, and
   the sums when small_sums (the estimate sums, not the source sums), are
   held in memory and written at their commit. run_outputs_open_vcf then
   opens the pass-through output (open_output) and returns its handle. The
   driver writes each one whole and closes it (run_outputs_close,
   run_outputs_close_vcf); run_outputs_commit then moves every output
   closed since the last commit into place, in the one order: the
   pass-through output (the old index removed, the file, then its index),
   the sums, the estimates, the sources. A run commits once its outputs
   are whole; the sources table of --sources, written by a later pass, is
   committed after the others. run_outputs_free, once every output is
   committed, releases the locks. Each ends the process on failure. */
enum { TABLE_ESTIMATES, TABLE_SOURCES, TABLE_SUMS, N_TABLES };

struct run_outputs_t {
    FILE *fh[N_TABLES];  // NULL: not written, or closed
    const char *fname[N_TABLES];
    staged_output_t file[N_TABLES];
    int closed[N_TABLES];  // written whole, not yet committed
    vcf_output_t vcf;      // vcf.fh NULL: none, or closed
    int vcf_closed;
};

void run_outputs_open(run_outputs_t *o, const char *estimate_fname, const char *sources_fname,
                      const char *sums_fname, int small_sums);
htsFile *run_outputs_open_vcf(run_outputs_t *o, const settings_t *args, bcf_srs_t *srs,
                              bcf_hdr_t *hdr);
void run_outputs_close(run_outputs_t *o, int table);
void run_outputs_close_vcf(run_outputs_t *o, const settings_t *args);
void run_outputs_commit(run_outputs_t *o, const settings_t *args);
void run_outputs_free(run_outputs_t *o);

} // namespace morvane

#endif
