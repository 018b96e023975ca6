/*  testutil.h -- shared helpers of the test programs: running the host and
    other commands with captured output, temporary folders, fixtures written
    through htslib. */

#ifndef MORVANE_TESTUTIL_H
#define MORVANE_TESTUTIL_H

#include <string>
#include <vector>

namespace testutil {

struct run_result {
    int status = -1;         // exit status when the process exited
    bool signaled = false;   // ended by a signal
    int signal = 0;
    bool timed_out = false;  // killed after the time bound
    std::string out, err;
};

struct run_opts {
    std::string stdin_file;  // empty: /dev/null
    bool stdin_tty = false;  // a pseudo-terminal as standard input
    std::string stdout_file; // empty: captured into run_result::out
    int timeout_s = 120;
    std::vector<std::string> env;  // extra NAME=VALUE entries
    std::string cwd;
};

/* Runs argv[0] (a path) with the arguments; never throws. */
run_result run_command(const std::vector<std::string> &argv, const run_opts &opts = run_opts());

/* plugin-host with the given arguments, BCFTOOLS_PLUGINS set to the build's
   plugin folder. */
run_result run_host(const std::vector<std::string> &args, const run_opts &opts = run_opts());

/* plugin-host +Morvane ARGS... */
run_result run_plugin(const std::vector<std::string> &args, const run_opts &opts = run_opts());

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

/* Splits text into lines, each into tab-separated fields. */
std::vector<std::vector<std::string>> parse_table(const std::string &text);

/* The plugin's usage text as a user must see it, typed independently of the
   plugin's source. */
const char *expected_usage_text();

/* Records of a VCF/BCF as VCF text lines (no header), decoded by htslib. */
std::vector<std::string> vcf_records(const std::string &path);

} // namespace testutil

#endif
