/*
 * Gives the test programs what they need around the plugin: it runs the host with or without the
 * plugin, builds and converts VCF fixtures, and reads results back into strings and vectors that
 * tests can compare. The run helpers all end in the same argument and environment builders, except
 * the pipe variant, which builds its own shell command. Fixture text usually starts as a plain
 * string, goes to disk through write_file, and is then compressed, converted and indexed in that
 * order. Fixture failures mostly surface as std::runtime_error, while a few helpers use gtest
 * assertions and so must run inside a test.
 */
#include "testutil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

namespace testutil {

// Joins the parts with a slash and does not check that the result exists.
std::string binary_path(const std::string &rel) { return std::string(MORVANE_BINARY_DIR) + "/" + rel; }
std::string source_path(const std::string &rel) { return std::string(MORVANE_SOURCE_DIR) + "/" + rel; }

namespace {

// The host program comes first, as argv[0], and the caller's arguments keep their order after it.
std::vector<std::string> host_argv(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{MORVANE_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Works on a copy, so a caller can reuse its options for several runs without the plugin variable
// piling up in env.
run_opts host_opts(const run_opts &opts)
{
    run_opts o = opts;
    o.env.push_back(std::string("BCFTOOLS_PLUGINS=") + MORVANE_PLUGIN_DIR);
    return o;
}

// The plugin name has to come before its options, because the host takes its first argument as the
// command to run.
std::vector<std::string> plugin_args(const std::vector<std::string> &args)
{
    std::vector<std::string> a{"+Morvane"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
}

} // namespace

// Adds the plugin folder to the environment but not the plugin name, so it also serves for the
// host's own subcommands.
run_result run_host(const std::vector<std::string> &args, const run_opts &opts)
{
    return run_command(host_argv(args), host_opts(opts));
}

run_result run_plugin(const std::vector<std::string> &args, const run_opts &opts)
{
    return run_host(plugin_args(args), opts);
}

// Uses the same command line and environment as run_plugin, but hands back the process object
// instead of a finished result, for tests that act while the plugin is running.
process start_plugin(const std::vector<std::string> &args, const run_opts &opts)
{
    return process(host_argv(plugin_args(args)), host_opts(opts));
}

// Runs the plugin and checks that it refuses the arguments: no timeout, no signal, the expected
// status, nothing on standard output and the expected message. The checks are EXPECT ones, so a
// mismatch does not stop the function and the caller still gets the result for further checks.
run_result expect_refused(const std::vector<std::string> &args, const std::string &message,
                          const refusal_opts &opts)
{
    // Rebuilds the command line as text so that a failure inside this shared helper shows which
    // call caused it.
    std::string shown = "+Morvane";
    for (const std::string &a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    run_result r = run_plugin(args, opts.run);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.signaled) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.status, opts.status) << r.err;
    EXPECT_EQ(r.out, "");
    // With last_line set, earlier output on standard error is ignored; otherwise the whole stream
    // must match. last_line keeps the closing newline, so message needs one in both cases when the
    // plugin prints one.
    if (opts.last_line)
        EXPECT_EQ(last_line(r.err), message) << "standard error: " << r.err;
    else
        EXPECT_EQ(r.err, message);
    return r;
}

// Feeds the file to the plugin through a real pipe, which cannot be seeked. The status reported is
// the plugin's, since a shell pipeline returns the status of its last command.
run_result run_plugin_on_pipe(const std::string &file, const std::vector<std::string> &args,
                              run_opts o)
{
    // The argument after the script becomes $0, here the file, and the rest become "$@", here the
    // host and its arguments. Nothing is pasted into the script text, so spaces and quotes in
    // names need no escaping.
    std::vector<std::string> argv{"/bin/sh", "-c", "cat \"$0\" | \"$@\"", file, MORVANE_HOST, "+Morvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    o.env.push_back(std::string("BCFTOOLS_PLUGINS=") + MORVANE_PLUGIN_DIR);
    return run_command(argv, o);
}

// Probes whether mode bits really stop a child process from reading, which they do not for a
// privileged user such as root. On false, why holds the reason, so it must not be null. Tests that
// rely on unreadable files can call this first.
bool permission_bits_apply(std::string *why)
{
    temp_dir t;
    const std::string locked = t.file("locked");
    write_file(locked, "x\n");
    if (chmod(locked.c_str(), 0) != 0) {
        *why = "cannot take the permissions of " + locked;
        return false;
    }
    run_opts o;
    o.without_permission_overrides = true;
    run_result r = run_command({"/bin/cat", locked}, o);
    // A failure to launch the child is reported separately, because the status and error text
    // would then say nothing about permissions.
    if (!r.error.empty()) {
        *why = r.error;
        return false;
    }
    // Both signs are required: a failing status alone could have another cause, so the error text
    // must also name the denied permission.
    if (r.status == 0 || r.err.find("Permission denied") == std::string::npos) {
        *why = "a child without the permission overrides still reads a file of mode 000 (status " +
               std::to_string(r.status) + "): " + r.err;
        return false;
    }
    return true;
}

temp_dir::temp_dir()
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morvane-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// Removes the folder with its contents, so paths from file() are valid only while the object
// lives. The commands are joined by a semicolon, so the removal runs even if chmod fails.
temp_dir::~temp_dir()
{
    // Restore write access first so read-only fixtures can be removed.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) { /* best effort */ }
}

// Replaces existing content. Binary mode keeps the bytes as given, which matters for compressed
// fixtures.
void write_file(const std::string &path, const std::string &content)
{
    std::ofstream f(path, std::ios::binary);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, the same as an empty file; use file_exists
// where the difference matters.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Folders count too. stat follows symbolic links, so a link whose target is gone counts as absent.
bool file_exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Returns bare names, not paths. readdir gives no fixed order, so the names are sorted to let
// tests compare against a literal list. A folder that cannot be opened gives an empty list.
std::vector<std::string> folder_entries(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

#ifdef MORVANE_SANITIZED
// Writes a leak suppression file into t and points the sanitizer at it, so t must outlive the run
// that uses o.
void ignore_worker_leaks(const temp_dir &t, run_opts *o)
{
    write_file(t.file("lsan.supp"), "leak:start_thread\n");
    const char *asan = getenv("ASAN_OPTIONS"), *lsan = getenv("LSAN_OPTIONS");
    // Inherited settings are kept in front and the new one is added after a colon. The slower
    // unwinder records full stacks, without which the start_thread frame named in the suppression
    // could be missing from a leak's trace.
    o->env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":fast_unwind_on_malloc=0");
    o->env.push_back(std::string("LSAN_OPTIONS=") + (lsan ? lsan : "") + ":suppressions=" +
                     t.file("lsan.supp"));
}
#endif

void bgzip_file(const std::string &src, const std::string &dst)
{
    std::string data = read_file(src);
    BGZF *fp = bgzf_open(dst.c_str(), "w");
    if (!fp) throw std::runtime_error("bgzf_open " + dst);
    // Closing writes the buffered data and the end-of-file block, so its result counts as much as
    // that of the write.
    if (bgzf_write(fp, data.data(), data.size()) < 0 || bgzf_close(fp) < 0)
        throw std::runtime_error("bgzf write " + dst);
}

// Reads VCF or BCF, whichever src holds, and writes the format chosen by mode, an hts_open mode
// such as "wz" or "wb".
void convert_vcf(const std::string &src, const std::string &dst, const char *mode)
{
    htsFile *in = hts_open(src.c_str(), "r");
    if (!in) throw std::runtime_error("open " + src);
    bcf_hdr_t *hdr = bcf_hdr_read(in);
    htsFile *out = hts_open(dst.c_str(), mode);
    if (!hdr || !out || bcf_hdr_write(out, hdr) < 0) throw std::runtime_error("convert " + dst);
    bcf1_t *rec = bcf_init();
    while (bcf_read(in, hdr, rec) == 0)
        if (bcf_write(out, hdr, rec) < 0) throw std::runtime_error("write " + dst);
    bcf_destroy(rec);
    bcf_hdr_destroy(hdr);
    // The output is closed with a check because the last buffered records may only reach the disk
    // at that point.
    if (hts_close(out) < 0 || hts_close(in) < 0) throw std::runtime_error("close " + dst);
}

void index_tbi(const std::string &path)
{
    // A minimum shift of 0 asks htslib for a TBI index rather than CSI. The input must be
    // BGZF-compressed and sorted by position.
    if (tbx_index_build(path.c_str(), 0, &tbx_conf_vcf) < 0) throw std::runtime_error("tbi " + path);
}

void index_csi(const std::string &path)
{
    // A positive minimum shift selects CSI; 14 makes the smallest bins 2^14 = 16384 bases wide.
    if (bcf_index_build(path.c_str(), 14) < 0) throw std::runtime_error("csi " + path);
}

// extra_lines goes in just before the column line, so each line in it must end with its own
// newline. With no samples the FORMAT column is left out too, as VCF requires for a file without
// genotypes.
std::string array_header(const std::vector<std::string> &samples, const std::string &extra_lines)
{
    std::string h =
        "##fileformat=VCFv4.2\n"
        "##contig=<ID=1,length=100000000>\n"
        "##contig=<ID=2,length=100000000>\n"
        "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n"
        "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"Allele number\">\n"
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
        "##INFO=<ID=ALLELE_A,Number=1,Type=Integer,Description=\"A allele\">\n"
        "##INFO=<ID=ALLELE_B,Number=1,Type=Integer,Description=\"B allele\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=BAF,Number=1,Type=Float,Description=\"B allele frequency\">\n";
    h += extra_lines;
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    if (!samples.empty()) h += "\tFORMAT";
    for (const std::string &s : samples) h += "\t" + s;
    h += "\n";
    return h;
}

// Numbering starts at 1, so 3 gives S1, S2, S3; zero gives an empty list.
std::vector<std::string> sample_names(int n)
{
    std::vector<std::string> v;
    for (int i = 1; i <= n; i++) v.push_back("S" + std::to_string(i));
    return v;
}

// Rows come without their newline, which is added here.
std::string estimates_table(const std::vector<std::string> &rows)
{
    std::string t = TABLE_HEADER;
    for (const std::string &r : rows) t += r + "\n";
    return t;
}

// The expected table when no sample gets an estimate: each row has the name, nan and a count of 0.
std::string nan_table(const std::vector<std::string> &samples)
{
    std::string t = TABLE_HEADER;
    for (const std::string &s : samples) t += s + "\tnan\t0\n";
    return t;
}

std::string small_sample_warning(int n)
{
    return "Input VCF only includes " + std::to_string(n) +
           " samples. We recommend using a separate VCF to infer marker allele frequency\n";
}

// Builds a whole VCF from a seed, so equal options give identical text. Draws come from one stream
// in a fixed order, which means that adding, dropping or moving a call to next() changes the
// values after it. Switching counts on uses one extra draw per record and so shifts the genotypes
// as well.
std::string cohort_vcf(const cohort_opts &o)
{
    std::string v = array_header(sample_names(o.n_samples), o.extra_header);
    uint32_t state = o.seed;
    // A linear congruential generator that relies on unsigned wraparound at 2^32. The low bits of
    // such a generator repeat after short periods, so the lowest 8 are dropped before callers take
    // a remainder.
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const int an = 2 * o.n_samples;
    // Rounds up, so the first contig gets the odd record: with 5 records half is 3, records 0 to 2
    // go on contig 1 and records 3 and 4 on contig 2.
    const int half = (o.n_records + 1) / 2;
    for (int r = 0; r < o.n_records; r++) {
        bool second = o.two_contigs && r >= half;
        // Positions restart at 1000 on the second contig. A positive spacing keeps them rising
        // within a contig, as indexing needs.
        int pos = 1000 + o.spacing * (second ? r - half : r);
        std::string info;
        if (o.counts) {
            // Keeps the count away from both ends. With 15 samples an is 30, so ac is 6 plus 0 to
            // 20, and the frequency lies between 0.2000 and 0.8667.
            int ac = an / 5 + (int)(next() % (uint32_t)(an * 2 / 3 + 1));
            char af[32];
            snprintf(af, sizeof(af), "%.4f", (double)ac / an);
            info = "AC=" + std::to_string(ac) + ";AN=" + std::to_string(an) + ";AF=" + af + ";";
        }
        // A given allele_info is used for every record. Otherwise every third record, starting at
        // r = 2, has A and B swapped, so both orientations occur.
        info += !o.allele_info.empty() ? o.allele_info
                : r % 3 == 2           ? "ALLELE_A=1;ALLELE_B=0"
                                       : "ALLELE_A=0;ALLELE_B=1";
        std::string line = std::string(second ? "2" : "1") + "\t" + std::to_string(pos) + "\t.\tA\tG\t.\t.\t" +
                           info + "\tGT:BAF";
        for (int i = 0; i < o.n_samples; i++) {
            // A draw of 0 to 9 is compared with the limit: 0 leaves no genotype missing, 10 makes
            // all of them missing. A missing sample uses one draw and a called one uses three.
            if ((int)(next() % 10) < o.missing_in_10) {
                line += "\t./.:.";
                continue;
            }
            static const char *gt[] = {"0/0", "0/1", "1/1"};
            int g = (int)(next() % 3);
            char baf[16];
            // The centre is 0, 0.5 or 1 by genotype, with noise of -0.030 to 0.030. A draw of 45
            // for 0/1 gives 0.5 + 0.015 = 0.515. Homozygous values can fall below 0 or above 1.
            snprintf(baf, sizeof(baf), "%.3f", g * 0.5 + ((int)(next() % 61) - 30) / 1000.0);
            line += std::string("\t") + gt[g] + ":" + baf;
        }
        v += line + "\n";
    }
    return v;
}

// Controls where BGZF blocks end, so tests can place records on block boundaries. lines_per_block
// must not be zero, as it is used as a divisor. The ASSERT macros only return from this function,
// so the caller carries on after a failure.
void bgzip_in_blocks(const std::string &text, const std::string &dst, int lines_per_block)
{
    BGZF *fp = bgzf_open(dst.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::istringstream in(text);
    std::string line;
    int n = 0;
    bool in_header = true;
    while (std::getline(in, line)) {
        line += "\n";
        ASSERT_GE(bgzf_write(fp, line.data(), line.size()), 0);
        // The column line is the one that starts with a single #. Flushing after it ends the
        // header's block, so the first record starts a new one.
        if (in_header && line[0] == '#' && line[1] != '#') {
            in_header = false;
            ASSERT_EQ(bgzf_flush(fp), 0);
        } else if (!in_header && ++n % lines_per_block == 0) {
            ASSERT_EQ(bgzf_flush(fp), 0);
        }
    }
    ASSERT_EQ(bgzf_close(fp), 0);
}

// Keeps the closing newline if there is one, so "a\nb\n" gives "b\n".
std::string last_line(const std::string &text)
{
    if (text.empty()) return text;
    // The search starts one character before the last, so a closing newline is not taken for the
    // start of the line.
    size_t nl = text.rfind('\n', text.size() - 2);
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Folds a long output into one number that a test can compare with a stored value. Any changed
// byte matters, line endings included.
uint64_t fnv1a(const std::string &text)
{
    uint64_t h = 14695981039346656037ull;
    // Unsigned characters keep bytes above 127 from being sign-extended, which would change the
    // hash on platforms where char is signed.
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Splits text into rows and tab-separated fields. A header line, if present, is returned as row 0.
std::vector<std::vector<std::string>> parse_table(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            // Empty fields are kept, so columns stay in place: "S1\t\t0" gives three fields with
            // an empty middle one, and an empty line gives one empty field.
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(f);
    }
    return rows;
}

// Typed from the command's documented usage block; the reference lines are
// the method's paper, split where the plugin splits them.
static const char USAGE[] = R"USAGE(
About: Detects and estimates sample contamination. (version 2025-08-19 https://github.com/morvane/morvane)
[ Jun G, Flickinger M, Hetrick KN, Romm JM, Doheny KF, Abecasis GR, Boehnke M, Kang HM. Detecting and estimating contamination of human DNA samples in sequencing and array-based genotype data.
Am J Hum Genet 2012;91(5):839-848. https://doi.org/10.1016/j.ajhg.2012.09.004 ]

Usage: bcftools +Morvane [options] <in.vcf.gz>
       bcftools +Morvane --merge [-e <file>] [--stats] <run.sums> [...]

Plugin options:
        --threshold <float>         minimum allele frequency for BAF regression [0.1]
    -a, --af <file>                 file with allele frequency information
        --tag <string>              allele frequency INFO tag [AC/AN]
        --adjust-BAF                minimum number of genotypes for a cluster to median adjust BAF (-1 for no adjustment) [5]
        --truncate-BAF              truncates BAF values between 0 and 1 and turns off adjustment to recover original behavior
        --use-MAF                   uses minor allele frequency rather than A/B allele frequency to recover original behavior
        --BAF-of-ALT                input BAF is of the ALT allele: take A as REF and B as ALT, without ALLELE_A/ALLELE_B
        --stats                     also print each estimate's standard error, t statistic, one-sided p-value and call rate
    -e, --estimates <file>          write BAF regression estimates to a file [standard output]
    -o, --output <file>             write VCF output to a file
    -O, --output-type u|b|v|z[0-9]  u/b: un/compressed BCF, v/z: un/compressed VCF, 0-9: compression level [v]
    -r, --regions <region>          restrict to comma-separated list of regions
    -R, --regions-file <file>       restrict to regions listed in a file
        --regions-overlap 0|1|2     Include if POS in the region (0), record overlaps (1), variant overlaps (2) [1]
    -t, --targets [^]<region>       similar to -r but streams rather than index-jumps. Exclude regions with "^" prefix
    -T, --targets-file [^]<file>    similar to -R but streams rather than index-jumps. Exclude regions with "^" prefix
        --targets-overlap 0|1|2     Include if POS in the region (0), record overlaps (1), variant overlaps (2) [0]
        --threads <int>             number of extra output compression threads [0]
    -s, --samples [^]<list>         comma separated list of samples to include (or exclude with "^" prefix)
    -S, --samples-file [^]<file>    file of samples to include (or exclude with "^" prefix)
        --force-samples             only warn about unknown subset samples
    -W, --write-index[=FMT]         Automatically index the output files [off]
        --sources <file>            write each contaminated sample's likeliest source among the other samples to a file
        --source-min <float>        minimum estimate for a sample to be given a source with --sources [0.02]
        --no-progress               do not show progress on a terminal
        --sums <file>               also write this run's per-sample partial sums, for --merge
        --merge                     read sums files in place of an input and print the table of their union
        --flagged <file>            with --sources or --sums: score the samples of this estimates table at or above --source-min (of a flagged list, with a reason column: every sample with an estimate) as contaminated, without a first pass
        --B-freq                    the --tag frequency is of the B allele (INFO/ALLELE_B), not of ALT
        --batches <file>            with --sources or --flagged: a sample sheet (sample_id, batch); a sample's candidate sources are the other samples of its batch
        --spill-dir <dir>           with --sources: keep what the scores need in a file in this folder, not in the sources table's folder
        --no-spill                  with --sources: read the input again for the scores instead of keeping what they need

Example:
    bcftools +Morvane file.bcf
    bcftools +Morvane --tag AF file.bcf
    bcftools +Morvane --af 1kGP_high_coverage_Illumina.sites.bcf file.bcf
    bcftools +Morvane --af 1kGP_high_coverage_Illumina.sites.bcf --truncate-BAF --use-MAF file.bcf

)USAGE";

// The raw string starts right after its opening parenthesis, so the text begins with a newline and
// ends with a blank line; both count in an exact comparison.
const char *expected_usage_text() { return USAGE; }

// Returns the records as VCF text lines, each with its newline, whatever format the file has. The
// header is left out, so outputs in different formats can be compared by their records alone.
std::vector<std::string> vcf_records(const std::string &path)
{
    std::vector<std::string> out;
    htsFile *in = hts_open(path.c_str(), "r");
    if (!in) throw std::runtime_error("open " + path);
    bcf_hdr_t *hdr = bcf_hdr_read(in);
    if (!hdr) throw std::runtime_error("header " + path);
    bcf1_t *rec = bcf_init();
    kstring_t s = {0, 0, nullptr};
    int ret;
    while ((ret = bcf_read(in, hdr, rec)) == 0) {
        // vcf_format appends to the buffer, so the length is reset for each record while the
        // memory is reused.
        s.l = 0;
        if (vcf_format(hdr, rec, &s) < 0) throw std::runtime_error("format " + path);
        out.emplace_back(s.s, s.l);
    }
    // htslib allocates the string's memory with the C allocator, so it is released with free.
    free(s.s);
    bcf_destroy(rec);
    bcf_hdr_destroy(hdr);
    hts_close(in);
    // bcf_read returns -1 at a normal end and a lower value on an error, so a truncated or damaged
    // file throws instead of passing as a shorter one.
    if (ret < -1) throw std::runtime_error("read error in " + path);
    return out;
}

} // namespace testutil
