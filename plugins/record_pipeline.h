/*  record_pipeline.h -- records handed from the reading thread to a thread
    pool in batches, their per-sample results added in record order.

    The reading thread reads and selects; every record it hands on is taken
    out of the reader without a copy (the reader gets a spare record in its
    place) and goes into the batch being filled. A full batch goes to a
    coordinating thread, which runs it in two phases, with the help of
    htslib's thread pool, while the reading thread fills the next batch:

      1. prepare, over the records: once per record, with the record, its
         item and a scratch that no other thread uses meanwhile;
      2. add, over ranges of samples: for every record of the batch in
         order, add(record, item, lo, hi) for the range [lo, hi).

    The second phase of a batch runs beside the first phase of the next one.
    Second phases run one batch after another, so each sample's
    accumulations see the records in the order they were handed on, as a
    single thread calling prepare and then add(0, n_samples) for every
    record would: results do not depend on the number of threads, nor on
    which thread ran what. Ranges start at multiples of 16 samples, so that
    per-sample float arrays of different ranges do not share cache lines.

    The pool's threads also decompress the input, so the coordinating thread
    never waits for a helper to start: it does the work itself until none is
    left, and the helpers take their share when the pool runs them. A
    reading thread that finds no free batch takes chunks too, instead of
    waiting for the round that holds its batch.

    int record_pipeline_init(record_pipeline_t *pl, hts_tpool *pool, int n_samples,
                             size_t item_size, size_t scratch_size,
                             const record_pipeline_work_t *work);
        pool: the pool to run on (the reader's); n_samples >= 0; item_size
        bytes of item per record, filled by the reading thread before
        hand-over and by prepare; scratch_size bytes of scratch for each
        thread. Batches hold about 2^18 sample-records, at least 1 and at
        most 1024 records; 4 batches exist, so memory does not grow with
        the number of records. Returns 0, or -1 when memory or the
        coordinating thread could not be had (nothing is left to free).

    void *record_pipeline_item(record_pipeline_t *pl, bcf1_t ***spare);
        The item of the next record to hand on; waits until a batch is
        free. *spare points at the slot's spare record: swap it with the
        reader's current line (bcf_sr_swap_line(srs, 0, **spare)), then
        call record_pipeline_push. The item stays the pipeline's.

    void record_pipeline_push(record_pipeline_t *pl);
        Hands on the record swapped into the slot; a full batch starts.

    void record_pipeline_finish(record_pipeline_t *pl);
        Runs what was handed on and waits until every add has returned.

    void record_pipeline_free(record_pipeline_t *pl);
        Finishes if needed, then frees the batches and their records. Call
        it before the pool is destroyed.

    The callbacks run on the pool's threads and the coordinating thread:
    prepare may change its record and item; add may only read them and
    write the accumulations of samples lo .. hi-1. They must not end the
    process (there is no way back from a worker).
*/

#ifndef MORVANE_RECORD_PIPELINE_H
#define MORVANE_RECORD_PIPELINE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <htslib/thread_pool.h>
#include <htslib/vcf.h>

namespace morvane {

struct record_pipeline_work_t {
    void (*prepare)(void *ctx, bcf1_t *rec, void *item, void *scratch);
    void (*add)(void *ctx, const bcf1_t *rec, const void *item, int lo, int hi);
    void *ctx;
};

enum { PIPELINE_BATCHES = 4 };

struct record_batch_t {
    bcf1_t **recs;  // max_records, created on first use
    uint8_t *items; // max_records * item_size
    int n;
    int full;       // handed to the coordinating thread, not yet done
};

/* The pool's threads and the coordinating thread share the work of a round
   (the first phase of one batch and the second of the batch before) in
   chunks, taken one at a time: a record of the first phase, or a range of
   samples of the second. The coordinating thread takes chunks until none
   is left, so a round never waits for a helper that the pool has not
   started yet (its threads also decompress the input); a helper that starts
   late takes what is left of whichever round is under way, or nothing. */
struct record_pipeline_t {
    hts_tpool *pool;
    hts_tpool_process *queue;
    record_pipeline_work_t work;
    int n_samples, max_records;
    int n_slots;               // scratch slots: the pool's threads, the coordinating one and the reading one
    int n_ranges;              // ranges of samples of a second phase
    size_t item_size, scratch_size;
    uint8_t *scratch;          // n_slots * scratch_size
    int *free_slots, n_free;
    record_batch_t batches[PIPELINE_BATCHES];
    int fill;                  // the batch the reading thread fills
    int filling;               // it has been taken for filling
    int finished;              // no more records will come
    int joined;
    // The round under way, under lock: chunks [0, n_adds) are the ranges of
    // add_batch, then one chunk for each record of prepare_batch.
    record_batch_t *prepare_batch, *add_batch;
    int n_adds, n_chunks, next_chunk, done_chunks;
    int helpers;               // dispatched to the pool and not yet returned
    pthread_mutex_t lock;
    pthread_cond_t changed;
    pthread_t coordinator;
};

/* The interface, as the comment at the top says; the bodies are in
   record_pipeline.cpp. */
int record_pipeline_init(record_pipeline_t *pl, hts_tpool *pool, int n_samples, size_t item_size,
                         size_t scratch_size, const record_pipeline_work_t *work);
void *record_pipeline_item(record_pipeline_t *pl, bcf1_t ***spare);
void record_pipeline_push(record_pipeline_t *pl);
void record_pipeline_finish(record_pipeline_t *pl);
void record_pipeline_free(record_pipeline_t *pl);

} // namespace morvane

#endif
