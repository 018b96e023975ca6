/*  record_pipeline.cpp -- the hand-over of records to the thread pool in
    batches and the two phases of each round (record_pipeline.h).
*/

#include "record_pipeline.h"

#include <stdlib.h>
#include <string.h>

namespace morvane {

/* Range t of n_ranges ranges of samples, cut at multiples of 16. */
static void pipeline_sample_range(int n_samples, int n_ranges, int t, int *lo, int *hi)
{
    const int blocks = (n_samples + 15) / 16;
    *lo = (int)((int64_t)blocks * t / n_ranges) * 16;
    *hi = (int)((int64_t)blocks * (t + 1) / n_ranges) * 16;
    if (*lo > n_samples) *lo = n_samples;
    if (*hi > n_samples) *hi = n_samples;
}

static void pipeline_run_chunk(record_pipeline_t *pl, record_batch_t *prepare_batch,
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
static void pipeline_take_chunks(record_pipeline_t *pl, const record_batch_t *wanted)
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

static void *pipeline_help(void *arg)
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
static void pipeline_run_phases(record_pipeline_t *pl, record_batch_t *b,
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

static void pipeline_release(record_pipeline_t *pl, record_batch_t *b)
{
    pthread_mutex_lock(&pl->lock);
    b->n = 0;
    b->full = 0;
    pthread_cond_broadcast(&pl->changed);
    pthread_mutex_unlock(&pl->lock);
}

static void *pipeline_coordinate(void *arg)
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

static void pipeline_free_parts(record_pipeline_t *pl)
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

int record_pipeline_init(record_pipeline_t *pl, hts_tpool *pool, int n_samples, size_t item_size,
                         size_t scratch_size, const record_pipeline_work_t *work)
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
        pipeline_free_parts(pl);
        memset(pl, 0, sizeof(*pl));
        return -1;
    }
    return 0;
}

void *record_pipeline_item(record_pipeline_t *pl, bcf1_t ***spare)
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

static void pipeline_hand_on(record_pipeline_t *pl, record_batch_t *b)
{
    pthread_mutex_lock(&pl->lock);
    b->full = 1;
    pthread_cond_broadcast(&pl->changed);
    pthread_mutex_unlock(&pl->lock);
    pl->fill = (pl->fill + 1) % PIPELINE_BATCHES;
    pl->filling = 0;
}

void record_pipeline_push(record_pipeline_t *pl)
{
    record_batch_t *b = &pl->batches[pl->fill];
    if (++b->n == pl->max_records) pipeline_hand_on(pl, b);
}

void record_pipeline_finish(record_pipeline_t *pl)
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

void record_pipeline_free(record_pipeline_t *pl)
{
    if (!pl->free_slots) return;
    record_pipeline_finish(pl);
    pthread_cond_destroy(&pl->changed);
    pthread_mutex_destroy(&pl->lock);
    pipeline_free_parts(pl);
    memset(pl, 0, sizeof(*pl));
}

} // namespace morvane
