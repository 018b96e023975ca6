/*  drivers.cpp -- the three modes (drivers.h), side by side over the rooms
    below them.
*/

#include "drivers.h"

#include "arrays.h"
#include "estimates.h"
#include "file_safety.h"
#include "io.h"
#include "markers.h"
#include "pass.h"
#include "sample_sheet.h"
#include "sample_sums.h"
#include "shards.h"
#include "source_scores.h"
#include "sources.h"
#include "spill.h"

#include "bcftools.h"

#include <stdio.h>
#include <string.h>

namespace morvane {

/* The estimates take their frequencies from the input's own samples
   unless told otherwise: a handful of samples gives poor ones. */
static void warn_few_samples(const settings_t *args, int n_smpls)
{
    if (!args->af_fname && !args->af_tag && n_smpls < 30)
        fprintf(stderr,
                "Input VCF only includes %d samples. We recommend using a separate VCF to infer "
                "marker allele frequency\n",
                n_smpls);
}

/* A --tag of another allele than the settings say gives wrong estimates
   and no error: said after the table when the markers whose B is REF and
   those whose B is ALT disagree (markers.h, tag_orientation_t). The tag
   then reads right in one group and upside down in the other, which names
   the allele it holds. */
static void warn_tag_orientation(const settings_t *args, const tag_orientation_t *o)
{
    const int g = tag_orientation_mismatch(o);
    if (!args->af_tag || g < 0) return;
    static const char *const looks[2][2] = {
        {"the B allele's, not ALT's (they disagree with the genotypes where B is REF): give "
         "--B-freq if they are",
         "ALT's, not the B allele's (they disagree with the genotypes where B is REF): leave out "
         "--B-freq if they are"},
        {"the A allele's, not ALT's (they disagree with the genotypes where B is ALT): give "
         "ALT's, or the B allele's with --B-freq",
         "REF's, not the B allele's (they disagree with the genotypes where B is ALT): give the "
         "B allele's, or ALT's without --B-freq"}};
    fprintf(stderr, "Warning: the --tag %s frequencies look like %s\n", args->af_tag,
            looks[g][args->b_freq ? 1 : 0]);
}

/* The first pass's sums in st: the double sums only when asked for
   (--stats, and --sums, which writes them) or a spill weighs the
   estimates, the call counts only with the first two, so a run without
   does no more work; with --sums, where the markers lie, in
   *spans (zeroed otherwise). */
static void set_up_sums(const settings_t *args, loop_state_t *st, marker_spans_t *spans,
                        int spill)
{
    // The spill weighs each running estimate by its standard error too.
    const int kept = args->stats || args->sums_fname;
    if (sample_sums_init(&st->sums, st->n_smpls, kept || spill) < 0 ||
        (kept && call_counts_init(&st->calls, st->n_smpls) < 0))
        error("Error: cannot allocate memory for %d samples\n", st->n_smpls);
    memset(spans, 0, sizeof(*spans));
    if (!args->sums_fname) return;
    if (marker_spans_init(spans, st->hdr->n[BCF_DT_CTG]) < 0)
        error("Error: cannot allocate memory for %d contigs\n", st->hdr->n[BCF_DT_CTG]);
    st->spans = spans;
}

int run_estimates(const settings_t *args)
{
    loop_state_t st;
    std::unique_ptr<bcf_srs_t, srs_deleter> srs(bcf_sr_init());
    loop_state_init(&st, srs.get(), args, 1, best_isa());
    // What this pass reads, for the second pass of --sources to compare.
    first_pass_t first;
    memset(&first, 0, sizeof(first));
    if (args->sources_fname) stamp_reread_files(args, &first.files);
    // The sheet is read, and refused, before the first pass.
    sample_batches_t batches;
    memset(&batches, 0, sizeof(batches));
    if (args->batches_fname)
        read_sample_sheet(&batches, args->batches_fname, st.hdr, st.n_smpls, args->input_fname);

    // With --sources, what the scores need is kept as the pass reads it.
    spill_t spill;
    spill_open(&spill, args, st.n_smpls);
    run_outputs_t outs;
    run_outputs_open(&outs, args->estimate_fname, args->sources_fname, args->sums_fname, 1);
    if (args->output_fname) st.out_fh = run_outputs_open_vcf(&outs, args, st.srs, st.hdr);
    warn_few_samples(args, st.n_smpls);

    c_array<float> vals(alloc_per_sample<float>(st.n_smpls + 2));
    c_array<uint8_t> job(alloc_per_sample<uint8_t>((int)marker_job_size(st.n_smpls)));
    marker_spans_t spans;
    set_up_sums(args, &st, &spans, spill.fd >= 0);

    // With threads, the reader's pool also classifies and centres the
    // markers and adds their points; the table is the same.
    marker_work_t mw = {&st, args->sources_fname ? &first.centres : NULL,
                        spill.fd >= 0 ? &spill : NULL};
    const record_pipeline_work_t work = marker_pipeline_work(&mw);
    marker_pass_t pass;
    marker_pass_begin(&pass, &st, &work, marker_job_size(st.n_smpls), "Morvane",
                      args->sources_fname ? &first.markers : NULL);
    while (marker_pass_next(&pass)) process_position(&pass, (marker_job_t *)job.get(), vals.get());
    marker_pass_end(&pass);
    // A truncated or corrupt input ends the loop early or leaves records
    // out; estimates from part of the file must not pass for a result.
    stop_on_read_failure(st.srs, args);
    if (mw.spill) spill_finish(&spill);

    // The output is complete only once closed and indexed: a table printed
    // before that would stand beside a run that then fails.
    run_outputs_close_vcf(&outs, args);
    if (args->sums_fname) {
        write_sums(outs.fh[TABLE_SUMS], args, st.hdr, &st.sums, &st.calls, &spans, st.n_smpls);
        run_outputs_close(&outs, TABLE_SUMS);
    }
    if (write_estimates(outs.fh[TABLE_ESTIMATES], st.hdr, &st.sums, args->stats ? &st.calls : NULL,
                        st.n_smpls) < 0)
        error("Error: cannot write to %s\n", args->estimate_fname);
    run_outputs_close(&outs, TABLE_ESTIMATES);
    // Only a run whose every output is complete replaces the files of an
    // earlier one; the sources table follows its own pass.
    run_outputs_commit(&outs, args);
    warn_tag_orientation(args, &st.orientation);
    if (args->sources_fname) {
        find_sources(args, st.road.isa, st.hdr, &st.sums, st.n_smpls, &first,
                     args->batches_fname ? &batches : NULL, spill.fd >= 0 ? &spill : NULL,
                     outs.fh[TABLE_SOURCES]);
        run_outputs_close(&outs, TABLE_SOURCES);
        run_outputs_commit(&outs, args);
    }

    spill_free(&spill);
    sample_batches_free(&batches);
    run_outputs_free(&outs);
    marker_centres_free(&first.centres);
    marker_spans_free(&spans);
    loop_state_free(&st);
    return 0;
}

int run_flagged(const settings_t *args)
{
    // The input's header, for its samples; the records are read by the
    // source passes alone.
    loop_state_t st;
    std::unique_ptr<bcf_srs_t, srs_deleter> srs(bcf_sr_init());
    loop_state_init(&st, srs.get(), args, 1, best_isa());
    const isa_t isa = st.road.isa;
    const int n_smpls = st.n_smpls;
    c_array<double> m(alloc_per_sample<double>(n_smpls));
    c_array<int> flagged(alloc_per_sample<int>(n_smpls));
    sample_batches_t sheet;
    memset(&sheet, 0, sizeof(sheet));
    if (args->batches_fname)
        read_sample_sheet(&sheet, args->batches_fname, st.hdr, n_smpls, args->input_fname);
    const sample_batches_t *batches = args->batches_fname ? &sheet : NULL;
    int is_list;
    const int n_flagged = flag_from_table(args, st.hdr, n_smpls, m.get(), flagged.get(), &is_list);
    const int n_groups = count_source_groups(batches, flagged.get(), n_flagged, n_smpls);

    run_outputs_t outs;
    run_outputs_open(&outs, NULL, args->sources_fname, args->sums_fname, 0);
    if (!args->sums_fname) {
        // The table alone: the flagged samples in groups, as --sources.
        write_sources_of_flagged(outs.fh[TABLE_SOURCES], args, isa, st.hdr, n_smpls,
                                 flagged.get(), n_flagged, m.get(), batches, is_list);
        run_outputs_close(&outs, TABLE_SOURCES);
    } else if (n_groups > 1) {
        // More than one pass takes: one pass per group, whose sums go to
        // their places in the file.
        refuse_unpositioned_sums(outs.fh[TABLE_SUMS], args->sums_fname, n_flagged, n_groups);
        write_source_sums_in_groups(args, isa, st.hdr, n_smpls, flagged.get(), n_flagged, m.get(),
                                    batches, is_list, outs.fh[TABLE_SUMS],
                                    staged_path(&outs.file[TABLE_SUMS]), outs.fh[TABLE_SOURCES]);
        run_outputs_close(&outs, TABLE_SUMS);
        if (args->sources_fname) run_outputs_close(&outs, TABLE_SOURCES);
    } else {
        // The source sums of every flagged sample, in one pass.
        write_source_sums_in_one_pass(args, isa, st.hdr, n_smpls, flagged.get(), n_flagged, m.get(),
                                      batches, outs.fh[TABLE_SUMS], outs.fh[TABLE_SOURCES]);
        run_outputs_close(&outs, TABLE_SUMS);
        if (args->sources_fname) run_outputs_close(&outs, TABLE_SOURCES);
    }
    // Each file replaces an earlier one only once all are whole.
    run_outputs_commit(&outs, args);
    sample_batches_free(&sheet);
    run_outputs_free(&outs);
    loop_state_free(&st);
    return 0;
}

int run_merge(const settings_t *args)
{
    refuse_merge_clobbering(args);
    merged_t m;
    merged_init(&m, args->merge_fnames[0]);
    const int source = read_merged(&m, args->merge_fnames, args->n_merge_fnames);

    run_outputs_t outs;
    run_outputs_open(&outs, args->estimate_fname, NULL, NULL, 0);
    FILE *fh = outs.fh[TABLE_ESTIMATES];
    const int ret = source ? write_sources_of_sums(fh, m.names, &m.ss, m.flagged, m.est)
                           : write_merged(fh, &m, args->stats);
    if (ret < 0) error("Error: cannot write to %s\n", args->estimate_fname);
    run_outputs_close(&outs, TABLE_ESTIMATES);
    run_outputs_commit(&outs, args);
    run_outputs_free(&outs);
    merged_free(&m);
    return 0;
}

} // namespace morvane
