/*  sources.cpp -- the flagged samples, the source passes and the sources
    table (sources.h); the scores themselves are source_scores'.
*/

#include "sources.h"

#include "arrays.h"
#include "estimates.h"
#include "io.h"
#include "record_pipeline.h"

#include "bcftools.h"

#include <htslib/khash_str2int.h>

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace morvane {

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

int source_groups(const sample_batches_t *batches, const int *flagged, int n_flagged, int n_smpls,
                  int *bounds)
{
    bounds[0] = 0;
    if (n_flagged == 0) return 0;
    if (!batches) {
        const int n_groups = (n_flagged + MAX_FLAGGED_PER_PASS - 1) / MAX_FLAGGED_PER_PASS;
        for (int g = 1; g <= n_groups; g++) bounds[g] = (int)((int64_t)n_flagged * g / n_groups);
        return n_groups;
    }
    // A batch holds at most every sample: one flagged sample always fits.
    const int64_t bound = (int64_t)MAX_FLAGGED_PER_PASS * n_smpls;
    int n_groups = 0;
    int64_t pairs = 0;
    for (int f = 0; f < n_flagged; f++) {
        const int64_t p = batches->size[batches->batch[flagged[f]]];
        if (f > bounds[n_groups] && pairs + p > bound) {
            bounds[++n_groups] = f;
            pairs = 0;
        }
        pairs += p;
    }
    bounds[++n_groups] = n_flagged;
    return n_groups;
}

void source_sums_for(source_sums_t *sums, const sample_batches_t *batches, const int *flagged,
                     int n_flagged, int n_smpls)
{
    const int ret = batches ? source_sums_init_batches(sums, n_flagged, n_smpls, flagged,
                                                       batches->batch)
                            : source_sums_init(sums, n_flagged, n_smpls);
    if (ret < 0) error("Error: cannot allocate memory for %d flagged samples\n", n_flagged);
}

int count_source_groups(const sample_batches_t *batches, const int *flagged, int n_flagged,
                        int n_smpls)
{
    c_array<int> bounds(alloc_per_sample<int>(n_flagged + 1));
    return source_groups(batches, flagged, n_flagged, n_smpls, bounds.get());
}

/* Whether the tab-separated header line has a column named name. */
static bool has_column(const char *line, const char *name)
{
    const size_t n = strlen(name);
    for (const char *p = line;; p++) {
        if (strncmp(p, name, n) == 0 && (p[n] == '\t' || p[n] == 0)) return true;
        p = strchr(p, '\t');
        if (!p) return false;
    }
}

/* A table's row names, each once: a second row of one sample, flagged or
   not, would decide silently which estimate counts. */
static void note_row_name(void *named, const char *fname, const char *name, int64_t line_no)
{
    if (khash_str2int_has_key(named, name))
        error("Error: %s: line %lld names the sample %s a second time\n", fname,
              (long long)line_no, name);
    char *key = strdup(name);
    if (!key || khash_str2int_set(named, key, 0) < 0)
        error("Error: cannot allocate memory for the samples of %s\n", fname);
}

/* The samples of an estimates table (a single pass's or a merge's) whose
   printed estimate is at least source_min, or of a flagged list (the
   report's: a reason column) every sample with a finite estimate, in the
   input's sample order, with those estimates in m; a flagged sample the
   input lacks ends the process. Returns their number; *is_list says
   whether the table was a flagged list. */
int flag_from_table(const settings_t *args, bcf_hdr_t *hdr, int n_smpls, double *m, int *flagged,
                    int *is_list)
{
    const char *fname = args->flagged_fname;
    FILE *fp = fopen(fname, "r");
    if (!fp) error("Error: cannot open %s: %s\n", fname, strerror(errno));
    c_array<uint8_t> is_flagged(alloc_per_sample<uint8_t>(n_smpls));
    void *named = khash_str2int_init();
    if (!named) error("Error: cannot allocate memory for the samples of %s\n", fname);
    char *line = NULL;
    size_t size = 0;
    ssize_t len;
    int64_t line_no = 0;
    bool listed = false;  // a flagged list: its rule has chosen the samples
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
            listed = has_column(line, "reason");
            continue;
        }
        if (!tab) error("Error: %s: line %lld is not a row of an estimates table\n", fname,
                        (long long)line_no);
        *tab = 0;
        char *end;
        const double est = strtod(tab + 1, &end);
        // strtod skips white space, tabs too: an empty estimate would be
        // read from the column after it.
        if (end == tab + 1 || (*end && *end != '\t') ||
            memchr(tab + 1, '\t', (size_t)(end - tab - 1)))
            error("Error: %s: line %lld has no estimate\n", fname, (long long)line_no);
        note_row_name(named, fname, line, line_no);
        // Compared as printed: a sample within rounding of the threshold can
        // be flagged otherwise than by a single pass.
        if (listed ? !isfinite(est) : !(est >= args->source_min)) continue;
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
    khash_str2int_destroy_free(named);
    free(line);
    fclose(fp);
    if (line_no == 0) error("Error: %s is not an estimates table: it is empty\n", fname);
    int n_flagged = 0;
    for (int i = 0; i < n_smpls; i++)
        if (is_flagged[i]) flagged[n_flagged++] = i;
    *is_list = listed;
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

/* The samples of a later pass, after the subset, must be the first pass's,
   in the same order: the sums are kept by sample index. */
static void check_same_samples(const settings_t *args, const bcf_hdr_t *first, const bcf_hdr_t *hdr)
{
    const int n = bcf_hdr_nsamples(first);
    int same = bcf_hdr_nsamples(hdr) == n;
    for (int i = 0; same && i < n; i++) same = strcmp(first->samples[i], hdr->samples[i]) == 0;
    if (same) return;
    const char *list = sample_list_file(args);
    if (list) error("Error: the samples list changed between the two passes: %s\n", list);
    error("Error: the input changed between the two passes: %s\n", args->input_fname);
}

/* The second pass's work on a marker: each record's item is its marker
   job (marker_job_t and the samples' classes) followed by the flagged
   samples' classes and points, which prepare fills as it centres the
   marker (on the pool's workers with threads). */
struct source_pipeline_t {
    loop_state_t *st;
    source_sums_t *sums;
    const int *flagged;
    int n_flagged;
    const marker_centres_t *known;  // the first pass's centres; NULL: centre again
    size_t cls_at, x_at, y_at, item_size;
    int failed;  // the pool refused a job: raised on the calling thread
};

static void source_item_layout(source_pipeline_t *sp, int n_smpls, int n_flagged)
{
    sp->cls_at = marker_job_size(n_smpls);
    sp->x_at = (sp->cls_at + (size_t)n_flagged + 7) & ~(size_t)7;
    sp->y_at = sp->x_at + (size_t)n_flagged * sizeof(double);
    sp->item_size = sp->y_at + (size_t)n_flagged * sizeof(double);
}

/* Marker k of the pass, centred: with the first pass's centres when they
   are kept and reach that far (a pass that reads more markers than the
   first fails at its end), else as the first pass centred it. */
static void centre_again(const marker_road_t *road, const marker_centres_t *known, int64_t k,
                         bcf1_t *line, marker_job_t *job, float *vals)
{
    if (known && k < known->n)
        centre_marker_known(road, line, job, known->adj[2 * k], known->adj[2 * k + 1]);
    else
        centre_marker(road, line, job, vals);
}

static void source_prepare(void *ctx, bcf1_t *rec, void *item, void *scratch)
{
    const source_pipeline_t *sp = (const source_pipeline_t *)ctx;
    marker_job_t *job = (marker_job_t *)item;
    centre_again(&sp->st->road, sp->known, job->index, rec, job, (float *)scratch);
    if (!job->baf) return;
    uint8_t *base = (uint8_t *)item;
    flagged_points(job, sp->flagged, sp->n_flagged, (int8_t *)(base + sp->cls_at),
                   (double *)(base + sp->x_at), (double *)(base + sp->y_at));
}

/* The sums take every marker in order on one thread at a time: the first
   range alone adds them (the pipeline runs the ranges of a batch side by
   side, and the batches one after another), and each block's pairs are
   split between the pool's threads as on the calling thread. */
static void source_add(void *ctx, const bcf1_t *, const void *item, int lo, int)
{
    source_pipeline_t *sp = (source_pipeline_t *)ctx;
    const marker_job_t *job = (const marker_job_t *)item;
    if (lo != 0 || !job->baf) return;
    const uint8_t *base = (const uint8_t *)item;
    if (source_sums_add(sp->sums, job_gts(job), (const int8_t *)(base + sp->cls_at),
                        (const double *)(base + sp->x_at), (const double *)(base + sp->y_at)) < 0)
        sp->failed = 1;
}

/* The fewest (flagged sample, candidate) pairs of a block that are split
   off for a thread of the pool: some 0.2 ms of work. */
static const int SOURCE_GROUP_PAIRS = 1 << 14;

/* One more pass: a reader of its own, set up as the first one and
   selecting and centring the same markers, adds the flagged samples'
   points and every sample's genotype class to the source sums. It proves
   that it reads what the first pass read: the same files (first->files),
   the same samples as first_hdr and, at its end, the same markers. Without
   a first pass (--flagged: first NULL) it is the only pass; spans, when
   given, takes where its markers lie (--sums). */
static void source_pass(const settings_t *args, isa_t isa, const bcf_hdr_t *first_hdr,
                        const first_pass_t *first, const int *flagged, int n_flagged,
                        source_sums_t *sums, marker_spans_t *spans)
{
    // Checked before the files are opened, so that another file's own
    // faults do not speak first, and again once they are open.
    if (first) check_reread_files(args, &first->files);
    loop_state_t st;
    std::unique_ptr<bcf_srs_t, srs_deleter> srs(bcf_sr_init());
    loop_state_init(&st, srs.get(), args, 0, isa);
    st.spans = spans;
    sums->isa = isa;
    if (first) {
        check_reread_files(args, &first->files);
        check_same_samples(args, first_hdr, st.hdr);
    }
    marker_print_t print = {0, 0};
    const int n_smpls = st.n_smpls;
    // Each block of markers is scored by the thread that adds it and the
    // reader's worker threads together, the flagged samples split between
    // them, when there is enough of it: a block's share for a thread should
    // outweigh handing it over and waiting for it (with 10 flagged among
    // 2,000 samples, splitting made the pass 1.3 times as long at
    // --threads 4, the workers being busy decompressing).
    int n_groups = (int)(sums->n_pairs / SOURCE_GROUP_PAIRS);
    if (n_groups > args->n_threads + 1) n_groups = args->n_threads + 1;
    if (n_groups > 1 && st.srs->p && source_sums_set_pool(sums, st.srs->p->pool, n_groups) < 0)
        error("Failed to create threads\n");

    // With threads, the reader's pool centres the markers too, as in the
    // first pass; the sums see them in the same order.
    const marker_centres_t *known = first && !first->centres.failed ? &first->centres : NULL;
    source_pipeline_t sp = {&st, sums, flagged, n_flagged, known, 0, 0, 0, 0, 0};
    source_item_layout(&sp, n_smpls, n_flagged);
    const record_pipeline_work_t work = {source_prepare, source_add, &sp};
    c_array<uint8_t> job(alloc_per_sample<uint8_t>((int)sp.item_size));
    c_array<float> vals(alloc_per_sample<float>(n_smpls + 2));
    marker_pass_t pass;
    marker_pass_begin(&pass, &st, &work, sp.item_size, "Morvane sources", first ? &print : NULL);
    while (marker_pass_next(&pass)) process_position(&pass, (marker_job_t *)job.get(), vals.get());
    marker_pass_end(&pass);
    if (sp.failed) error("Failed to create threads\n");
    stop_on_read_failure(st.srs, args);
    if (source_sums_end(sums) < 0) error("Failed to create threads\n");
    // The queue belongs to the reader's pool, which goes with the reader.
    source_sums_drop_pool(sums);
    loop_state_free(&st);
    // A file rewritten while this pass read it, or markers that differ
    // though every stamp matched (a rewrite that kept the size and the
    // time).
    if (!first) return;
    check_reread_files(args, &first->files);
    if (print.n != first->markers.n || print.hash != first->markers.hash)
        error("Error: the input changed between the two passes: %s\n", args->input_fname);
}

/* What the table says of one flagged sample: the two best candidates (-1
   when there are not that many) with their fits, and how many candidates
   were scored. */
struct source_row_t {
    int n_scored, best, second;
    source_fit_t best_fit, second_fit;
};

/* The rows of the flagged samples of one pass, from its sums. */
static void rank_sources(const source_sums_t *sums, const int *flagged, source_row_t *rows)
{
    for (int f = 0; f < sums->n_flagged; f++) {
        source_row_t *r = &rows[f];
        r->n_scored = source_rank(sums, f, flagged[f], &r->best, &r->second);
        if (r->best >= 0) source_fit(sums, f, r->best, &r->best_fit);
        if (r->second >= 0) source_fit(sums, f, r->second, &r->second_fit);
    }
}

/* One line per flagged sample: its estimate, the best candidate as its
   source when it clears the level (else "."), that candidate's
   improvement, and the runner-up. Returns 0, or -1 when a write failed. */
static int write_sources(FILE *fh, char **names, const source_row_t *rows, int n_flagged,
                         const int *flagged, const double *m)
{
    static const char header[] =
        "sample_id\tmorvane\tsource_id\tsource_fraction\timprovement\tsecond_id\tsecond_improvement\n";
    if (fwrite(header, 1, sizeof(header) - 1, fh) != sizeof(header) - 1) return -1;
    for (int f = 0; f < n_flagged; f++) {
        const int i = flagged[f];
        const source_row_t *r = &rows[f];
        if (fprintf(fh, "%s\t%.4f", names[i], m[i]) < 0) return -1;
        if (r->best >= 0) {
            const source_fit_t *fit = &r->best_fit;
            int ret = source_significant(fit->improvement, r->n_scored)
                          ? fprintf(fh, "\t%s\t%.4f\t%.1f", names[r->best], fit->fraction,
                                    fit->improvement)
                          : fprintf(fh, "\t.\t.\t%.1f", fit->improvement);
            if (ret < 0) return -1;
        } else if (fputs("\t.\t.\t.", fh) < 0) {
            return -1;
        }
        if (r->second >= 0) {
            if (fprintf(fh, "\t%s\t%.1f\n", names[r->second], r->second_fit.improvement) < 0)
                return -1;
        } else if (fputs("\t.\t.\n", fh) < 0) {
            return -1;
        }
    }
    return 0;
}

/* The one warning of a scoring in groups; is_list: the samples are those
   of a flagged list (--flagged), not those of --source-min. */
static void warn_groups(const settings_t *args, int is_list, int n_flagged, int n_groups,
                        int passes_before)
{
    if (n_groups <= 1) return;
    if (is_list)
        fprintf(stderr, "Warning: %s flags %d samples; --sources scores them in %d groups, "
                        "reading the input %d times\n",
                args->flagged_fname, n_flagged, n_groups, n_groups + passes_before);
    else
        fprintf(stderr,
                "Warning: %d samples have an estimate of at least %g; --sources scores them in %d "
                "groups, reading the input %d times\n",
                n_flagged, args->source_min, n_groups, n_groups + passes_before);
}

/* The rows of n_flagged flagged samples, scored in groups of equal size
   (at most MAX_FLAGGED_PER_PASS, consecutive in sample order), one pass
   each; passes_before: how many reads of the input came before, for the
   warning. A flagged sample's sums do not depend on which others are
   scored beside it, so the groups give the rows one pass would. */
static void score_in_groups(const settings_t *args, isa_t isa, bcf_hdr_t *hdr,
                            const first_pass_t *first, int n_smpls, const int *flagged,
                            int n_flagged, int passes_before, const sample_batches_t *batches,
                            int is_list, source_row_t *rows)
{
    c_array<int> bounds(alloc_per_sample<int>(n_flagged + 1));
    const int n_groups = source_groups(batches, flagged, n_flagged, n_smpls, bounds.get());
    warn_groups(args, is_list, n_flagged, n_groups, passes_before);
    // Without a flagged sample the table is its header line: no pass.
    for (int g = 0; g < n_groups; g++) {
        const int f0 = bounds[g], f1 = bounds[g + 1];
        source_sums_t sums2;
        source_sums_for(&sums2, batches, flagged + f0, f1 - f0, n_smpls);
        source_pass(args, isa, hdr, first, flagged + f0, f1 - f0, &sums2, NULL);
        rank_sources(&sums2, flagged + f0, rows + f0);
        source_sums_free(&sums2);
    }
}

int write_sources_of_sums(FILE *fh, char **names, const source_sums_t *sums, const int *flagged,
                          const double *m)
{
    c_array<source_row_t> rows(alloc_per_sample<source_row_t>(sums->n_flagged));
    // rank_sources takes the flagged samples of the sums, in their order.
    rank_sources(sums, flagged, rows.get());
    return write_sources(fh, names, rows.get(), sums->n_flagged, flagged, m);
}

/* The fewest (flagged sample, candidate) pairs of a block that a job of
   the pool takes when scoring from the spill, where no thread is
   inflating: some 0.3 ms of work over a run of 32 blocks. */
static const int SPILL_GROUP_PAIRS = 2048;

/* The rows of the n_flagged flagged samples (each kept throughout by the
   spill), in groups as a pass takes them, each group from one read of the
   spill on a pool of the run's threads. */
static void score_from_spill(const settings_t *args, const spill_t *spill, isa_t isa,
                             int n_smpls, const int *flagged, int n_flagged,
                             const sample_batches_t *batches, source_row_t *rows)
{
    c_array<int> bounds(alloc_per_sample<int>(n_flagged + 1));
    const int n_groups = source_groups(batches, flagged, n_flagged, n_smpls, bounds.get());
    hts_tpool *pool = args->n_threads > 0 ? hts_tpool_init(args->n_threads) : NULL;
    if (args->n_threads > 0 && !pool) error("Failed to create threads\n");
    // The line counts the markers read back, over every group.
    progress_t progress;
    progress_start_counted(&progress, args, "Morvane sources",
                           (uint64_t)n_groups * (uint64_t)spill->n_markers);
    for (int g = 0; g < n_groups; g++) {
        const int f0 = bounds[g], f1 = bounds[g + 1];
        source_sums_t sums;
        source_sums_for(&sums, batches, flagged + f0, f1 - f0, n_smpls);
        sums.isa = isa;
        // The pool's threads score, in at least two jobs, while this one
        // reads the next blocks back.
        int64_t split = sums.n_pairs / SPILL_GROUP_PAIRS;
        if (split > args->n_threads) split = args->n_threads;
        if (split == 1) split = 2;
        if (spill_score(spill, flagged + f0, f1 - f0, &sums, split > 1 ? pool : NULL, (int)split,
                        &progress) < 0)
            error("Error: cannot read back the spill in %s: %s\n", spill->dir, strerror(errno));
        rank_sources(&sums, flagged + f0, rows + f0);
        source_sums_free(&sums);
    }
    progress_end(&progress);
    if (pool) hts_tpool_destroy(pool);
}

/* --sources: flags the samples by their estimates from the first pass,
   scores every other sample as their source and writes the table: from the
   spill for the flagged samples it kept throughout, in one more pass per
   group for the others (all of them without a spill). A flagged sample's
   sums do not depend on which others are scored beside it, so the groups,
   and the two ways, give the table that one pass over them all would. */
void find_sources(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, const sample_sums_t *sums,
                  int n_smpls, const first_pass_t *first, const sample_batches_t *batches,
                  const spill_t *spill, FILE *fh)
{
    c_array<double> m(alloc_per_sample<double>(n_smpls));
    c_array<int> flagged(alloc_per_sample<int>(n_smpls));
    const int n_flagged = flag_samples(sums, n_smpls, args->source_min, m.get(), flagged.get());
    c_array<source_row_t> rows(alloc_per_sample<source_row_t>(n_flagged));
    // The flagged samples in two lists, kept and not, each in sample order,
    // with each one's place in the table.
    c_array<int> kept(alloc_per_sample<int>(n_flagged)), rest(alloc_per_sample<int>(n_flagged));
    c_array<int> kept_at(alloc_per_sample<int>(n_flagged)), rest_at(alloc_per_sample<int>(n_flagged));
    int n_kept = 0, n_rest = 0;
    for (int f = 0; f < n_flagged; f++) {
        if (spill && spill_kept_all(spill, flagged[f])) {
            kept_at[n_kept] = f;
            kept[n_kept++] = flagged[f];
        } else {
            rest_at[n_rest] = f;
            rest[n_rest++] = flagged[f];
        }
    }
    c_array<source_row_t> part(alloc_per_sample<source_row_t>(n_flagged));
    if (n_kept > 0) {
        score_from_spill(args, spill, isa, n_smpls, kept.get(), n_kept, batches, part.get());
        for (int k = 0; k < n_kept; k++) rows[kept_at[k]] = part[k];
    }
    if (n_rest > 0) {
        score_in_groups(args, isa, hdr, first, n_smpls, rest.get(), n_rest, 1, batches, 0,
                        part.get());
        for (int k = 0; k < n_rest; k++) rows[rest_at[k]] = part[k];
    }
    if (write_sources(fh, hdr->samples, rows.get(), n_flagged, flagged.get(), m.get()) < 0)
        error("Error: cannot write to %s\n", args->sources_fname);
}

void write_sources_of_flagged(FILE *fh, const settings_t *args, isa_t isa, bcf_hdr_t *hdr,
                              int n_smpls, const int *flagged, int n_flagged, const double *m,
                              const sample_batches_t *batches, int is_list)
{
    c_array<source_row_t> rows(alloc_per_sample<source_row_t>(n_flagged));
    score_in_groups(args, isa, hdr, NULL, n_smpls, flagged, n_flagged, 0, batches, is_list,
                    rows.get());
    if (write_sources(fh, hdr->samples, rows.get(), n_flagged, flagged, m) < 0)
        error("Error: cannot write to %s\n", args->sources_fname);
}

void score_flagged_pass(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, const int *flagged,
                        int n_flagged, source_sums_t *sums, marker_spans_t *spans)
{
    source_pass(args, isa, hdr, NULL, flagged, n_flagged, sums, spans);
}

void write_source_sums_in_one_pass(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, int n_smpls,
                                   const int *flagged, int n_flagged, const double *m,
                                   const sample_batches_t *batches, FILE *fh, FILE *sources_fh)
{
    source_sums_t sums;
    source_sums_for(&sums, batches, flagged, n_flagged, n_smpls);
    marker_spans_t spans;
    if (marker_spans_init(&spans, hdr->n[BCF_DT_CTG]) < 0)
        error("Error: cannot allocate memory for %d contigs\n", hdr->n[BCF_DT_CTG]);
    if (n_flagged > 0) score_flagged_pass(args, isa, hdr, flagged, n_flagged, &sums, &spans);
    write_source_sums(fh, args, hdr, n_smpls, &sums, flagged, m, &spans, batches);
    if (sources_fh && write_sources_of_sums(sources_fh, hdr->samples, &sums, flagged, m) < 0)
        error("Error: cannot write to %s\n", args->sources_fname);
    marker_spans_free(&spans);
    source_sums_free(&sums);
}

void write_source_sums_in_groups(const settings_t *args, isa_t isa, bcf_hdr_t *hdr, int n_smpls,
                                 const int *flagged, int n_flagged, const double *m,
                                 const sample_batches_t *batches, int is_list, FILE *fh,
                                 const char *path, FILE *sources_fh)
{
    c_array<int> bounds(alloc_per_sample<int>(n_flagged + 1));
    const int n_groups = source_groups(batches, flagged, n_flagged, n_smpls, bounds.get());
    warn_groups(args, is_list, n_flagged, n_groups, 0);
    int64_t n_pairs = 0;
    for (int f = 0; f < n_flagged; f++)
        n_pairs += batches ? batches->size[batches->batch[flagged[f]]] : n_smpls;
    c_array<source_row_t> rows(alloc_per_sample<source_row_t>(n_flagged));
    // Every pass reads the same markers: the first one's spans go in the
    // header.
    marker_spans_t spans;
    if (marker_spans_init(&spans, hdr->n[BCF_DT_CTG]) < 0)
        error("Error: cannot allocate memory for %d contigs\n", hdr->n[BCF_DT_CTG]);
    source_sums_out_t out;
    for (int g = 0; g < n_groups; g++) {
        const int f0 = bounds[g], f1 = bounds[g + 1];
        source_sums_t sums;
        source_sums_for(&sums, batches, flagged + f0, f1 - f0, n_smpls);
        source_pass(args, isa, hdr, NULL, flagged + f0, f1 - f0, &sums, g == 0 ? &spans : NULL);
        if (g == 0)
            source_sums_out_begin(&out, fh, path, args, hdr, n_smpls, flagged, n_flagged, m,
                                  n_pairs, &spans, batches);
        source_sums_out_group(&out, &sums);
        if (sources_fh) rank_sources(&sums, flagged + f0, rows.get() + f0);
        source_sums_free(&sums);
    }
    source_sums_out_end(&out);
    marker_spans_free(&spans);
    if (sources_fh && write_sources(sources_fh, hdr->samples, rows.get(), n_flagged, flagged, m) < 0)
        error("Error: cannot write to %s\n", args->sources_fname);
}

} // namespace morvane
