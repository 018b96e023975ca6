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
        coordinating thread could not be had (nothing is left to destroy).

    void *record_pipeline_item(record_pipeline_t *pl, bcf1_t ***spare);
        The item of the next record to hand on; waits until a batch is
        free. *spare points at the slot's spare record: swap it with the
        reader's current line (bcf_sr_swap_line(srs, 0, **spare)), then
        call record_pipeline_push. The item stays the pipeline's.

    void record_pipeline_push(record_pipeline_t *pl);
        Hands on the record swapped into the slot; a full batch starts.

    void record_pipeline_finish(record_pipeline_t *pl);
        Runs what was handed on and waits until every add has returned.

    void record_pipeline_destroy(record_pipeline_t *pl);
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
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

/* Range t of n_ranges ranges of samples, cut at multiples of 16. */
static inline void pipeline_sample_range(int n_samples, int n_ranges, int t, int *lo, int *hi)
{
    const int blocks = (n_samples + 15) / 16;
    *lo = (int)((int64_t)blocks * t / n_ranges) * 16;
    *hi = (int)((int64_t)blocks * (t + 1) / n_ranges) * 16;
    if (*lo > n_samples) *lo = n_samples;
    if (*hi > n_samples) *hi = n_samples;
}

static inline void pipeline_run_chunk(record_pipeline_t *pl, record_batch_t *prepare_batch,
                                      record_batch_t *add_batch, int n_adds, int chunk,
                                      void *scratch)
{
    if (chunk < n_adds) {
        int lo, hi;
        pipeline_sample_range(pl->n_samples, pl->n_ranges, chunk, &lo, &hi);
        if (lo >= hi) return;
        for (int r = 0; r < add_batch->n; r++)
            pl->work.add(pl->work.ctx, add_batch->recs[r],
                         add_batch->items + (size_t)r * pl->item_size, lo, hi);
        return;
    }
    const int r = chunk - n_adds;
    pl->work.prepare(pl->work.ctx, prepare_batch->recs[r],
                     prepare_batch->items + (size_t)r * pl->item_size, scratch);
}

/* Takes chunks of the round under way until none is left, or (when
   wanted is not NULL) until that batch is free; the caller holds the lock,
   which is released while a chunk runs. A free scratch slot is taken for
   the time, so that no two threads share one. */
static inline void pipeline_take_chunks(record_pipeline_t *pl, const record_batch_t *wanted)
{
    const int slot = pl->free_slots[--pl->n_free];
    void *scratch = pl->scratch + (size_t)slot * pl->scratch_size;
    while (pl->next_chunk < pl->n_chunks && (!wanted || wanted->full)) {
        const int chunk = pl->next_chunk++;
        // The round cannot end, nor these change, before this chunk is done.
        record_batch_t *prepare_batch = pl->prepare_batch, *add_batch = pl->add_batch;
        const int n_adds = pl->n_adds;
        pthread_mutex_unlock(&pl->lock);
        pipeline_run_chunk(pl, prepare_batch, add_batch, n_adds, chunk, scratch);
        pthread_mutex_lock(&pl->lock);
        if (++pl->done_chunks == pl->n_chunks) pthread_cond_broadcast(&pl->changed);
    }
    pl->free_slots[pl->n_free++] = slot;
}

static inline void *pipeline_help(void *arg)
{
    record_pipeline_t *pl = (record_pipeline_t *)arg;
    pthread_mutex_lock(&pl->lock);
    pipeline_take_chunks(pl, NULL);
    if (--pl->helpers == 0) pthread_cond_broadcast(&pl->changed);
    pthread_mutex_unlock(&pl->lock);
    return NULL;
}

/* Runs the first phase of batch b and the second of batch prev (either may
   be NULL) side by side, and returns when every chunk is done. The second
   phase of one batch and the first of the next touch different records,
   and the second phases still run one batch after the other. Helpers are
   asked for only up to the pool's size, counting those still waiting to
   start; when the pool's queue is full, this thread does the work. */
static inline void pipeline_run_phases(record_pipeline_t *pl, record_batch_t *b,
                                       record_batch_t *prev)
{
    pthread_mutex_lock(&pl->lock);
    pl->prepare_batch = b;
    pl->add_batch = prev;
    pl->n_adds = prev ? pl->n_ranges : 0;
    pl->n_chunks = pl->n_adds + (b ? b->n : 0);
    pl->next_chunk = pl->done_chunks = 0;
    // A reading thread that waits for a free batch helps too.
    pthread_cond_broadcast(&pl->changed);
    const int n_pool = hts_tpool_size(pl->pool);
    const int wanted = (pl->n_chunks - 1 < n_pool ? pl->n_chunks - 1 : n_pool) - pl->helpers;
    for (int h = 0; h < wanted; h++) {
        pl->helpers++;
        if (hts_tpool_dispatch2(pl->pool, pl->queue, pipeline_help, pl, 1) < 0) {
            pl->helpers--;
            break;
        }
    }
    pipeline_take_chunks(pl, NULL);
    while (pl->done_chunks < pl->n_chunks) pthread_cond_wait(&pl->changed, &pl->lock);
    pthread_mutex_unlock(&pl->lock);
}

static inline void pipeline_release(record_pipeline_t *pl, record_batch_t *b)
{
    pthread_mutex_lock(&pl->lock);
    b->n = 0;
    b->full = 0;
    pthread_cond_broadcast(&pl->changed);
    pthread_mutex_unlock(&pl->lock);
}

static inline void *pipeline_coordinate(void *arg)
{
    record_pipeline_t *pl = (record_pipeline_t *)arg;
    record_batch_t *prev = NULL;
    for (int next = 0;; next = (next + 1) % PIPELINE_BATCHES) {
        record_batch_t *b = &pl->batches[next];
        pthread_mutex_lock(&pl->lock);
        while (!b->full && !pl->finished) pthread_cond_wait(&pl->changed, &pl->lock);
        const int full = b->full;
        pthread_mutex_unlock(&pl->lock);
        // The reading thread marks the last batch full before it finishes,
        // so an empty slot after the finish means all batches are in.
        if (!full) b = NULL;
        pipeline_run_phases(pl, b, prev);
        if (prev) pipeline_release(pl, prev);
        if (!b) return NULL;
        prev = b;
    }
}

static inline void pipeline_free(record_pipeline_t *pl)
{
    for (int i = 0; i < PIPELINE_BATCHES; i++) {
        record_batch_t *b = &pl->batches[i];
        if (b->recs)
            for (int r = 0; r < pl->max_records; r++)
                if (b->recs[r]) bcf_destroy(b->recs[r]);
        free(b->recs);
        free(b->items);
    }
    free(pl->scratch);
    free(pl->free_slots);
    if (pl->queue) hts_tpool_process_destroy(pl->queue);
}

static inline int record_pipeline_init(record_pipeline_t *pl, hts_tpool *pool, int n_samples,
                                       size_t item_size, size_t scratch_size,
                                       const record_pipeline_work_t *work)
{
    memset(pl, 0, sizeof(*pl));
    pl->pool = pool;
    pl->work = *work;
    pl->n_samples = n_samples;
    // Items are laid end to end: keep each one aligned for its doubles.
    pl->item_size = (item_size + 15) & ~(size_t)15;
    pl->scratch_size = (scratch_size + 63) & ~(size_t)63;
    const int n_pool = hts_tpool_size(pool);
    pl->n_slots = n_pool + 2;
    // A few ranges for each thread, so that one that starts late or runs
    // slow leaves its share to the others; but at least 512 samples a range:
    // a range reads a stretch of every record of the batch, records that
    // other threads wrote, and on short stretches the time goes in cache
    // misses (ranges of 64 samples made a run with 8 threads 1.4 times as
    // long).
    const int by_threads = 4 * (n_pool + 1), by_size = n_samples / 512;
    pl->n_ranges = by_size < 1 ? 1 : by_size < by_threads ? by_size : by_threads;
    // 2^18 sample-records a batch: enough that hand-over costs stay small,
    // few enough that the batches in flight stay a few MiB. Wide records
    // need no more a batch: their add phase splits by samples anyway.
    const int n = n_samples > 0 ? n_samples : 1;
    int per_batch = (1 << 18) / n;
    pl->max_records = per_batch < 1 ? 1 : per_batch > 1024 ? 1024 : per_batch;
    pl->queue = hts_tpool_process_init(pool, 2 * pl->n_slots, 1);
    pl->scratch = (uint8_t *)malloc(pl->scratch_size * pl->n_slots + 1);
    pl->free_slots = (int *)malloc(sizeof(int) * pl->n_slots);
    int ok = pl->queue && pl->scratch && pl->free_slots;
    for (int i = 0; ok && i < pl->n_slots; i++) pl->free_slots[pl->n_free++] = i;
    for (int i = 0; ok && i < PIPELINE_BATCHES; i++) {
        record_batch_t *b = &pl->batches[i];
        b->recs = (bcf1_t **)calloc(pl->max_records, sizeof(bcf1_t *));
        b->items = (uint8_t *)calloc(pl->max_records, pl->item_size);
        ok = b->recs && b->items;
    }
    if (ok) {
        pthread_mutex_init(&pl->lock, NULL);
        pthread_cond_init(&pl->changed, NULL);
        if (pthread_create(&pl->coordinator, NULL, pipeline_coordinate, pl) != 0) {
            pthread_cond_destroy(&pl->changed);
            pthread_mutex_destroy(&pl->lock);
            ok = 0;
        }
    }
    if (!ok) {
        pipeline_free(pl);
        memset(pl, 0, sizeof(*pl));
        return -1;
    }
    return 0;
}

static inline void *record_pipeline_item(record_pipeline_t *pl, bcf1_t ***spare)
{
    record_batch_t *b = &pl->batches[pl->fill];
    if (!pl->filling) {
        pthread_mutex_lock(&pl->lock);
        // Rather than wait for the batch, take chunks of the round that
        // holds it up.
        while (b->full) {
            if (pl->next_chunk < pl->n_chunks)
                pipeline_take_chunks(pl, b);
            else
                pthread_cond_wait(&pl->changed, &pl->lock);
        }
        pthread_mutex_unlock(&pl->lock);
        pl->filling = 1;
    }
    bcf1_t **slot = &b->recs[b->n];
    // A spare the reader can read into; records come back with their
    // buffers, so after the first batches nothing is allocated.
    if (!*slot) *slot = bcf_init();
    *spare = *slot ? slot : NULL;
    return *slot ? b->items + (size_t)b->n * pl->item_size : NULL;
}

static inline void pipeline_hand_on(record_pipeline_t *pl, record_batch_t *b)
{
    pthread_mutex_lock(&pl->lock);
    b->full = 1;
    pthread_cond_broadcast(&pl->changed);
    pthread_mutex_unlock(&pl->lock);
    pl->fill = (pl->fill + 1) % PIPELINE_BATCHES;
    pl->filling = 0;
}

static inline void record_pipeline_push(record_pipeline_t *pl)
{
    record_batch_t *b = &pl->batches[pl->fill];
    if (++b->n == pl->max_records) pipeline_hand_on(pl, b);
}

static inline void record_pipeline_finish(record_pipeline_t *pl)
{
    if (pl->joined || !pl->free_slots) return;
    record_batch_t *b = &pl->batches[pl->fill];
    if (pl->filling && b->n > 0) pipeline_hand_on(pl, b);
    pthread_mutex_lock(&pl->lock);
    pl->finished = 1;
    pthread_cond_broadcast(&pl->changed);
    pthread_mutex_unlock(&pl->lock);
    pthread_join(pl->coordinator, NULL);
    // Helpers that the pool has not started yet will find no work, but they
    // still hold the pipeline.
    pthread_mutex_lock(&pl->lock);
    while (pl->helpers > 0) pthread_cond_wait(&pl->changed, &pl->lock);
    pthread_mutex_unlock(&pl->lock);
    pl->joined = 1;
}

static inline void record_pipeline_destroy(record_pipeline_t *pl)
{
    if (!pl->free_slots) return;
    record_pipeline_finish(pl);
    pthread_cond_destroy(&pl->changed);
    pthread_mutex_destroy(&pl->lock);
    pipeline_free(pl);
    memset(pl, 0, sizeof(*pl));
}

} // namespace morvane

#endif
