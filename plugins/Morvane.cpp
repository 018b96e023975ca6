/*  Morvane.cpp -- sample contamination from genotyping-array BAF: the
    entry points and the run driver.

    For every sample, each homozygous call gives one point: x is the
    population frequency of the allele the sample lacks, y is how far its BAF
    has moved from its genotype cluster's centre toward that allele. The
    least-squares slope of y on x over the file estimates the share of the
    sample's DNA that comes from another person.

    The driver sets the run up in order (settings, file checks, the reader,
    the outputs, the per-sample sums), runs the record loop, writes the
    table, runs the second pass of --sources, and tears down. Each step lives
    in a room of its own beside this file: options, file_safety, io
    (reader and outputs), progress (the line on a terminal), markers (the road of a marker), kernels (its
    loops over samples on each instruction set), estimates, sources, and
    the self-contained algorithms (record_pipeline, source_scores,
    rank_select, student_t).
*/

#include "arrays.h"
#include "estimates.h"
#include "file_safety.h"
#include "io.h"
#include "markers.h"
#include "options.h"
#include "shards.h"
#include "sources.h"

#include "bcftools.h"

#include <stdio.h>
#include <string.h>

namespace morvane {

static int run_morvane(int argc, char **argv)
{
    settings_t args;
    settings_init(&args);
    parse_args(argc, argv, &args);
    check_settings(&args);
    if (args.merge) return run_merge(&args);
    refuse_clobbering(&args);
    if (args.sources_fname || args.flagged_fname) check_sources_rereadable(&args);
    if (args.flagged_fname) {
        sources_of_flagged_table(&args);
        return 0;
    }

    loop_state_t st;
    memset(&st, 0, sizeof(st));
    std::unique_ptr<bcf_srs_t, srs_deleter> srs(bcf_sr_init());
    open_input(srs.get(), &args, &st, 1);
    st.isa = best_isa();
    // What this pass reads, for the second pass of --sources to compare.
    first_pass_t first;
    memset(&first, 0, sizeof(first));
    if (args.sources_fname) {
        stamp_reread_files(&args, &first.files);
        st.print = &first.markers;
        st.centres = &first.centres;
    }

    // Each output is written under a temporary name beside its file and
    // replaces it only once complete (staged_output.h).
    staged_output_t est_file, sources_file, sums_file;
    FILE *est_fh = open_table(args.estimate_fname, &est_file);
    FILE *sources_fh = args.sources_fname ? open_table(args.sources_fname, &sources_file) : NULL;
    FILE *sums_fh = args.sums_fname ? open_table(args.sums_fname, &sums_file) : NULL;
    vcf_output_t out;
    if (args.output_fname) {
        open_output(&args, st.srs, st.hdr, &out);
        st.out_fh = out.fh;
    }

    if (!args.af_fname && !args.af_tag && st.n_smpls < 30)
        fprintf(stderr,
                "Input VCF only includes %d samples. We recommend using a separate VCF to infer "
                "marker allele frequency\n",
                st.n_smpls);

    c_array<float> tmp_arr(alloc_per_sample<float>(st.n_smpls + 2));
    c_array<uint8_t> job(alloc_per_sample<uint8_t>((int)marker_job_size(st.n_smpls)));
    c_array<float> sumx2(alloc_per_sample<float>(st.n_smpls));
    c_array<float> sumxy(alloc_per_sample<float>(st.n_smpls));
    c_array<float> sumx(alloc_per_sample<float>(st.n_smpls));
    c_array<float> sumy(alloc_per_sample<float>(st.n_smpls));
    c_array<int> n(alloc_per_sample<int>(st.n_smpls));
    st.sums = sample_sums_t{sumx2.get(), sumxy.get(), sumx.get(), sumy.get(), n.get(),
                            NULL, NULL, NULL, NULL, NULL};
    // The statistics' sums and counts exist only when asked for (--stats,
    // and --sums, which writes them), so a run without does no more work
    // than before.
    c_array<double> sx, sy, sxx, sxy, syy;
    c_array<int> called;
    marker_spans_t spans;
    memset(&spans, 0, sizeof(spans));
    if (args.sums_fname) {
        if (marker_spans_init(&spans, st.hdr->n[BCF_DT_CTG]) < 0)
            error("Error: cannot allocate memory for %d contigs\n", st.hdr->n[BCF_DT_CTG]);
        st.spans = &spans;
    }
    if (args.stats || args.sums_fname) {
        sx.reset(alloc_per_sample<double>(st.n_smpls));
        sy.reset(alloc_per_sample<double>(st.n_smpls));
        sxx.reset(alloc_per_sample<double>(st.n_smpls));
        sxy.reset(alloc_per_sample<double>(st.n_smpls));
        syy.reset(alloc_per_sample<double>(st.n_smpls));
        called.reset(alloc_per_sample<int>(st.n_smpls));
        st.sums.sx = sx.get();
        st.sums.sy = sy.get();
        st.sums.sxx = sxx.get();
        st.sums.sxy = sxy.get();
        st.sums.syy = syy.get();
        st.calls.called = called.get();
    }

    // With threads, the reader's pool also classifies and centres the
    // markers and adds their points; the table is the same.
    const record_pipeline_work_t work = marker_pipeline_work(&st);
    marker_pass_t pass;
    marker_pass_begin(&pass, &st, &work, marker_job_size(st.n_smpls), "Morvane");
    while (marker_pass_next(&pass))
        process_position(&st, &work, (marker_job_t *)job.get(), tmp_arr.get());
    marker_pass_end(&pass);
    // A truncated or corrupt input ends the loop early or leaves records
    // out; estimates from part of the file must not pass for a result.
    stop_on_read_failure(st.srs, &args);

    // The output is complete only once closed and indexed: a table printed
    // before that would stand beside a run that then fails.
    if (st.out_fh) close_output(&out, &args);
    if (sums_fh) write_sums(sums_fh, &args, st.hdr, &st.sums, &st.calls, &spans, st.n_smpls);
    if (write_estimates(est_fh, st.hdr, &st.sums, args.stats ? &st.calls : NULL, st.n_smpls) < 0)
        error("Error: cannot write to %s\n", args.estimate_fname);
    close_table(est_fh, args.estimate_fname);
    // Only a run whose every output is complete replaces the files of an
    // earlier one; the sources table follows its own pass.
    if (st.out_fh) commit_output(&out, &args);
    if (sums_fh) commit_table(&sums_file);
    commit_table(&est_file);
    if (sources_fh) {
        find_sources(&args, st.isa, st.hdr, &st.sums, st.n_smpls, &first, sources_fh);
        commit_table(&sources_file);
    }

    free(first.centres.adj);
    marker_spans_free(&spans);
    free(st.arr);
    free(st.baf_arr);
    return 0;
}

} // namespace morvane

extern "C" {

BCFTOOLS_EXPORT const char *about(void)
{
    return "Detects and estimates sample contamination using BAF intensity data.\n";
}

BCFTOOLS_EXPORT int run(int argc, char **argv)
{
    return morvane::run_morvane(argc, argv);
}

} // extern "C"
