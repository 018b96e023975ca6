/*  testutil.h -- shared helpers of the test programs: running the host and
    other commands with captured output (process_runner.h), temporary
    folders, fixtures written through htslib. */

#ifndef MORVANE_TESTUTIL_H
#define MORVANE_TESTUTIL_H

#include <stdint.h>

#include "process_runner.h"

#include <string>
#include <vector>

namespace testutil {

/* The process runner (process_runner.h), under the names the tests use. */
using proc::process;
using proc::run_command;
using proc::run_opts;
using proc::run_result;

/* plugin-host with the given arguments, BCFTOOLS_PLUGINS set to the build's
   plugin folder. */
run_result run_host(const std::vector<std::string> &args, const run_opts &opts = run_opts());

/* plugin-host +Morvane ARGS... */
run_result run_plugin(const std::vector<std::string> &args, const run_opts &opts = run_opts());
/* The same, started: for a test that feeds its input (run_opts::stdin_pipe)
   or acts while it runs. */
process start_plugin(const std::vector<std::string> &args, const run_opts &opts = run_opts());

/* What a refused run of the plugin must show besides its message. */
struct refusal_opts {
    int status = 255;
    // The message is the last line of standard error, where htslib or a
    // warning may have spoken first; otherwise all of it.
    bool last_line = false;
    run_opts run;  // how the run is started
};

/* Runs plugin-host +Morvane ARGS and checks what a user sees of a refusal:
   it ends by itself (no signal, no time bound) with the status, prints
   nothing on standard output, and standard error is the message. A failed
   check shows the arguments. Returns the run for the caller's further
   checks (the files left or not). */
run_result expect_refused(const std::vector<std::string> &args, const std::string &message,
                          const refusal_opts &opts = refusal_opts());

/* Whether a child started with run_opts::without_permission_overrides
   meets the permission bits, found by experiment: it cannot read a file of
   mode 000. Otherwise false, with the reason in *why, for a test to skip
   saying so. */
bool permission_bits_apply(std::string *why);

/* plugin-host +Morvane ARGS reading `file` through a pipe, where htslib
   cannot look for the end-of-file marker before reading. */
run_result run_plugin_on_pipe(const std::string &file, const std::vector<std::string> &args = {},
                              run_opts o = run_opts());

/* Path of a build product, e.g. binary_path("tools/simulate-array"). */
std::string binary_path(const std::string &rel);
std::string source_path(const std::string &rel);

/* A fresh folder under the system's temporary folder, removed with its
   contents when the object goes. */
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
/* The names in a folder, dot files included (not "." and ".."), sorted. */
std::vector<std::string> folder_entries(const std::string &path);

#ifdef MORVANE_SANITIZED
/* htslib's threaded reader drops one worker's result (32 bytes, allocated
   on the worker) when it stops at a block that does not decompress: a
   leak inside htslib, reported at exit. Runs with o leave leaks made on
   htslib's workers unreported (the full unwinder shows that they were);
   the suppressions file is written in t. */
void ignore_worker_leaks(const temp_dir &t, run_opts *o);
#endif

/* BGZF-compresses src into dst. */
void bgzip_file(const std::string &src, const std::string &dst);
/* Converts any VCF/BCF htslib reads into dst with the hts_open mode
   ("wb" BCF, "wz" bgzipped VCF, "w" VCF, "wbu" uncompressed BCF). */
void convert_vcf(const std::string &src, const std::string &dst, const char *mode);
/* Builds a TBI (bgzipped VCF) or CSI (min_shift 14, BCF or VCF.gz) index. */
void index_tbi(const std::string &path);
void index_csi(const std::string &path);

/* A VCF header declaring what the plugin reads (GT, BAF, ALLELE_A,
   ALLELE_B) plus AC, AN and a Float AF, contigs 1 and 2, then extra lines
   and the sample columns. */
std::string array_header(const std::vector<std::string> &samples,
                         const std::string &extra_lines = "");
/* Sample names S1 .. Sn. */
std::vector<std::string> sample_names(int n);

/* The first line of the estimates table. */
inline constexpr char TABLE_HEADER[] = "sample_id\tmorvane\tNhom\n";
/* The estimates table: TABLE_HEADER, then each row and a newline. */
std::string estimates_table(const std::vector<std::string> &rows);
/* The table of samples that got no point: each `nan` and 0. */
std::string nan_table(const std::vector<std::string> &samples);
/* The warning on standard error for a file of n samples, fewer than 30. */
std::string small_sample_warning(int n);

/* Three markers worked by hand, for array_header({"S1", "S2", "S3"}): S1
   gets three points, S2 is heterozygous everywhere, S3 is never called. The
   allele counts come from INFO/AC and AN (a cohort larger than the file), so
   x does not depend on the three genotypes.
     rec 1: AC/AN 2/8, A=REF B=ALT: af_B 0.25; S1 0/0 is AA, x 0.25, y = BAF = 0.0625
     rec 2: AC/AN 4/8, A=REF B=ALT: af_B 0.5;  S1 1/1 is BB, x 0.5,  y = 1 - 0.75 = 0.25
     rec 3: AC/AN 6/8, A=ALT B=REF: af_B 1 - 0.75 = 0.25; S1 1/1 is AA, x 0.25, y = 0.125
   Clusters hold at most one genotype, below the default 5, so the centres
   stay at 0 and 1. For S1: n 3, Sx 1, Sx2 0.375, Sy 0.4375, Sxy 0.171875;
   denom = 3*0.375 - 1 = 0.125, numerator = 3*0.171875 - 0.4375 = 0.078125,
   slope 0.625. Every number is a short binary fraction, exact in float. */
inline constexpr char HAND_RECORDS[] =
    "1\t100\t.\tA\tG\t.\t.\tAC=2;AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.0625\t0/1:0.5\t./.:.\n"
    "1\t200\t.\tC\tT\t.\t.\tAC=4;AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t1/1:0.75\t0/1:0.5\t./.:.\n"
    "2\t300\t.\tG\tA\t.\t.\tAC=6;AN=8;ALLELE_A=1;ALLELE_B=0\tGT:BAF\t1/1:0.125\t1/0:0.5\t./.:.\n";
inline constexpr char HAND_TABLE[] = "sample_id\tmorvane\tNhom\n"
                                     "S1\t0.6250\t3\n"
                                     "S2\tnan\t0\n"
                                     "S3\tnan\t0\n";

/* A cohort of biallelic A>G markers for tests that need a realistic file of
   some size rather than hand-worked numbers. Genotypes and BAF come from a
   fixed linear congruential generator, so the file is the same on every run:
   0/0, 0/1 and 1/1 equally likely, each BAF within 0.03 of its genotype's
   cluster (0, 0.5, 1) and written to 3 decimals. About 70 bytes of VCF text
   per record plus 10 per sample. */
struct cohort_opts {
    int n_samples = 30;        // 30: no small-sample warning
    int n_records = 100;
    uint32_t seed = 1;
    bool counts = true;        // INFO/AC, AN and a Float AF (AC/AN between 0.2 and 0.87);
                               // without, frequencies come from the GT values
    int missing_in_10 = 1;     // calls in ten that are ./. with BAF .
    bool two_contigs = true;   // the second half of the records on contig 2
    int spacing = 10;          // positions 1000, 1000 + spacing, ... on each contig
    std::string allele_info;   // replaces the ALLELE_A/ALLELE_B entries when not empty;
                               // else every third marker has A=ALT, B=REF
    std::string extra_header;  // lines added to array_header
};
std::string cohort_vcf(const cohort_opts &opts);

/* BGZF-compresses text into dst, ending a block after the header and then
   after every lines_per_block records, so that block boundaries fall on line
   ends. */
void bgzip_in_blocks(const std::string &text, const std::string &dst, int lines_per_block);

/* The last line of text (with its newline); text itself when it has one line. */
std::string last_line(const std::string &text);

/* FNV-1a of 64 bits over text, typed from its definition (offset basis
   14695981039346656037, each byte XORed in, then times the prime
   1099511628211): the checksum on a sums file's closing line and the
   fingerprint of a sample sheet's batches. */
uint64_t fnv1a(const std::string &text);

/* Splits text into lines, each into tab-separated fields. */
std::vector<std::vector<std::string>> parse_table(const std::string &text);

/* The plugin's usage text as a user must see it, typed independently of the
   plugin's source. */
const char *expected_usage_text();

/* Records of a VCF/BCF as VCF text lines (no header), decoded by htslib. */
std::vector<std::string> vcf_records(const std::string &path);

} // namespace testutil

#endif
