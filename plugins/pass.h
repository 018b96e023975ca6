/*  pass.h -- one pass over the input: the state of the record loop, the
    loop every pass reads the input with, the steps of one position (its
    record copied to the pass-through output, its marker selected and
    handed down the marker road, on this thread or on the record
    pipeline), and the first pass's work on the pipeline.
*/

#ifndef MORVANE_PASS_H
#define MORVANE_PASS_H

#include <stddef.h>
#include <stdint.h>

#include <htslib/synced_bcf_reader.h>
#include <htslib/vcf.h>

#include "io.h"
#include "markers.h"
#include "options.h"
#include "progress.h"
#include "record_pipeline.h"
#include "shards.h"
#include "spill.h"
#include "vcf_text.h"

namespace morvane {

/* Everything the record loop reads and updates for one run. The reading
   thread alone uses the scratch; the sums are updated by one thread per
   range of samples.

   loop_state_init zeroes *st, opens the input in srs (open_input, warn as
   there) and fills the road from the settings and the header, for
   instruction set isa. loop_state_free frees the scratch, the sums and
   the call counts (those the caller set up); the reader stays the
   caller's. */
struct loop_state_t : input_t {
    marker_road_t road;
    htsFile *out_fh;       // the pass-through output; NULL without one
    sample_sums_t sums;
    call_counts_t calls;   // called NULL when not kept
    marker_scratch_t scratch;
    marker_spans_t *spans; // --sums only; NULL otherwise
    tag_orientation_t orientation;  // with a --tag, the first pass's check of its allele
};

void loop_state_init(loop_state_t *st, bcf_srs_t *srs, const settings_t *args, int warn,
                     isa_t isa);
void loop_state_free(loop_state_t *st);

/* The cluster centres of every marker the first pass centred, in the order
   it handed them on (adj[2 k], adj[2 k + 1]: AA and BB of marker k), kept
   with --sources for the later passes, which select the same markers and
   prove it: they need not centre them again. 8 bytes a marker; failed when
   memory ran out (the later passes then centre the markers themselves).
   Starts zeroed; marker_centres_free releases it. */
struct marker_centres_t {
    float *adj;
    int64_t n, m;
    int failed;
};

void marker_centres_free(marker_centres_t *c);

/* The first pass's work on the record pipeline: centre_marker on a record,
   then its points added to st's sums over a range of samples; with
   centres, each marker's centres kept there too; with a --tag, the marker
   added to st's check of the tag's allele; with spill, each range's
   classes and kept BAF written there. */
struct marker_work_t {
    loop_state_t *st;
    marker_centres_t *centres;  // NULL: not kept
    spill_t *spill;             // NULL: none
};

record_pipeline_work_t marker_pipeline_work(marker_work_t *w);

/* One pass over st's reader, as every pass reads it:

       marker_pass_t pass;
       marker_pass_begin(&pass, st, &work, item_size, label, print);
       while (marker_pass_next(&pass)) process_position(&pass, job, vals);
       marker_pass_end(&pass);

   With a thread pool the markers' work runs on the record pipeline (items
   of item_size bytes, a marker_job_t first), and a text VCF is parsed on
   the pool (vcf_text.h); progress shows on a terminal under label. print,
   when given, takes the fingerprint of the markers the pass selects. */
struct marker_pass_t {
    loop_state_t *st;
    const record_pipeline_work_t *work;
    marker_print_t *print;
    record_pipeline_t pipeline;
    record_pipeline_t *pl;  // &pipeline with a pool; NULL: every marker is done here
    vcf_text_t text;
    int on_pool;  // the text is parsed on the pool: vcf_text_next reads
    progress_t progress;
};

void marker_pass_begin(marker_pass_t *pass, loop_state_t *st, const record_pipeline_work_t *work,
                       size_t item_size, const char *label, marker_print_t *print);

/* As bcf_sr_next_line: 1 with the next record as the reader's line. */
static inline int marker_pass_next(marker_pass_t *pass)
{
    bcf_srs_t *srs = pass->st->srs;
    if (!(pass->on_pool ? vcf_text_next(&pass->text) : bcf_sr_next_line(srs))) return 0;
    progress_record(&pass->progress, srs);
    return 1;
}

/* Waits for the pipeline's last markers and tears the pass down. */
void marker_pass_end(marker_pass_t *pass);

/* The steps of the position the reader stands at: its record copied to
   the pass-through output when one is open, its marker selected
   (select_marker, start_marker_job), then the pass's work done on it,
   handed on with the record itself to the pipeline when there is one, else
   here in the same order (prepare, then add over all samples) with job (an
   item of the pass's size) and vals (n_smpls + 2 floats) as scratch. */
void process_position(marker_pass_t *pass, marker_job_t *job, float *vals);

} // namespace morvane

#endif
