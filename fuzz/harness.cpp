/*  harness.cpp -- one fuzz input through the plugin's run(), as the host
    would call it.

    An input is one line of option words, then the input file's bytes:

        threshold=0.2 samples=S1,S3 +gz
        ##fileformat=VCFv4.2
        ...

    The option line is never handed to the option scanner as it stands: each
    word must name one of the plugin's long options (written without the
    dashes), and is rebuilt as "--name" followed by its value as a separate
    word, so no fuzzed text can become a path to write or an input to read.
    Options that name files get files of the harness's own scratch folder:

        af                  the input itself, as the allele-frequency file
        estimates=X, output=X, sources=X
                            a scratch file; for output the suffix of X
                            (.bcf, .vcf.gz, .vcf) is kept
        samples-file=X, regions-file=X, targets-file=X
                            a scratch file holding X with ',' turned to lines
                            (a leading '^' stays in front of the path)

    and these words choose how the input reaches the plugin:

        +gz     bgzipped and, where htslib manages it, indexed (TBI)
        +bcf    converted to indexed BCF when htslib can read it all,
                else left as text
        +raw    the bytes handed over as they are, as in.bcf: a BCF file
                (uncompressed, or with +gz in BGZF blocks) that reaches
                htslib's binary decoder without htslib having written it
        +stdin  read from standard input instead of a path (not with
                sources=, whose second pass reads the input again: the
                input then stays a file)

        +merge  a --merge run: the input is one or more sums or source-sums
                files, each after the first opened by a line "--file--"
                (the newline before it stays with the file before), handed
                over as --merge files after the option words
        +fix    with +merge: each file's closing line recomputed (an "end"
                line at its close dropped, then the count and FNV-1a hash of
                what stands before it appended: lines for sums files, bytes
                for source sums), so that mutations reach past the checksum

    --threads is capped at 4: a fuzzed thread count only exhausts the
    machine. The value is read as the plugin reads it (base 0, the whole
    word, an int), so 0x10 is capped as well; a value the plugin refuses is
    passed on for it to refuse. Every other word is dropped.

    error() ends the process with status 255. Any other non-zero status
    passed to exit() (htslib ends the process with 1 on some inputs) is turned
    into an abort here, so that AFL keeps it with the crashes; signals,
    sanitizer reports and time-outs are findings as they are. Build it with afl-clang-fast++ (see fuzz/run-campaign) and run
    it with @@, or give it an input on standard input.
*/

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include "plugins/fnv1a.h"

extern "C" int run(int argc, char **argv);

/* Every exit() of the process, htslib's included, comes here first. */
extern "C" void exit(int status) noexcept
{
    if (status != 0 && (status & 0xff) != 255) {
        fprintf(stderr, "morvane-fuzz: exit status %d\n", status);
        abort();
    }
    typedef void (*exit_fn)(int);
    exit_fn real = (exit_fn)dlsym(RTLD_NEXT, "exit");
    real(status);
    abort();
}

namespace {

std::string scratch;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_scratch()
{
    if (!scratch.empty()) nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool read_all(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, (size_t)n);
    }
}

bool write_all(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

/* The input as indexed BCF, when htslib reads the text without complaint. */
bool to_bcf(const std::string &vcf, const std::string &bcf)
{
    htsFile *in = hts_open(vcf.c_str(), "r");
    if (!in) return false;
    bool ok = false;
    bcf_hdr_t *hdr = bcf_hdr_read(in);
    htsFile *out = hdr ? hts_open(bcf.c_str(), "wb") : nullptr;
    if (out && bcf_hdr_write(out, hdr) == 0) {
        bcf1_t *rec = bcf_init();
        int r;
        while ((r = bcf_read(in, hdr, rec)) == 0)
            if (bcf_write(out, hdr, rec) != 0) break;
        ok = r == -1;
        bcf_destroy(rec);
    }
    if (out && hts_close(out) != 0) ok = false;
    if (hdr) bcf_hdr_destroy(hdr);
    hts_close(in);
    return ok && bcf_index_build(bcf.c_str(), 14) == 0;
}

struct long_option {
    const char *name;
    enum { FLAG, VALUE, OPTIONAL, FILE_OUT, FILE_LIST, AF } kind;
};

const long_option OPTIONS[] = {
    {"threshold", long_option::VALUE},      {"af", long_option::AF},
    {"tag", long_option::VALUE},            {"adjust-BAF", long_option::VALUE},
    {"truncate-BAF", long_option::FLAG},    {"use-MAF", long_option::FLAG},
    {"estimates", long_option::FILE_OUT},   {"output", long_option::FILE_OUT},
    {"output-type", long_option::VALUE},    {"threads", long_option::VALUE},
    {"regions", long_option::VALUE},        {"regions-file", long_option::FILE_LIST},
    {"regions-overlap", long_option::VALUE}, {"targets", long_option::VALUE},
    {"targets-file", long_option::FILE_LIST}, {"targets-overlap", long_option::VALUE},
    {"samples", long_option::VALUE},        {"samples-file", long_option::FILE_LIST},
    {"force-samples", long_option::FLAG},   {"write-index", long_option::OPTIONAL},
    {"stats", long_option::FLAG},           {"sources", long_option::FILE_OUT},
    {"source-min", long_option::VALUE},
};

std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

/* A --threads value above 4 replaced by 4, read by the plugin's rule. */
std::string capped_threads(const std::string &value)
{
    char *end;
    errno = 0;
    long n = strtol(value.c_str(), &end, 0);
    if (*end || errno == ERANGE || n < INT_MIN || n > INT_MAX) return value;
    return n > 4 ? "4" : value;
}

std::string output_name(const std::string &value, const std::string &stem)
{
    for (const char *ext : {".vcf.gz", ".bcf", ".vcf"}) {
        size_t l = strlen(ext);
        if (value.size() >= l && value.compare(value.size() - l, l, ext) == 0)
            return stem + ext;
    }
    return stem;
}

/* The files of a +merge input: split where a line "--file--" stands. */
std::vector<std::string> split_files(const std::string &body)
{
    static const std::string sep = "\n--file--\n";
    std::vector<std::string> files;
    size_t start = 0;
    for (;;) {
        size_t at = body.find(sep, start);
        if (at == std::string::npos) break;
        files.push_back(body.substr(start, at + 1 - start));
        start = at + sep.size();
    }
    files.push_back(body.substr(start));
    return files;
}

/* A sums file with its closing line made again over what stands before it,
   as the plugin writes it: source sums count bytes, sums files lines. */
std::string with_closing_line(const std::string &file)
{
    std::string text = file;
    if (!text.empty() && text.back() == '\n') {
        size_t last = text.rfind('\n', text.size() - 2);
        last = last == std::string::npos ? 0 : last + 1;
        if (text.compare(last, 4, "end\t") == 0) text.resize(last);
    }
    const bool bytes = text.compare(0, 20, "morvane-source-sums\t") == 0;
    long long count = 0;
    if (bytes)
        count = (long long)text.size();
    else
        for (char c : text) count += c == '\n';
    char line[64];
    snprintf(line, sizeof(line), "end\t%lld\t%016llx\n", count,
             (unsigned long long)morvane::fnv1a(morvane::FNV_OFFSET, text.data(), text.size()));
    return text + line;
}

/* The plugin's run() over the words; MORVANE_FUZZ_SHOW prints the command
   a finding amounts to. */
int run_words(std::vector<std::string> &args, bool use_stdin)
{
    if (getenv("MORVANE_FUZZ_SHOW")) {
        for (const std::string &a : args) fprintf(stderr, "[%s] ", a.c_str());
        fprintf(stderr, "%s\n", use_stdin ? "< input" : "");
    }
    std::vector<char *> cargv;
    for (std::string &a : args) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    return run((int)args.size(), cargv.data());
}

} // namespace

int main(int argc, char **argv)
{
    std::string data;
    int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
    if (fd < 0 || !read_all(fd, &data)) return 1;
    if (fd > 0) close(fd);

    const char *base = getenv("MORVANE_FUZZ_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/morvane-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return 1;
    scratch = buf.data();
    atexit(remove_scratch);

    size_t nl = data.find('\n');
    std::string line = nl == std::string::npos ? data : data.substr(0, nl);
    std::string body = nl == std::string::npos ? std::string() : data.substr(nl + 1);

    bool gz = false, bcf = false, raw = false, use_stdin = false, af = false, sources = false;
    bool merge = false, fix = false;
    std::vector<std::string> args{"Morvane"};
    int n_files = 0;
    for (const std::string &w : split_words(line)) {
        if (w == "+gz") { gz = true; continue; }
        if (w == "+bcf") { bcf = true; continue; }
        if (w == "+raw") { raw = true; continue; }
        if (w == "+stdin") { use_stdin = true; continue; }
        if (w == "+merge") { merge = true; continue; }
        if (w == "+fix") { fix = true; continue; }
        size_t eq = w.find('=');
        std::string name = w.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        const long_option *opt = nullptr;
        for (const long_option &o : OPTIONS)
            if (name == o.name) opt = &o;
        if (!opt) continue;
        std::string flag = "--" + name;
        switch (opt->kind) {
        case long_option::FLAG: args.push_back(flag); break;
        case long_option::VALUE:
            if (name == "threads") value = capped_threads(value);
            args.push_back(flag);
            args.push_back(value);
            break;
        case long_option::OPTIONAL:
            args.push_back(eq == std::string::npos ? flag : flag + "=" + value);
            break;
        case long_option::FILE_OUT:
            if (name == "sources") sources = true;
            args.push_back(flag);
            args.push_back(output_name(value, scratch + "/" + name + std::to_string(n_files++)));
            break;
        case long_option::FILE_LIST: {
            std::string path = scratch + "/list" + std::to_string(n_files++);
            bool negate = !value.empty() && value[0] == '^';
            std::string text = value.substr(negate ? 1 : 0);
            for (char &c : text)
                if (c == ',') c = '\n';
            if (!write_all(path, text + "\n")) return 1;
            args.push_back(flag);
            args.push_back((negate ? "^" : "") + path);
            break;
        }
        case long_option::AF: af = true; break;
        }
    }

    if (merge) {
        // Only -e and --stats pass the merge's option check; the rest are
        // passed on for it to refuse.
        args.insert(args.begin() + 1, "--merge");
        std::vector<std::string> files = split_files(body);
        for (size_t k = 0; k < files.size(); k++) {
            std::string path = scratch + "/run" + std::to_string(k) + ".sums";
            if (!write_all(path, fix ? with_closing_line(files[k]) : files[k])) return 1;
            args.push_back(path);
        }
        return run_words(args, false);
    }

    std::string input = scratch + (raw ? "/in.bcf" : "/in.vcf");
    if (!write_all(input, body)) return 1;
    if (raw) {
        if (gz) {
            BGZF *fp = bgzf_open(input.c_str(), "w");
            if (!fp || bgzf_write(fp, body.data(), body.size()) < 0 || bgzf_close(fp) < 0) return 1;
        }
    } else if (bcf) {
        std::string b = scratch + "/in.bcf";
        if (to_bcf(input, b)) input = b;
    } else if (gz) {
        std::string z = scratch + "/in.vcf.gz";
        BGZF *fp = bgzf_open(z.c_str(), "w");
        if (!fp || bgzf_write(fp, body.data(), body.size()) < 0 || bgzf_close(fp) < 0) return 1;
        input = z;
        // Indexing may fail on a broken file; the plugin then meets it unindexed.
        int saved = hts_verbose;
        hts_verbose = 0;
        tbx_index_build(z.c_str(), 0, &tbx_conf_vcf);
        hts_verbose = saved;
    }
    if (af) {
        args.push_back("--af");
        args.push_back(input);
    }
    // The plugin refuses --sources on standard input at once; a file lets
    // the input reach the second pass.
    if (sources) use_stdin = false;
    if (use_stdin) {
        int in = open(input.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0) return 1;
        close(in);
    } else {
        args.push_back(input);
    }

    return run_words(args, use_stdin);
}
