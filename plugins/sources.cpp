/*  sources.cpp -- the flagged list, the second pass and the sources table
    (sources.h); the scores themselves are source_scores'.
*/

#include "sources.h"

#include "arrays.h"
#include "estimates.h"
#include "io.h"
#include "markers.h"
#include "progress.h"
#include "shards.h"
#include "source_scores.h"

#include "bcftools.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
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

static void refuse_too_many(const settings_t *args, int n_flagged)
{
    if (n_flagged > MAX_FLAGGED)
        error("Error: %d samples have an estimate of at least %g, more than the %d that "
              "--sources takes (its cost grows as flagged samples x samples x markers): raise "
              "--source-min or choose a subset of the samples with -s/-S\n",
              n_flagged, args->source_min, MAX_FLAGGED);
}

/* The samples of an estimates table (a single pass's or a merge's) whose
   printed estimate is at least source_min, in the input's sample order, with
   those estimates in m; a flagged sample the input lacks ends the process.
   Returns their number. */
static int flag_from_table(const settings_t *args, bcf_hdr_t *hdr, int n_smpls, double *m,
                           int *flagged)
{
    const char *fname = args->flagged_fname;
    FILE *fp = fopen(fname, "r");
    if (!fp) error("Error: cannot open %s: %s\n", fname, strerror(errno));
    c_array<uint8_t> is_flagged(alloc_per_sample<uint8_t>(n_smpls));
    char *line = NULL;
    size_t size = 0;
    ssize_t len;
    int64_t line_no = 0;
    while ((len = getline(&line, &size, fp)) > 0) {
        line_no++;
        if (line[len - 1] == '\n') line[--len] = 0;
        char *tab = strchr(line, '\t');
        if (line_no == 1) {
            static const char head[] = "sample_id\tmorvane\tNhom";
            if (strncmp(line, head, sizeof(head) - 1) != 0 ||
                (line[sizeof(head) - 1] && line[sizeof(head) - 1] != '\t'))
                error("Error: %s is not an estimates table: its first line is not "
                      "sample_id, morvane, Nhom\n",
                      fname);
            continue;
        }
        if (!tab) error("Error: %s: line %lld is not a row of an estimates table\n", fname,
                        (long long)line_no);
        *tab = 0;
        char *end;
        const double est = strtod(tab + 1, &end);
        if (end == tab + 1 || (*end && *end != '\t'))
            error("Error: %s: line %lld has no estimate\n", fname, (long long)line_no);
        // Compared as printed: a sample within rounding of the threshold can
        // be flagged otherwise than by a single pass.
        if (!(est >= args->source_min)) continue;
        int i = bcf_hdr_id2int(hdr, BCF_DT_SAMPLE, line);
        if (i < 0 || i >= n_smpls || strcmp(hdr->samples[i], line) != 0) {
            for (i = 0; i < n_smpls && strcmp(hdr->samples[i], line) != 0; i++) {}
            if (i == n_smpls)
                error("Error: the flagged sample %s of %s is not a sample of the input %s\n",
                      line, fname, args->input_fname);
        }
        is_flagged[i] = 1;
        m[i] = est;
    }
    if (ferror(fp)) error("Error: cannot read %s: %s\n", fname, strerror(errno));
    free(line);
    fclose(fp);
    if (line_no == 0) error("Error: %s is not an estimates table: it is empty\n", fname);
    int n_flagged = 0;
    for (int i = 0; i < n_smpls; i++)
        if (is_flagged[i]) flagged[n_flagged++] = i;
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
                        int n_flagged, source_sums_t *sums, marker_spans_t *spans)
{
    loop_state_t st;
    memset(&st, 0, sizeof(st));
    st.spans = spans;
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
int write_sources(FILE *fh, char **names, const source_sums_t *sums, const int *flagged,
                  const double *m)
{
    static const char header[] =
        "sample_id\tmorvane\tsource_id\tsource_fraction\timprovement\tsecond_id\tsecond_improvement\n";
    if (fwrite(header, 1, sizeof(header) - 1, fh) != sizeof(header) - 1) return -1;
    for (int f = 0; f < sums->n_flagged; f++) {
        const int i = flagged[f];
        int best, second;
        const int n_scored = source_rank(sums, f, i, &best, &second);
        if (fprintf(fh, "%s\t%.4f", names[i], m[i]) < 0) return -1;
        source_fit_t fit;
        if (best >= 0) {
            source_fit(sums, f, best, &fit);
            int ret = source_significant(fit.improvement, n_scored)
                          ? fprintf(fh, "\t%s\t%.4f\t%.1f", names[best], fit.fraction,
                                    fit.improvement)
                          : fprintf(fh, "\t.\t.\t%.1f", fit.improvement);
            if (ret < 0) return -1;
        } else if (fputs("\t.\t.\t.", fh) < 0) {
            return -1;
        }
        if (second >= 0) {
            source_fit(sums, f, second, &fit);
            if (fprintf(fh, "\t%s\t%.1f\n", names[second], fit.improvement) < 0) return -1;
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
    refuse_too_many(args, n_flagged);
    source_sums_t sums2;
    if (source_sums_init(&sums2, n_flagged, n_smpls) < 0)
        error("Error: cannot allocate memory for %d flagged samples\n", n_flagged);
    // Without a flagged sample the table is its header line: no second pass.
    if (n_flagged > 0) source_pass(args, isa, n_smpls, flagged.get(), n_flagged, &sums2, NULL);
    int ret = write_sources(fh, hdr->samples, &sums2, flagged.get(), m.get());
    source_sums_free(&sums2);
    if (ret < 0) error("Error: cannot write to %s\n", args->sources_fname);
    close_table(fh, args->sources_fname);
}

void sources_of_flagged_table(const settings_t *args)
{
    // The input's header, for its samples; the records are read once, by
    // the source pass.
    loop_state_t st;
    memset(&st, 0, sizeof(st));
    std::unique_ptr<bcf_srs_t, srs_deleter> srs(bcf_sr_init());
    open_input(srs.get(), args, &st, 1);
    const isa_t isa = best_isa();
    const int n_smpls = st.n_smpls;
    c_array<double> m(alloc_per_sample<double>(n_smpls));
    c_array<int> flagged(alloc_per_sample<int>(n_smpls));
    const int n_flagged = flag_from_table(args, st.hdr, n_smpls, m.get(), flagged.get());
    refuse_too_many(args, n_flagged);

    staged_output_t sources_file, sums_file;
    FILE *sources_fh = args->sources_fname ? open_table(args->sources_fname, &sources_file) : NULL;
    FILE *sums_fh = args->sums_fname ? open_table(args->sums_fname, &sums_file) : NULL;
    source_sums_t sums2;
    if (source_sums_init(&sums2, n_flagged, n_smpls) < 0)
        error("Error: cannot allocate memory for %d flagged samples\n", n_flagged);
    marker_spans_t spans;
    if (marker_spans_init(&spans, st.hdr->n[BCF_DT_CTG]) < 0)
        error("Error: cannot allocate memory for %d contigs\n", st.hdr->n[BCF_DT_CTG]);
    if (n_flagged > 0) source_pass(args, isa, n_smpls, flagged.get(), n_flagged, &sums2, &spans);
    if (sums_fh)
        write_source_sums(sums_fh, args, st.hdr, n_smpls, &sums2, flagged.get(), m.get(),
                          &spans);
    if (sources_fh) {
        if (write_sources(sources_fh, st.hdr->samples, &sums2, flagged.get(), m.get()) < 0)
            error("Error: cannot write to %s\n", args->sources_fname);
        close_table(sources_fh, args->sources_fname);
    }
    // Each file replaces an earlier one only once both are whole.
    if (sums_fh) commit_table(&sums_file);
    if (sources_fh) commit_table(&sources_file);
    marker_spans_free(&spans);
    source_sums_free(&sums2);
}

} // namespace morvane
