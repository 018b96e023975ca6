// Loading through the host, the shape of the shared object, and the run
// driver's input and table handling.
#include "testutil.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/synced_bcf_reader.h>

using namespace testutil;

namespace {

/* n samples, records that no estimate can use: every one has two ALT alleles,
   so every sample's line must read nan and 0. */
std::string multiallelic_vcf(int n_samples, int n_records)
{
    std::string v = array_header(sample_names(n_samples));
    for (int r = 0; r < n_records; r++) {
        v += "1\t" + std::to_string(1000 + r) + "\t.\tA\tG,T\t.\t.\tAC=2,2;AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF";
        for (int i = 0; i < n_samples; i++) v += (i % 2) ? "\t0/0:0.02" : "\t1/1:0.97";
        v += "\n";
    }
    return v;
}

struct bgzf_block {
    size_t offset, size, isize;  // compressed offset and size, uncompressed size
};

/* The BGZF blocks of a file, read from each block's header and trailer. */
std::vector<bgzf_block> bgzf_blocks(const std::string &data)
{
    std::vector<bgzf_block> blocks;
    size_t off = 0;
    while (off + 18 <= data.size()) {
        const unsigned char *p = (const unsigned char *)data.data() + off;
        size_t size = (size_t)(p[16] | (p[17] << 8)) + 1;
        const unsigned char *t = p + size - 4;
        size_t isize = (size_t)t[0] | ((size_t)t[1] << 8) | ((size_t)t[2] << 16) | ((size_t)t[3] << 24);
        blocks.push_back({off, size, isize});
        off += size;
    }
    return blocks;
}

/* The shared cohort of n records. */
std::string cohort_of(int n_records)
{
    cohort_opts co;
    co.n_records = n_records;
    return cohort_vcf(co);
}

std::string read_error_message(const std::string &file, int errnum)
{
    return "Error: failed to read " + file + ": " + bcf_sr_strerror(errnum) + "\n";
}

std::string open_error_message(const std::string &file, int errnum)
{
    return "Failed to open " + file + ": " + bcf_sr_strerror(errnum) + "\n";
}

std::string corrupt_message(const std::string &file)
{
    return "Error: failed to read " + file + ": the compressed data is corrupt\n";
}

void bgzip_file_text(const std::string &text, const std::string &dst)
{
    BGZF *fp = bgzf_open(dst.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    ASSERT_GE(bgzf_write(fp, text.data(), text.size()), 0);
    ASSERT_EQ(bgzf_close(fp), 0);
}

/* The CRC-32 of gzip (reflected, polynomial 0xEDB88320), bit by bit. */
uint32_t crc32_of(const std::string &data)
{
    uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put_le(std::string *s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) s->push_back((char)((v >> (8 * i)) & 0xff));
}

/* Plain gzip (one member, without BGZF's block fields) holding text in
   stored deflate blocks: the header lines in the first, then
   lines_per_block lines in each. With keep_blocks >= 0 the stream stops
   after that many blocks, without its final block and trailer: cut where
   a line ends, as a copy that was interrupted may be. */
std::string gzip_in_stored_blocks(const std::string &text, int lines_per_block, int keep_blocks = -1)
{
    std::vector<std::string> chunks(1);
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        line += "\n";
        if (line[0] != '#' && n++ % lines_per_block == 0) chunks.emplace_back();
        chunks.back() += line;
    }
    std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    for (size_t i = 0; i < chunks.size(); i++) {
        if (keep_blocks >= 0 && (int)i == keep_blocks) return gz;
        EXPECT_LT(chunks[i].size(), 65536u);
        gz.push_back(i + 1 == chunks.size() ? 1 : 0);  // BFINAL on the last, type "stored"
        put_le(&gz, (uint32_t)chunks[i].size(), 2);
        put_le(&gz, (uint32_t)~chunks[i].size(), 2);
        gz += chunks[i];
    }
    put_le(&gz, crc32_of(text), 4);
    put_le(&gz, (uint32_t)text.size(), 4);
    return gz;
}

/* The header of array_header without the declaration of the given IDs. */
std::string header_without(const std::vector<std::string> &ids, int n_samples)
{
    std::istringstream in(array_header(sample_names(n_samples)));
    std::string out, line;
    while (std::getline(in, line)) {
        bool drop = false;
        for (const std::string &id : ids) drop = drop || line.find("<ID=" + id + ",") != std::string::npos;
        if (!drop) out += line + "\n";
    }
    return out;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

/* Builds a shared object from C source with the system compiler. */
void build_so(const std::string &src_text, const std::string &dir, const std::string &so)
{
    write_file(dir + "/fixture.c", src_text);
    run_result r = run_command({"/usr/bin/cc", "-shared", "-fPIC", "-o", so, dir + "/fixture.c"});
    ASSERT_EQ(r.status, 0) << r.err;
}

/* The host with BCFTOOLS_PLUGINS set to `dirs` only. */
run_result host_with_plugins(const std::string &dirs, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{MORVANE_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    run_opts o;
    o.env.push_back("BCFTOOLS_PLUGINS=" + dirs);
    return run_command(argv, o);
}

} // namespace

/* ---------------------------------------------------------------------------
   The shared object
   ------------------------------------------------------------------------ */

// libm for the t tail's lgamma, log and exp and the source scores' log and
// erfc; nothing else.
TEST(SharedObject, NeedsOnlyLibcAndLibm)
{
#ifdef MORVANE_SANITIZED
    GTEST_SKIP() << "a sanitizer build links its runtime into the plugin";
#endif
    run_result r = run_command({"/usr/bin/readelf", "-d", MORVANE_PLUGIN_SO});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> needed;
    for (const std::string &line : split_lines(r.out)) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        size_t a = line.find('['), b = line.find(']');
        ASSERT_NE(a, std::string::npos) << line;
        needed.push_back(line.substr(a + 1, b - a - 1));
    }
    std::sort(needed.begin(), needed.end());
    EXPECT_EQ(needed, (std::vector<std::string>{"libc.so.6", "libm.so.6"})) << r.out;
}

TEST(SharedObject, ExportsExactlyTheEntryPointsAndHelpers)
{
#ifdef MORVANE_SANITIZED
    GTEST_SKIP() << "a sanitizer build links its runtime into the plugin";
#endif
    run_result r = run_command({"/usr/bin/nm", "-D", "--defined-only", MORVANE_PLUGIN_SO});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> functions, others;
    for (const std::string &line : split_lines(r.out)) {
        std::istringstream f(line);
        std::string addr, type, name;
        f >> addr >> type >> name;
        if (type == "T" || type == "W" || type == "i")
            functions.insert(name);
        else
            others.insert(name);
    }
    const std::set<std::string> expected{"version", "about", "run", "error", "error_errno",
                                         "apply_verbosity", "hts_bcf_wmode", "hts_bcf_wmode2",
                                         "set_wmode", "write_index_parse", "init_index2",
                                         "init_index", "parse_overlap_option"};
    EXPECT_EQ(functions, expected) << r.out;
    // Only the linker's own section markers may appear besides them.
    for (const std::string &s : others)
        EXPECT_TRUE(s == "_edata" || s == "_end" || s == "__bss_start") << s << "\n" << r.out;
}

/* Our host is a C++ program and would quietly supply libstdc++ symbols that
   the real host (a C program) does not have: everything the plugin leaves
   undefined must come from glibc or from htslib. */
TEST(SharedObject, UndefinedSymbolsComeFromLibcOrHtslib)
{
#ifdef MORVANE_SANITIZED
    GTEST_SKIP() << "a sanitizer build links its runtime into the plugin";
#endif
    Dl_info info;
    ASSERT_NE(dladdr((void *)&hts_version, &info), 0);
    run_result hts = run_command({"/usr/bin/nm", "-D", "--defined-only", info.dli_fname});
    ASSERT_EQ(hts.status, 0) << hts.err;
    std::set<std::string> hts_symbols;
    for (const std::string &line : split_lines(hts.out)) {
        std::istringstream f(line);
        std::string addr, type, name;
        f >> addr >> type >> name;
        hts_symbols.insert(name.substr(0, name.find('@')));
    }
    run_result r = run_command({"/usr/bin/nm", "-D", "--undefined-only", MORVANE_PLUGIN_SO});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &line : split_lines(r.out)) {
        std::istringstream f(line);
        std::string type, name;
        f >> type >> name;
        if (type == "w" || type == "v") continue;  // weak: resolved if present, else null
        if (name.find("@GLIBC_") != std::string::npos) continue;
        EXPECT_TRUE(hts_symbols.count(name)) << name << " is neither glibc's nor htslib's";
    }
}

/* ---------------------------------------------------------------------------
   The host
   ------------------------------------------------------------------------ */

TEST(Host, ListsThePluginWithItsDescription)
{
    run_result r = run_host({"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("-- Morvane --\nDetects and estimates sample contamination using BAF intensity data.\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(Host, PrintsTheVersionsThePluginWasBuiltFor)
{
    run_result r = run_host({"-v", "+Morvane"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("bcftools 1.22\nhtslib ") + hts_version() + "\n");
    EXPECT_EQ(r.err, "");
}

/* The host calls run() with the plugin's name as argv[0], the option scanner
   at its start, and exits with run()'s result; BCFTOOLS_PLUGINS is searched
   in order, and before the build's own plugin folder. */
TEST(Host, RunsThePluginFoundAlongThePluginPath)
{
    temp_dir t;
    std::string empty = t.file("empty"), dir = t.file("plugins");
    ASSERT_EQ(system(("mkdir -p " + empty + " " + dir).c_str()), 0);
    build_so("#include <stdio.h>\n#include <unistd.h>\n"
             "void version(const char **a, const char **b) { *a = \"x\"; *b = \"y\"; }\n"
             "const char *about(void) { return \"echo\\n\"; }\n"
             "int run(int argc, char **argv) {\n"
             "  printf(\"optind=%d argc=%d\", optind, argc);\n"
             "  for (int i = 0; i < argc; i++) printf(\" [%s]\", argv[i]);\n"
             "  printf(\"\\n\"); return 7; }\n",
             t.path(), dir + "/Echo.so");
    run_result r = host_with_plugins(empty + ":" + dir, {"+Echo", "-x", "in file.vcf"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "optind=1 argc=3 [Echo] [-x] [in file.vcf]\n");
    EXPECT_EQ(r.err, "");
}

/* Each failure to load: one line on standard error that names the file and
   says why, status 1. The reason for the loader's failures is the one the
   dynamic loader itself gives for the same file. */
TEST(Host, ReportsAPluginItCannotUse)
{
    temp_dir t;
    std::string dir = t.file("plugins");
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    write_file(dir + "/NotElf.so", "This is a text file that only pretends to be a shared object; "
                                   "the dynamic loader must refuse it.\n");
    build_so("void version(const char **a, const char **b) { *a = \"x\"; *b = \"y\"; }\n"
             "const char *about(void) { return \"no run\\n\"; }\n",
             t.path(), dir + "/NoRun.so");

    dlerror();
    void *h = dlopen((dir + "/NotElf.so").c_str(), RTLD_NOW);
    ASSERT_EQ(h, nullptr);
    std::string not_elf_reason = dlerror();
    h = dlopen((dir + "/NoRun.so").c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    dlerror();
    ASSERT_EQ(dlsym(h, "run"), nullptr);
    std::string no_run_reason = dlerror();
    dlclose(h);

    struct {
        std::vector<std::string> args;
        std::string file, reason;
    } cases[] = {
        {{"+NoSuchPlugin", "in.vcf"}, "NoSuchPlugin.so", dir},  // the folder it searched
        {{"+NotElf", "in.vcf"}, dir + "/NotElf.so", not_elf_reason},
        {{"+NoRun", "in.vcf"}, dir + "/NoRun.so", no_run_reason},
        {{"-v", "+NoRun"}, dir + "/NoRun.so", no_run_reason},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        run_result r = host_with_plugins(dir, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
        EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

/* ---------------------------------------------------------------------------
   Command line: usage and the positional argument
   ------------------------------------------------------------------------ */

TEST(Usage, PrintedExactlyOnMisuse)
{
    temp_dir t;
    std::string vcf = t.file("in.vcf"), est = t.file("est.txt");
    write_file(vcf, array_header({"S1", "S2", "S3"}) + HAND_RECORDS);
    struct {
        const char *what;
        std::vector<std::string> args;
        bool tty;
    } cases[] = {
        {"-h", {"-h"}, false},
        {"-?", {"-?"}, false},
        {"-h before a file", {"-e", est, "-h", vcf}, false},
        {"two files", {vcf, vcf}, false},
        {"no file, terminal on stdin", {"-e", est}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        refusal_opts o;
        o.run.stdin_tty = c.tty;
        expect_refused(c.args, expected_usage_text(), o);
        EXPECT_FALSE(file_exists(est));
    }
}

/* ---------------------------------------------------------------------------
   Input: header checks, formats, sample counts
   ------------------------------------------------------------------------ */

TEST(Input, HeaderLackingARequiredFieldStopsBeforeTheEstimatesFile)
{
    temp_dir t;
    const std::string body =
        "1\t100\t.\tA\tG\t.\t.\tAC=2;AN=8;ALLELE_A=0;ALLELE_B=1\tGT:BAF\t0/0:0.0625\n";
    struct {
        std::vector<std::string> missing;
        const char *message;
    } cases[] = {
        {{"GT"}, "Format GT was not found in the input header\n"},
        {{"BAF"}, "Format BAF was not found in the input header\n"},
        {{"ALLELE_A"}, "Format ALLELE_A was not found in the input header\n"},
        {{"ALLELE_B"}, "Format ALLELE_B was not found in the input header\n"},
        {{"ALLELE_B", "BAF"}, "Format BAF was not found in the input header\n"},
        {{"ALLELE_A", "ALLELE_B"}, "Format ALLELE_A was not found in the input header\n"},
        {{"ALLELE_B", "ALLELE_A", "BAF", "GT"}, "Format GT was not found in the input header\n"},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const std::string &m : c.missing) what += m + " ";
        SCOPED_TRACE("without " + what);
        std::string vcf = t.file("in.vcf"), est = t.file("est.txt");
        write_file(vcf, header_without(c.missing, 1) + body);
        expect_refused({"-e", est, vcf}, c.message);
        EXPECT_FALSE(file_exists(est));
    }
}

TEST(Input, EveryFormatAndStandardInputGiveTheSameTable)
{
    temp_dir t;
    std::string vcf = t.file("in.vcf");
    write_file(vcf, array_header({"S1", "S2", "S3"}) + HAND_RECORDS);
    bgzip_file(vcf, t.file("in.vcf.gz"));
    convert_vcf(vcf, t.file("in.bcf"), "wb");
    convert_vcf(vcf, t.file("in.u.bcf"), "wbu");
    // Plain gzip, not BGZF: no end-of-file marker to miss.
    run_opts to_gz;
    to_gz.stdout_file = t.file("in.gzip.vcf.gz");
    ASSERT_EQ(run_command({"/bin/gzip", "-c", vcf}, to_gz).status, 0);
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string stdin_file;
        bool pipe;
    } cases[] = {
        {"VCF", {vcf}, "", false},
        {"bgzipped VCF", {t.file("in.vcf.gz")}, "", false},
        {"gzipped VCF", {t.file("in.gzip.vcf.gz")}, "", false},
        {"BCF", {t.file("in.bcf")}, "", false},
        {"uncompressed BCF", {t.file("in.u.bcf")}, "", false},
        {"VCF on stdin", {}, vcf, false},
        {"BCF on stdin", {}, t.file("in.bcf"), false},
        {"bgzipped VCF on stdin, named -", {"-"}, t.file("in.vcf.gz"), false},
        {"bgzipped VCF through a pipe", {}, t.file("in.vcf.gz"), true},
        {"gzipped VCF through a pipe", {}, t.file("in.gzip.vcf.gz"), true},
        {"BCF through a pipe", {}, t.file("in.bcf"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_opts o;
        o.stdin_file = c.stdin_file;
        run_result r = c.pipe ? run_plugin_on_pipe(c.stdin_file) : run_plugin(c.args, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, HAND_TABLE);
        EXPECT_EQ(r.err, small_sample_warning(3));  // once, and nothing else
    }
}

TEST(Input, EstimatesFileTakesTheTableAndStdoutStaysEmpty)
{
    temp_dir t;
    std::string vcf = t.file("in.vcf"), est = t.file("est.txt");
    write_file(vcf, array_header({"S1", "S2", "S3"}) + HAND_RECORDS);
    write_file(est, "stale content that must go\n");
    for (const char *opt : {"-e", "--estimates", "--estimates="}) {
        SCOPED_TRACE(opt);
        std::vector<std::string> args = std::string(opt).back() == '='
                                            ? std::vector<std::string>{opt + est, vcf}
                                            : std::vector<std::string>{opt, est, vcf};
        run_result r = run_plugin(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(est), HAND_TABLE);
        EXPECT_EQ(r.err, small_sample_warning(3));
    }
}

TEST(Input, NoUsableMarkerGivesNanAndZeroForEverySample)
{
    temp_dir t;
    std::string vcf = t.file("in.vcf");
    write_file(vcf, multiallelic_vcf(30, 20));
    run_result r = run_plugin({vcf});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, nan_table(sample_names(30)));
    EXPECT_EQ(r.err, "");
}

TEST(Input, NoSamplesGiveTheHeaderLineAlone)
{
    temp_dir t;
    std::string vcf = t.file("in.vcf");
    write_file(vcf, array_header({}) +
                        "1\t100\t.\tA\tG\t.\t.\tAC=2;AN=8;ALLELE_A=0;ALLELE_B=1\n"
                        "1\t200\t.\tC\tT\t.\t.\tAC=4;AN=8;ALLELE_A=0;ALLELE_B=1\n");
    run_result r = run_plugin({vcf});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, TABLE_HEADER);
    EXPECT_EQ(r.err, small_sample_warning(0));
}

TEST(Input, SmallSampleWarningBelowThirtySamples)
{
    temp_dir t;
    for (int n : {1, 29, 30, 31}) {
        SCOPED_TRACE(n);
        std::string vcf = t.file("in.vcf");
        write_file(vcf, multiallelic_vcf(n, 3));
        run_result r = run_plugin({vcf});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, nan_table(sample_names(n)));
        EXPECT_EQ(r.err, n < 30 ? small_sample_warning(n) : "");
    }
}

/* ---------------------------------------------------------------------------
   Failures that must not pass for success
   ------------------------------------------------------------------------ */

/* A bgzipped VCF cut short. The reader keeps its error state, and the run
   must end with it instead of printing estimates from part of the file:
   - cut inside a compressed block: that block cannot be read, the line that
     ran on into it is left incomplete, and htslib fails to parse it;
   - cut at a block boundary that is also a line boundary, every remaining
     line intact: only the missing end-of-file marker tells, which htslib
     records on opening a seekable file;
   - the whole file but its end-of-file marker: indistinguishable from the
     case before, so it fails the same way.
   Through a pipe the marker cannot be looked for on opening; the reader
   finds it missing only when it reaches the end, and that must fail too. */
TEST(Failure, TruncatedBgzippedInput)
{
    temp_dir t;
    cohort_opts co;
    co.n_records = 400;
    const std::string text = cohort_vcf(co);
    std::string plain = t.file("cohort.vcf");
    write_file(plain, text);

    std::string whole = t.file("cohort.vcf.gz");
    bgzip_file(plain, whole);
    std::string data = read_file(whole);
    std::vector<bgzf_block> blocks = bgzf_blocks(data);
    ASSERT_GE(blocks.size(), 4u);  // at least three data blocks and the EOF marker
    ASSERT_EQ(blocks.back().isize, 0u);
    // Premise of the first case: the first block ends inside a line.
    ASSERT_NE(text[blocks[0].isize - 1], '\n');
    std::string mid_block = t.file("mid-block.vcf.gz");
    write_file(mid_block, data.substr(0, blocks[1].offset + blocks[1].size / 2));

    std::string by_lines = t.file("by-lines.vcf.gz");
    bgzip_in_blocks(text, by_lines, 50);
    std::string lined = read_file(by_lines);
    std::vector<bgzf_block> lblocks = bgzf_blocks(lined);
    ASSERT_GE(lblocks.size(), 6u);  // header, 8 blocks of 50 records, EOF marker
    std::string at_boundary = t.file("at-boundary.vcf.gz");
    write_file(at_boundary, lined.substr(0, lblocks[3].offset));  // header and 100 records
    std::string eof_missing = t.file("no-eof.vcf.gz");
    write_file(eof_missing, lined.substr(0, lblocks.back().offset));

    // The untouched files are read whole and give the same table.
    run_result ref = run_plugin({whole});
    ASSERT_EQ(ref.status, 0) << ref.err;
    ASSERT_EQ(parse_table(ref.out).size(), 31u);
    run_result ref2 = run_plugin({by_lines});
    EXPECT_EQ(ref2.status, 0) << ref2.err;
    EXPECT_EQ(ref2.out, ref.out);
    run_result ref3 = run_plugin_on_pipe(whole);
    EXPECT_EQ(ref3.status, 0) << ref3.err;
    EXPECT_EQ(ref3.out, ref.out);
    EXPECT_EQ(ref3.err, "");

    // A file that can seek shows the missing marker on opening: the run
    // stops there, before the outputs are opened and before any record is
    // read. Standard input redirected from a file can seek too.
    const std::string out = t.file("out.vcf");
    enum read_path { named, on_stdin, on_pipe };
    struct {
        const char *what;
        std::string file;
        read_path how;
        std::string message;
    } cases[] = {
        {"cut inside a block", mid_block, named, open_error_message(mid_block, no_eof)},
        {"cut inside a block, on stdin", mid_block, on_stdin, open_error_message("-", no_eof)},
        {"cut inside a block, through a pipe", mid_block, on_pipe, "Error: failed to read -: the file cannot be read whole\n"},
        {"cut at a block and line boundary", at_boundary, named, open_error_message(at_boundary, no_eof)},
        {"cut at a block and line boundary, through a pipe", at_boundary, on_pipe, read_error_message("-", no_eof)},
        {"only the end-of-file marker missing", eof_missing, named, open_error_message(eof_missing, no_eof)},
        {"only the end-of-file marker missing, through a pipe", eof_missing, on_pipe, read_error_message("-", no_eof)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(out.c_str());
        run_result r;
        std::vector<std::string> args{"-o", out};
        if (c.how == on_pipe) {
            r = run_plugin_on_pipe(c.file, args);
        } else {
            run_opts o;
            if (c.how == on_stdin)
                o.stdin_file = c.file;
            else
                args.push_back(c.file);
            r = run_plugin(args, o);
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(last_line(r.err), c.message) << r.err;
        if (c.how != on_pipe) {
            EXPECT_FALSE(file_exists(out));
        }
    }
}

/* A BCF cut at a block boundary, and an allele-frequency file so cut: the
   message names the file that is short. */
TEST(Failure, TruncatedBcfAndAlleleFrequencyFile)
{
    temp_dir t;
    std::string plain = t.file("cohort.vcf");
    write_file(plain, cohort_of(400));
    std::string gz = t.file("cohort.vcf.gz"), bcf = t.file("cohort.bcf");
    bgzip_in_blocks(read_file(plain), gz, 50);
    index_tbi(gz);
    convert_vcf(plain, bcf, "wb");
    std::string data = read_file(bcf);
    std::vector<bgzf_block> blocks = bgzf_blocks(data);
    ASSERT_GE(blocks.size(), 3u);
    std::string cut_bcf = t.file("cut.bcf");
    write_file(cut_bcf, data.substr(0, blocks[1].offset));
    std::string lined = read_file(gz);
    std::string cut_af = t.file("cut-af.vcf.gz");
    write_file(cut_af, lined.substr(0, bgzf_blocks(lined)[3].offset));
    write_file(cut_af + ".tbi", read_file(gz + ".tbi"));

    // Stopped on opening: the output is never created.
    const std::string out = t.file("out.vcf");
    run_result r = run_plugin({"-o", out, cut_bcf});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(last_line(r.err), open_error_message(cut_bcf, no_eof)) << r.err;
    EXPECT_FALSE(file_exists(out));
    r = run_plugin_on_pipe(cut_bcf);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(last_line(r.err), read_error_message("-", no_eof)) << r.err;

    r = run_plugin({"--af", cut_af, gz});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(last_line(r.err), open_error_message(cut_af, no_eof)) << r.err;
    // The whole files as a control.
    r = run_plugin({"--af", gz, gz});
    EXPECT_EQ(r.status, 0) << r.err;
}

/* A damaged block inside a compressed input: htslib prints its own message,
   skips the block and reads on (or stops as at the end), leaving the reader
   without an error. A run must not end with a table from the rest. The
   blocks end at line ends, as a writer that flushes by records leaves them,
   so the records around the gap parse. Each file is read by name, with a
   region, with worker threads, from standard input and through a pipe, and
   as the allele-frequency file. */
TEST(Failure, CorruptCompressedBlock)
{
    temp_dir t;
    const std::string text = cohort_of(400);
    std::string whole = t.file("whole.vcf.gz");
    bgzip_in_blocks(text, whole, 50);
    index_tbi(whole);
    const std::string data = read_file(whole), tbi = read_file(whole + ".tbi");
    std::vector<bgzf_block> blocks = bgzf_blocks(data);
    ASSERT_EQ(blocks.size(), 10u);  // header, 8 blocks of 50 records, EOF marker
    const bgzf_block &b = blocks[4];
    auto damaged = [&](const std::string &name, size_t at) {
        std::string d = data, path = t.file(name);
        d[at] = (char)(d[at] ^ 0x5a);
        write_file(path, d);
        write_file(path + ".tbi", tbi);  // the blocks keep their offsets
        return path;
    };
    struct {
        const char *what;
        std::string file;
        bool indexed;
    } files[] = {
        {"checksum", damaged("crc.vcf.gz", b.offset + b.size - 8), true},
        {"deflate data", damaged("deflate.vcf.gz", b.offset + 18 + (b.size - 26) / 2), true},
        {"block header", damaged("header.vcf.gz", b.offset), true},
        {"plain gzip cut at a line end", t.file("cut.gz.vcf.gz"), false},
    };
    // htslib reads plain gzip 64 kB at a time, and a cut inside the first
    // read is found while the header is read: this one cuts at 1,500 of
    // 2,000 records (about 450 of 600 kB).
    const std::string long_text = cohort_of(2000);
    write_file(files[3].file, gzip_in_stored_blocks(long_text, 50, 31));

    // The undamaged files give one table every way they are read.
    std::string plain_gz = t.file("plain.gz.vcf.gz"), long_gz = t.file("long.vcf.gz");
    write_file(plain_gz, gzip_in_stored_blocks(long_text, 50));
    bgzip_file_text(long_text, long_gz);
    run_result ref = run_plugin({whole}), long_ref = run_plugin({long_gz});
    ASSERT_EQ(ref.status, 0) << ref.err;
    ASSERT_EQ(parse_table(ref.out).size(), 31u);
    ASSERT_EQ(long_ref.status, 0) << long_ref.err;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{plain_gz}, {"--threads", "2", plain_gz}}) {
        run_result r = run_plugin(args);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, long_ref.out) << args[0];
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-r", "1,2", whole}, {"--threads", "2", whole}, {"--af", whole, whole}}) {
        run_result r = run_plugin(args);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, ref.out) << args[0];
    }

    for (const auto &f : files) {
        SCOPED_TRACE(f.what);
        struct {
            const char *how;
            std::vector<std::string> args;
            std::string named;  // as the message names the file
            bool needs_index, pipe, on_stdin;
        } runs[] = {
            {"by name", {f.file}, f.file, false, false, false},
            {"with a region", {"-r", "1,2", f.file}, f.file, true, false, false},
            {"with threads", {"--threads", "2", f.file}, f.file, false, false, false},
            {"on standard input", {}, "-", false, false, true},
            {"through a pipe", {"--threads", "2"}, "-", false, true, false},
            {"as the allele-frequency file", {"--af", f.file, whole}, f.file, true, false, false},
        };
        for (const auto &run : runs) {
            SCOPED_TRACE(run.how);
            if (run.needs_index && !f.indexed) continue;
            const bool threads = !run.args.empty() && run.args[0] == "--threads";
            run_opts o;
            if (run.on_stdin) o.stdin_file = f.file;
#ifdef MORVANE_SANITIZED
            // Only these runs, with threads, leave htslib's workers' leaks
            // unreported.
            if (threads) ignore_worker_leaks(t, &o);
#endif
            run_result r = run.pipe ? run_plugin_on_pipe(f.file, run.args, o) : run_plugin(run.args, o);
            EXPECT_EQ(r.status, 255) << r.out.substr(0, 100);
            EXPECT_EQ(r.out, "");
            // Worker threads read ahead, and a block header that does not
            // parse can fail the reading of the file's header already.
            if (threads && f.file == files[2].file &&
                last_line(r.err) == open_error_message(run.named, header_error))
                continue;
            EXPECT_EQ(last_line(r.err), corrupt_message(run.named)) << r.err;
        }
    }
}
