/*  sources.cpp -- the flagged list, the second pass and the sources table
    (sources.h); the scores themselves are source_scores'.
*/

#include "sources.h"

#include "arrays.h"
#include "estimates.h"
#include "io.h"
#include "markers.h"
#include "progress.h"
#include "source_scores.h"

#include "bcftools.h"

#include <math.h>
#include <string.h>

namespace morvane {

/* The most samples --sources takes: its cost grows as flagged samples x
   samples x markers. */
static const int MAX_FLAGGED = 200;

/* The samples whose estimate m[i] is at least source_min, in sample order;
   returns their number. m and flagged hold n_smpls elements. */
static int flag_samples(const sample_sums_t *sums, int n_smpls, double source_min, double *m,
                        int *flagged)
{
    int n_flagged = 0;
    for (int i = 0; i < n_smpls; i++) {
        m[i] = contamination_estimate(sums->sumx2[i], sums->sumxy[i], sums->sumx[i],
                                      sums->sumy[i], sums->n[i]);
        if (m[i] >= source_min) flagged[n_flagged++] = i;
    }
    return n_flagged;
}

/* The flagged samples' points at one centred marker, as the first pass adds
   them: cls GT_AA or GT_BB where the sample has a point, else GT_UNUSED. */
static void flagged_points(const marker_job_t *job, const int *flagged, int n_flagged,
                           int8_t *cls, double *x, double *y)
{
    const int8_t *gts = job_gts(job);
    for (int f = 0; f < n_flagged; f++) {
        const int i = flagged[f];
        const float b = baf_value(job->baf, i);
        cls[f] = GT_UNUSED;
        if (!isfinite(b)) continue;
        if (gts[i] == GT_AA) {
            cls[f] = GT_AA;
            x[f] = job->af;
            y[f] = shift_aa(b, job->adj_baf_aa);
        } else if (gts[i] == GT_BB) {
            cls[f] = GT_BB;
            x[f] = 1.0 - job->af;
            y[f] = shift_bb(b, job->adj_baf_bb);
        }
    }
}

/* The second pass: a reader of its own, set up as the first one and
   selecting and centring the same markers, adds the flagged samples' points
   and every sample's genotype class to the source sums. */
static void source_pass(const settings_t *args, isa_t isa, int n_smpls, const int *flagged,
                        int n_flagged, source_sums_t *sums)
{
    loop_state_t st;
    memset(&st, 0, sizeof(st));
    std::unique_ptr<bcf_srs_t, srs_deleter> srs(bcf_sr_init());
    open_input(srs.get(), args, &st, 0);
    st.isa = isa;
    if (st.n_smpls != n_smpls) error("Error: the input changed between the two passes\n");
    c_array<uint8_t> job_block(alloc_per_sample<uint8_t>((int)marker_job_size(n_smpls)));
    c_array<float> vals(alloc_per_sample<float>(n_smpls + 2));
    c_array<int8_t> cls(alloc_per_sample<int8_t>(n_flagged));
    c_array<double> x(alloc_per_sample<double>(n_flagged));
    c_array<double> y(alloc_per_sample<double>(n_flagged));
    marker_job_t *const job = (marker_job_t *)job_block.get();
    // Each block of markers is scored by the calling thread and the reader's
    // worker threads together, the flagged samples split between them.
    if (args->n_threads > 0 && st.srs->p &&
        source_sums_set_pool(sums, st.srs->p->pool, args->n_threads + 1) < 0)
        error("Failed to create threads\n");

    progress_t progress;
    progress_start(&progress, args, st.srs, n_smpls, "Morvane sources");
    while (bcf_sr_next_line(st.srs)) {
        progress_record(&progress, st.srs);
        marker_t m;
        if (position_marker(&st, &m) < 0 || start_marker_job(&st, &m, job) < 0) continue;
        centre_marker(&st, m.line, job, vals.get());
        if (!job->baf) continue;
        flagged_points(job, flagged, n_flagged, cls.get(), x.get(), y.get());
        if (source_sums_add(sums, job_gts(job), cls.get(), x.get(), y.get()) < 0)
            error("Failed to create threads\n");
    }
    progress_end(&progress);
    stop_on_read_failure(st.srs, args);
    if (source_sums_end(sums) < 0) error("Failed to create threads\n");
    // The queue belongs to the reader's pool, which goes with the reader.
    source_sums_drop_pool(sums);
    free(st.arr);
    free(st.baf_arr);
}

/* One line per flagged sample: its estimate, the best candidate as its
   source when it clears the level (else "."), that candidate's
   improvement, and the runner-up. Returns 0, or -1 when a write failed. */
static int write_sources(FILE *fh, bcf_hdr_t *hdr, const source_sums_t *sums, const int *flagged,
                         const double *m)
{
    static const char header[] =
        "sample_id\tmorvane\tsource_id\tsource_fraction\timprovement\tsecond_id\tsecond_improvement\n";
    if (fwrite(header, 1, sizeof(header) - 1, fh) != sizeof(header) - 1) return -1;
    for (int f = 0; f < sums->n_flagged; f++) {
        const int i = flagged[f];
        int best, second;
        const int n_scored = source_rank(sums, f, i, &best, &second);
        if (fprintf(fh, "%s\t%.4f", hdr->samples[i], m[i]) < 0) return -1;
        source_fit_t fit;
        if (best >= 0) {
            source_fit(sums, f, best, &fit);
            int ret = source_significant(fit.improvement, n_scored)
                          ? fprintf(fh, "\t%s\t%.4f\t%.1f", hdr->samples[best], fit.fraction,
                                    fit.improvement)
                          : fprintf(fh, "\t.\t.\t%.1f", fit.improvement);
            if (ret < 0) return -1;
        } else if (fputs("\t.\t.\t.", fh) < 0) {
            return -1;
        }
        if (second >= 0) {
            source_fit(sums, f, second, &fit);
            if (fprintf(fh, "\t%s\t%.1f\n", hdr->samples[second], fit.improvement) < 0) return -1;
        } else if (fputs("\t.\t.\n", fh) < 0) {
            return -1;
        }
    }
    return 0;
}

/* --sources: flags the samples by their estimates from the first pass,
   scores every other sample as their source in a second pass and writes
   the table. */
void find_sources(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, const sample_sums_t *sums,
                  int n_smpls, FILE *fh)
{
    c_array<double> m(alloc_per_sample<double>(n_smpls));
    c_array<int> flagged(alloc_per_sample<int>(n_smpls));
    const int n_flagged = flag_samples(sums, n_smpls, args->source_min, m.get(), flagged.get());
    if (n_flagged > MAX_FLAGGED)
        error("Error: %d samples have an estimate of at least %g, more than the %d that "
              "--sources takes (its cost grows as flagged samples x samples x markers): raise "
              "--source-min or choose a subset of the samples with -s/-S\n",
              n_flagged, args->source_min, MAX_FLAGGED);
    source_sums_t sums2;
    if (source_sums_init(&sums2, n_flagged, n_smpls) < 0)
        error("Error: cannot allocate memory for %d flagged samples\n", n_flagged);
    // Without a flagged sample the table is its header line: no second pass.
    if (n_flagged > 0) source_pass(args, isa, n_smpls, flagged.get(), n_flagged, &sums2);
    int ret = write_sources(fh, hdr, &sums2, flagged.get(), m.get());
    source_sums_free(&sums2);
    if (ret < 0) error("Error: cannot write to %s\n", args->sources_fname);
    close_table(fh, args->sources_fname);
}

} // namespace morvane
