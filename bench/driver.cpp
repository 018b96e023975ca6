/*  driver.cpp -- times the plugin against the two floor programs.

    For each input and each thread count, the decode floor, the selection
    floor and the plugin (through plugin-host) run one after another, in an
    order that turns round from one round to the next, for the given number
    of rounds. Printed: the median over rounds of the plugin's wall time
    divided by each floor's wall time in the same round, and the peak
    resident memory of each program (the largest over the rounds; from the
    child's own rusage, so no outside tool is needed). The plugin's tables of
    every run must be byte-identical: across rounds, across thread counts,
    and, with --reference, to the table of a reference build of the plugin.

    Usage: bench-driver --host PATH --plugins DIR --decode PATH --select PATH
                        --out DIR [--rounds N] [--threads LIST] [--reference DIR]
                        [--memory SMALL,LARGE] [--wide FILE] [--sources FILE]
                        [--text FILE --inflate PATH --reader PATH] FILE...

    --memory runs the plugin once on each of the two files (the same cohort
    at two marker counts) and prints both peak memories and their ratio.
    --wide times FILE like the others and prints the plugin's memory above
    each floor's, per sample. --sources times the plugin on FILE with and
    without --sources (and with --no-spill), alternately, at each thread
    count, after checking the spill's table at threads 0 to 15: the median ratio
    is the cost of the second pass against the first; the estimates table
    must be the same with and without, the sources table the same in every
    run. --text times the plugin on a text VCF against its two limits, run
    alternately at each thread count: the inflate floor (--inflate, the
    file's bytes inflated only, with the same --threads) and htslib's own
    single-threaded reader (--reader); with --reference, the reference
    plugin at the same --threads too. The exit status is 1 when any table
    differs or any program fails.
*/

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_runner.h"

namespace {

struct run_t {
    double seconds = 0;
    long max_rss_kb = 0;
};

bool g_failed = false;

/* Runs argv with standard output to out_path (standard error stays the
   driver's); wall time and the child's peak resident set from wait4. */
run_t run(const std::vector<std::string> &argv, const std::string &out_path,
          const std::string &plugin_dir)
{
    proc::run_opts o;
    o.stdout_file = out_path;
    o.stderr_inherit = true;
    o.timeout_s = 0;
    if (!plugin_dir.empty()) o.env.push_back("BCFTOOLS_PLUGINS=" + plugin_dir);
    proc::run_result res = proc::run_command(argv, o);
    if (!res.error.empty()) {
        fprintf(stderr, "%s\n", res.error.c_str());
        exit(1);
    }
    run_t r;
    r.seconds = res.seconds;
    r.max_rss_kb = res.max_rss_kb;
    if (res.signaled || res.status != 0) {
        fprintf(stderr, "bench: failed (status %d): %s\n", res.wait_status, argv[0].c_str());
        for (const std::string &a : argv) fprintf(stderr, " %s", a.c_str());
        fprintf(stderr, "\n");
        g_failed = true;
    }
    return r;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    if (!n) return 0;
    return n & 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

struct config_t {
    std::string host, plugins, decode, select, out, reference, inflate, reader;
    int rounds = 5;
    std::vector<int> threads = {0, 4};
};

struct timing_t {
    std::string file;
    int threads;
    double vs_select, vs_decode, plugin_median;
    long rss_plugin, rss_select, rss_decode;
};

std::vector<std::string> plugin_argv(const config_t &c, const std::string &file, int threads)
{
    return {c.host, "+Morvane", "--threads", std::to_string(threads), file};
}

std::vector<std::string> floor_argv(const std::string &floor, const std::string &file,
                                    int threads)
{
    return {floor, "--threads", std::to_string(threads), file};
}

/* Compares a table with the first table of the same file. */
void check_table(const std::string &path, const std::string &first, const std::string &what)
{
    if (slurp(path) != slurp(first)) {
        fprintf(stderr, "bench: table differs: %s (%s) vs %s\n", path.c_str(), what.c_str(),
                first.c_str());
        g_failed = true;
    }
}

timing_t time_file(const config_t &c, const std::string &file, int threads,
                   const std::string &first_table)
{
    std::vector<double> vs_select, vs_decode, plugin_times;
    long rss[3] = {0, 0, 0};
    const std::string tag = base_name(file) + ".t" + std::to_string(threads);
    for (int round = 0; round < c.rounds; round++) {
        double t[3];
        for (int j = 0; j < 3; j++) {
            int which = (round + j) % 3; // 0 decode, 1 selection, 2 plugin
            run_t r;
            if (which == 2) {
                std::string table = c.out + "/" + tag + ".r" + std::to_string(round) + ".tsv";
                r = run(plugin_argv(c, file, threads), table, c.plugins);
                check_table(table, first_table, tag);
            } else {
                r = run(floor_argv(which ? c.select : c.decode, file, threads),
                        c.out + "/" + tag + (which ? ".select" : ".decode") + ".txt", "");
            }
            t[which] = r.seconds;
            rss[which] = std::max(rss[which], r.max_rss_kb);
        }
        vs_decode.push_back(t[2] / t[0]);
        vs_select.push_back(t[2] / t[1]);
        plugin_times.push_back(t[2]);
        fprintf(stderr, "  %s round %d: plugin/selection %.3f, plugin/decode %.3f\n",
                tag.c_str(), round + 1, t[2] / t[1], t[2] / t[0]);
    }
    timing_t out;
    out.file = base_name(file);
    out.threads = threads;
    out.vs_select = median(vs_select);
    out.vs_decode = median(vs_decode);
    out.plugin_median = median(plugin_times);
    out.rss_decode = rss[0];
    out.rss_select = rss[1];
    out.rss_plugin = rss[2];
    return out;
}

struct sources_timing_t {
    int threads;
    double ratio;         // with --sources (the spill) / without
    double second_pass;   // with --sources --no-spill / without
};

/* The plugin on file without --sources, with it and with it and
   --no-spill, in an order that turns round from one round to the next;
   the medians of the wall-time ratios to the run without. */
sources_timing_t time_sources(const config_t &c, const std::string &file, int threads,
                              const std::string &first_table, const std::string &first_sources)
{
    std::vector<double> ratios, second;
    const std::string tag = base_name(file) + ".t" + std::to_string(threads);
    static const char *const kinds[3] = {"without", "with", "no-spill"};
    for (int round = 0; round < c.rounds; round++) {
        double t[3];
        for (int j = 0; j < 3; j++) {
            const int kind = (round + j) % 3;
            std::string table = c.out + "/" + tag + "." + kinds[kind] + ".r" +
                                std::to_string(round) + ".tsv";
            std::vector<std::string> argv = plugin_argv(c, file, threads);
            std::string sources = c.out + "/" + tag + ".sources.r" + std::to_string(round) + ".tsv";
            if (kind > 0) argv.insert(argv.end() - 1, {"--sources", sources});
            if (kind == 2) argv.insert(argv.end() - 1, "--no-spill");
            t[kind] = run(argv, table, c.plugins).seconds;
            check_table(table, first_table, tag);
            if (kind > 0) check_table(sources, first_sources, tag + " sources, " + kinds[kind]);
        }
        ratios.push_back(t[1] / t[0]);
        second.push_back(t[2] / t[0]);
        fprintf(stderr, "  %s round %d: with --sources / without %.3f; --no-spill %.3f\n",
                tag.c_str(), round + 1, t[1] / t[0], t[2] / t[0]);
    }
    return {threads, median(ratios), median(second)};
}

struct text_timing_t {
    int threads;
    double vs_inflate, vs_reader, vs_reference;
};

/* The plugin on a text VCF beside its limits, in an order that turns round
   from one round to the next: the medians of the wall-time ratios. */
text_timing_t time_text(const config_t &c, const std::string &file, int threads,
                        const std::string &first_table)
{
    std::vector<double> vs_inflate, vs_reader, vs_reference;
    const std::string tag = base_name(file) + ".text.t" + std::to_string(threads);
    const int n = c.reference.empty() ? 3 : 4;
    for (int round = 0; round < c.rounds; round++) {
        double t[4] = {0, 0, 0, 0};
        for (int j = 0; j < n; j++) {
            int which = (round + j) % n; // 0 plugin, 1 inflate, 2 reader, 3 reference
            const std::string r = ".r" + std::to_string(round);
            if (which == 0 || which == 3) {
                std::string table = c.out + "/" + tag + (which ? ".reference" : "") + r + ".tsv";
                t[which] = run(plugin_argv(c, file, threads), table, which ? c.reference : c.plugins)
                               .seconds;
                check_table(table, first_table, tag);
            } else if (which == 1) {
                t[1] = run(floor_argv(c.inflate, file, threads), c.out + "/" + tag + ".inflate.txt", "")
                           .seconds;
            } else {
                t[2] = run({c.reader, file}, c.out + "/" + tag + ".reader.txt", "").seconds;
            }
        }
        vs_inflate.push_back(t[0] / t[1]);
        vs_reader.push_back(t[0] / t[2]);
        if (n == 4) vs_reference.push_back(t[0] / t[3]);
        fprintf(stderr, "  %s round %d: plugin/inflate %.3f, plugin/reader %.3f%s\n", tag.c_str(),
                round + 1, t[0] / t[1], t[0] / t[2],
                n == 4 ? (", plugin/reference " + std::to_string(t[0] / t[3])).c_str() : "");
    }
    return {threads, median(vs_inflate), median(vs_reader),
            vs_reference.empty() ? 0 : median(vs_reference)};
}

} // namespace

int main(int argc, char **argv)
{
    config_t c;
    std::vector<std::string> files, memory;
    std::string wide, sources_file, text_file;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "bench: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") c.host = value();
        else if (a == "--plugins") c.plugins = value();
        else if (a == "--decode") c.decode = value();
        else if (a == "--select") c.select = value();
        else if (a == "--out") c.out = value();
        else if (a == "--reference") c.reference = value();
        else if (a == "--rounds") c.rounds = atoi(value().c_str());
        else if (a == "--threads") {
            c.threads.clear();
            for (const std::string &t : split(value(), ',')) c.threads.push_back(atoi(t.c_str()));
        } else if (a == "--memory") memory = split(value(), ',');
        else if (a == "--wide") wide = value();
        else if (a == "--sources") sources_file = value();
        else if (a == "--text") text_file = value();
        else if (a == "--inflate") c.inflate = value();
        else if (a == "--reader") c.reader = value();
        else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "bench: unknown option %s\n", a.c_str());
            return 2;
        } else files.push_back(a);
    }
    if (!wide.empty()) files.push_back(wide);
    if (c.host.empty() || c.plugins.empty() || c.decode.empty() || c.select.empty() ||
        c.out.empty() || (files.empty() && sources_file.empty() && text_file.empty()) ||
        c.rounds < 1 || (!text_file.empty() && (c.inflate.empty() || c.reader.empty()))) {
        fprintf(stderr, "bench: see the usage at the top of bench/driver.cpp\n");
        return 2;
    }
    mkdir(c.out.c_str(), 0755);

    std::vector<timing_t> timings;
    std::vector<std::string> identity;
    for (const std::string &file : files) {
        // The first table of a file is what every other run must print.
        const std::string first = c.out + "/" + base_name(file) + ".first.tsv";
        run(plugin_argv(c, file, 0), first, c.plugins);
        if (!c.reference.empty()) {
            const std::string ref = c.out + "/" + base_name(file) + ".reference.tsv";
            run(plugin_argv(c, file, 0), ref, c.reference);
            bool same = slurp(ref) == slurp(first);
            if (!same) g_failed = true;
            identity.push_back(base_name(file) + (same ? ": identical to the reference table"
                                                       : ": DIFFERS from the reference table"));
        }
        for (int threads : c.threads) timings.push_back(time_file(c, file, threads, first));
    }

    if (!timings.empty()) {
        printf("\nMedian over %d rounds of the plugin's wall time divided by each floor's, "
               "same file, same --threads, run alternately:\n\n",
               c.rounds);
        printf("| file | threads | plugin / selection floor | plugin / decode floor | peak RSS "
               "plugin | selection floor | decode floor |\n|---|---|---|---|---|---|---|\n");
    }
    for (const timing_t &t : timings)
        printf("| %s | %d | %.3f | %.3f | %.1f MiB | %.1f MiB | %.1f MiB |\n", t.file.c_str(),
               t.threads, t.vs_select, t.vs_decode, t.rss_plugin / 1024.0,
               t.rss_select / 1024.0, t.rss_decode / 1024.0);

    if (!timings.empty())
        printf("\nPlugin speed-up with threads (median wall time at the first thread count / "
               "at the others):\n\n");
    for (size_t i = 0; i < timings.size(); i++)
        for (size_t j = 0; j < timings.size(); j++)
            if (timings[i].file == timings[j].file && timings[i].threads == c.threads[0] &&
                timings[j].threads != c.threads[0])
                printf("- %s: --threads %d runs %.2fx as fast as --threads %d (tables identical "
                       "across all runs: %s)\n",
                       timings[i].file.c_str(), timings[j].threads,
                       timings[i].plugin_median / timings[j].plugin_median, timings[i].threads,
                       g_failed ? "see errors above" : "yes");

    if (!wide.empty()) {
        for (const timing_t &t : timings) {
            if (t.file != base_name(wide)) continue;
            // The sample count is the table's line count less its header.
            std::string table = slurp(c.out + "/" + base_name(wide) + ".first.tsv");
            long n = (long)std::count(table.begin(), table.end(), '\n') - 1;
            printf("\nWide file %s (%ld samples), --threads %d: plugin peak memory above the "
                   "decode floor's %.1f bytes per sample, above the selection floor's %.1f\n",
                   t.file.c_str(), n, t.threads, (t.rss_plugin - t.rss_decode) * 1024.0 / n,
                   (t.rss_plugin - t.rss_select) * 1024.0 / n);
        }
    }

    if (memory.size() == 2) {
        printf("\nPlugin peak memory, same cohort at two marker counts:\n\n");
        for (int threads : c.threads) {
            const std::string t = std::to_string(threads);
            run_t small = run(plugin_argv(c, memory[0], threads),
                              c.out + "/memory.small.t" + t + ".tsv", c.plugins);
            run_t large = run(plugin_argv(c, memory[1], threads),
                              c.out + "/memory.large.t" + t + ".tsv", c.plugins);
            printf("- --threads %d: %s %.1f MiB, %s %.1f MiB (ratio %.3f)\n", threads,
                   base_name(memory[0]).c_str(), small.max_rss_kb / 1024.0,
                   base_name(memory[1]).c_str(), large.max_rss_kb / 1024.0,
                   (double)large.max_rss_kb / small.max_rss_kb);
        }
        // With --sources the first pass spills too; only the centres kept
        // for a second pass (8 bytes a marker) grow with the markers.
        printf("\nThe same with --sources (the spill):\n\n");
        for (int threads : c.threads) {
            const std::string t = std::to_string(threads);
            run_t sized[2];
            for (int k = 0; k < 2; k++) {
                std::vector<std::string> a = plugin_argv(c, memory[k], threads);
                a.insert(a.end() - 1, {"--sources", c.out + "/memory.sources.tsv"});
                sized[k] = run(a, c.out + "/memory.sources.t" + t + ".tsv", c.plugins);
            }
            printf("- --threads %d: %s %.1f MiB, %s %.1f MiB (ratio %.3f)\n", threads,
                   base_name(memory[0]).c_str(), sized[0].max_rss_kb / 1024.0,
                   base_name(memory[1]).c_str(), sized[1].max_rss_kb / 1024.0,
                   (double)sized[1].max_rss_kb / sized[0].max_rss_kb);
        }
    }

    if (!sources_file.empty()) {
        const std::string tag = c.out + "/" + base_name(sources_file);
        run(plugin_argv(c, sources_file, 0), tag + ".first.tsv", c.plugins);
        // The table of the second pass is the one every run must print.
        std::vector<std::string> argv = plugin_argv(c, sources_file, 0);
        argv.insert(argv.end() - 1, {"--sources", tag + ".first-sources.tsv", "--no-spill"});
        run(argv, tag + ".first-with.tsv", c.plugins);
        check_table(tag + ".first-with.tsv", tag + ".first.tsv", "with --sources");
        std::string st = slurp(tag + ".first-sources.tsv");
        long flagged = (long)std::count(st.begin(), st.end(), '\n') - 1;
        // The spill's table at every thread count from 0 to 15.
        for (int threads = 0; threads <= 15; threads++) {
            std::vector<std::string> a = plugin_argv(c, sources_file, threads);
            const std::string s = tag + ".spill.t" + std::to_string(threads) + ".tsv";
            a.insert(a.end() - 1, {"--sources", s});
            run(a, tag + ".spill-estimates.tsv", c.plugins);
            check_table(tag + ".spill-estimates.tsv", tag + ".first.tsv", "with the spill");
            check_table(s, tag + ".first-sources.tsv",
                        "the spill's sources at --threads " + std::to_string(threads));
        }
        printf("\nThe sources table with the spill at --threads 0 to 15: %s that of the second "
               "pass.\n",
               g_failed ? "NOT always" : "byte for byte");
        printf("\n--sources on %s, %ld flagged samples: median over %d rounds of the wall time "
               "with --sources divided by that without, run alternately:\n\n",
               base_name(sources_file).c_str(), flagged, c.rounds);
        printf("| threads | with the spill | with --no-spill (a second pass) |\n|---|---|---|\n");
        for (int threads : c.threads) {
            sources_timing_t t = time_sources(c, sources_file, threads, tag + ".first.tsv",
                                              tag + ".first-sources.tsv");
            printf("| %d | %.3f | %.3f |\n", t.threads, t.ratio, t.second_pass);
        }
    }

    if (!text_file.empty()) {
        const std::string first = c.out + "/" + base_name(text_file) + ".text.first.tsv";
        run(plugin_argv(c, text_file, 0), first, c.plugins);
        std::vector<text_timing_t> tt;
        for (int threads : c.threads) tt.push_back(time_text(c, text_file, threads, first));
        printf("\nText VCF %s: median over %d rounds of the plugin's wall time divided by each "
               "limit's, run alternately (inflate floor at the same --threads; htslib's reader "
               "single-threaded%s):\n\n",
               base_name(text_file).c_str(), c.rounds,
               c.reference.empty() ? "" : "; the reference plugin at the same --threads");
        printf("| threads | plugin / inflate floor | plugin / htslib reader, 1 thread |%s\n"
               "|---|---|---|%s\n",
               c.reference.empty() ? "" : " plugin / reference plugin |",
               c.reference.empty() ? "" : "---|");
        for (const text_timing_t &t : tt) {
            printf("| %d | %.3f | %.3f |", t.threads, t.vs_inflate, t.vs_reader);
            if (!c.reference.empty()) printf(" %.3f |", t.vs_reference);
            printf("\n");
        }
    }

    if (!identity.empty()) {
        printf("\nWhole-table identity with the reference plugin:\n\n");
        for (const std::string &line : identity) printf("- %s\n", line.c_str());
    }
    if (g_failed) fprintf(stderr, "bench: FAILED (see above)\n");
    return g_failed ? 1 : 0;
}
