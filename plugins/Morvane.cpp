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
    (reader and outputs), markers (the road of a marker), kernels (its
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
#include "record_pipeline.h"
#include "sources.h"
#include "vcf_text.h"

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
    refuse_clobbering(&args);
    if (args.sources_fname) check_sources_rereadable(&args);

    loop_state_t st;
    memset(&st, 0, sizeof(st));
    std::unique_ptr<bcf_srs_t, srs_deleter> srs(bcf_sr_init());
    open_input(srs.get(), &args, &st, 1);
    st.isa = best_isa();

    FILE *est_fh = open_table(args.estimate_fname);
    FILE *sources_fh = args.sources_fname ? open_table(args.sources_fname) : NULL;
    char *index_fname = NULL;
    if (args.output_fname) st.out_fh = open_output(&args, st.srs, st.hdr, &index_fname);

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
    // The statistics' sums and counts exist only when asked for, so a run
    // without --stats does no more work than before.
    c_array<double> sx, sy, sxx, sxy, syy;
    c_array<int> called;
    if (args.stats) {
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
    record_pipeline_t pipeline;
    if (st.srs->p) {
        const record_pipeline_work_t work = marker_pipeline_work(&st);
        if (record_pipeline_init(&pipeline, st.srs->p->pool, st.n_smpls,
                                 marker_job_size(st.n_smpls),
                                 ((size_t)st.n_smpls + 2) * sizeof(float),
                                 &work) < 0)
            error("Failed to create threads\n");
        st.pipeline = &pipeline;
    }
    // A text VCF read with threads is parsed on the pool (vcf_text.h).
    vcf_text_t text;
    const int on_pool = vcf_text_init(&text, st.srs, &args) == 0;
    while (on_pool ? vcf_text_next(&text) : bcf_sr_next_line(st.srs))
        process_position(&st, (marker_job_t *)job.get(), tmp_arr.get());
    if (on_pool) vcf_text_destroy(&text);
    if (st.pipeline) record_pipeline_destroy(st.pipeline);
    // A truncated or corrupt input ends the loop early or leaves records
    // out; estimates from part of the file must not pass for a result.
    stop_on_read_failure(st.srs, &args);

    // The output is complete only once closed and indexed: a table printed
    // before that would stand beside a run that then fails.
    if (st.out_fh) close_output(st.out_fh, &args, index_fname);
    if (write_estimates(est_fh, st.hdr, &st.sums, args.stats ? &st.calls : NULL, st.n_smpls) < 0)
        error("Error: cannot write to %s\n", args.estimate_fname);
    close_table(est_fh, args.estimate_fname);
    if (sources_fh) find_sources(&args, st.isa, st.hdr, &st.sums, st.n_smpls, sources_fh);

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
