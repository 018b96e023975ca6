/*  pass.cpp -- the record loop of every pass (pass.h), on one thread or on
    the record pipeline.
*/

#include "pass.h"

#include "bcftools.h"

#include <stdlib.h>
#include <string.h>

namespace morvane {

void loop_state_init(loop_state_t *st, bcf_srs_t *srs, const settings_t *args, int warn,
                     isa_t isa)
{
    memset(st, 0, sizeof(*st));
    open_input(srs, args, st, warn);
    marker_road_t *r = &st->road;
    r->isa = isa;
    r->hdr = st->hdr;
    r->ac_hdr = st->af_hdr ? st->af_hdr : st->hdr;
    r->n_smpls = st->n_smpls;
    r->gt_id = st->gt_id;
    r->baf_id = st->baf_id;
    r->allele_a_id = st->allele_a_id;
    r->allele_b_id = st->allele_b_id;
    r->af_id = st->af_id;
    r->baf_declared = st->baf_declared;
    r->af_threshold = args->af_threshold;
    r->use_maf = args->use_maf;
    r->baf_of_alt = args->baf_of_alt;
    r->adj_baf = args->adj_baf;
    r->truncate_baf = args->truncate_baf;
    r->b_freq = args->b_freq;
    r->input_fname = args->input_fname;
}

void loop_state_free(loop_state_t *st)
{
    marker_scratch_free(&st->scratch);
    sample_sums_free(&st->sums);
    call_counts_free(&st->calls);
}

void marker_centres_free(marker_centres_t *c)
{
    free(c->adj);
    memset(c, 0, sizeof(*c));
}

/* Keeps one centred marker's centres for the later passes; on the thread
   that adds the marker's first range of samples, so in marker order. */
static void keep_centres(marker_centres_t *c, const marker_job_t *job)
{
    if (c->failed) return;
    if (c->n == c->m) {
        const int64_t m = c->m ? 2 * c->m : 4096;
        float *adj = (float *)realloc(c->adj, (size_t)m * 2 * sizeof(float));
        if (!adj) {
            c->failed = 1;
            return;
        }
        c->adj = adj;
        c->m = m;
    }
    c->adj[2 * c->n] = job->adj_baf_aa;
    c->adj[2 * c->n + 1] = job->adj_baf_bb;
    c->n++;
}

static void pipeline_prepare(void *ctx, bcf1_t *rec, void *item, void *scratch)
{
    const marker_work_t *w = (const marker_work_t *)ctx;
    centre_marker(&w->st->road, rec, (marker_job_t *)item, (float *)scratch);
}

static void pipeline_add(void *ctx, const bcf1_t *, const void *item, int lo, int hi)
{
    marker_work_t *w = (marker_work_t *)ctx;
    loop_state_t *st = w->st;
    // What is kept per marker, not per sample, is kept with the first
    // range, which sees the markers in order.
    if (lo == 0) {
        if (w->centres) keep_centres(w->centres, (const marker_job_t *)item);
        if (st->road.af_id >= 0) add_tag_orientation(&st->orientation, (const marker_job_t *)item);
    }
    // The spill weighs the running estimates over the markers before this
    // one: it goes before the marker's points are added.
    if (w->spill) spill_add(w->spill, (const marker_job_t *)item, lo, hi, &st->sums);
    add_marker_points(st->road.isa, (const marker_job_t *)item, lo, hi, &st->sums, &st->calls);
}

record_pipeline_work_t marker_pipeline_work(marker_work_t *w)
{
    return record_pipeline_work_t{pipeline_prepare, pipeline_add, w};
}

/* The marker at the reader's current position: the input's record (copied
   to the pass-through output when one is open) and the marker selected,
   folded into print when there is one. 0 when the position is a marker,
   -1 when it is left out (and, with --af, when the allele-frequency file
   has no record there). */
static int position_marker(loop_state_t *st, marker_print_t *print, marker_t *m)
{
    if (!bcf_sr_has_line(st->srs, 0)) return -1;
    bcf1_t *line = bcf_sr_get_line(st->srs, 0);
    if (!line) return -1;
    check_sample_columns(st->hdr, line, st->args->input_fname);
    if (st->out_fh && bcf_write(st->out_fh, st->hdr, line) != 0)
        error("[%s] Error: cannot write to %s\n", "run", st->args->output_fname);

    bcf1_t *af_line = line;
    if (st->af_hdr) {
        if (!bcf_sr_has_line(st->srs, 1)) return -1;
        af_line = bcf_sr_get_line(st->srs, 1);
        if (af_line) check_sample_columns(st->af_hdr, af_line, st->args->af_fname);
    }
    if (select_marker(&st->road, line, af_line, &st->scratch, m) < 0) return -1;
    if (print) add_marker_print(print, st->hdr, m);
    return 0;
}

/* start_marker_job, then the pass's own count of the marker: a marker
   counts for the call rate once its genotypes are to be classified,
   whatever its BAF (a call is a call), and for where the markers lie. */
static int start_job(loop_state_t *st, const marker_t *m, marker_job_t *job)
{
    if (start_marker_job(&st->road, m, job, &st->scratch) < 0) return -1;
    job->index = st->calls.n_markers++;
    if (st->spans) note_marker_span(st->spans, m->line->rid, (int64_t)m->line->pos + 1);
    return 0;
}

void process_position(marker_pass_t *pass, marker_job_t *job, float *vals)
{
    loop_state_t *st = pass->st;
    marker_t m;
    if (position_marker(st, pass->print, &m) < 0) return;
    if (pass->pl) {
        bcf1_t **spare;
        job = (marker_job_t *)record_pipeline_item(pass->pl, &spare);
        if (!job) error("Error: cannot allocate memory for a record of %s\n", st->args->input_fname);
        if (start_job(st, &m, job) < 0) return;
        bcf_sr_swap_line(st->srs, 0, *spare);
        record_pipeline_push(pass->pl);
        return;
    }
    if (start_job(st, &m, job) < 0) return;
    pass->work->prepare(pass->work->ctx, m.line, job, vals);
    pass->work->add(pass->work->ctx, m.line, job, 0, st->n_smpls);
}

void marker_pass_begin(marker_pass_t *pass, loop_state_t *st, const record_pipeline_work_t *work,
                       size_t item_size, const char *label, marker_print_t *print)
{
    pass->st = st;
    pass->work = work;
    pass->print = print;
    pass->pl = NULL;
    const int n = st->n_smpls;
    if (st->srs->p) {
        if (record_pipeline_init(&pass->pipeline, st->srs->p->pool, n, item_size,
                                 ((size_t)n + 2) * sizeof(float), work) < 0)
            error("Failed to create threads\n");
        pass->pl = &pass->pipeline;
    }
    pass->on_pool =
        vcf_text_init(&pass->text, st->srs, st->args->n_threads, st->args->targets_overlap) == 0;
    progress_start(&pass->progress, st->args, st->srs, n, label);
}

void marker_pass_end(marker_pass_t *pass)
{
    progress_end(&pass->progress);
    if (pass->on_pool) vcf_text_free(&pass->text);
    if (pass->pl) record_pipeline_free(pass->pl);
    pass->pl = NULL;
}

} // namespace morvane
