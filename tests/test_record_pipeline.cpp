/*  The record pipeline on its own, with work slow enough that the reading
    thread fills every batch and has to wait: then it takes chunks of the
    round that holds it up, beside the coordinating thread and the pool's.
    Whoever runs what, every record must be prepared once, with a scratch
    no other thread holds at the time, and each sample must see the
    records' adds in the order they were handed on. The adds fold the
    record numbers into an order-sensitive hash per sample, so a record
    added twice, skipped or out of order changes it. */

#include "plugins/record_pipeline.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <vector>

using namespace morvane;

namespace {

struct item_t {
    int64_t record;  // set by the reading thread
    uint64_t mixed;  // set by prepare
};

struct run_t {
    int n_samples;
    int n_records;
    pthread_t reader;
    std::atomic<int> prepared_by_reader{0};
    std::atomic<int> shared_scratch{0};
    std::unique_ptr<std::atomic<int>[]> times_prepared;
    std::vector<uint64_t> hash;
};

uint64_t mix(int64_t record) { return (uint64_t)record * 0x9E3779B97F4A7C15ull + 1; }

void pause_a_little()
{
    struct timespec t = {0, 200000};
    nanosleep(&t, NULL);
}

void prepare(void *ctx, bcf1_t *rec, void *item, void *scratch)
{
    run_t *run = (run_t *)ctx;
    item_t *it = (item_t *)item;
    // Another thread with the same scratch would overwrite the mark.
    volatile int64_t *mark = (volatile int64_t *)scratch;
    *mark = it->record;
    if (pthread_equal(pthread_self(), run->reader)) run->prepared_by_reader++;
    if (rec->pos == it->record && it->record >= 0 && it->record < run->n_records)
        run->times_prepared[it->record]++;
    it->mixed = mix(it->record);
    pause_a_little();
    if (*mark != it->record) run->shared_scratch++;
}

void add(void *ctx, const bcf1_t *, const void *item, int lo, int hi)
{
    run_t *run = (run_t *)ctx;
    const item_t *it = (const item_t *)item;
    for (int s = lo; s < hi; s++) run->hash[s] = run->hash[s] * 31 + it->mixed + (uint64_t)s;
}

/* Hands on n_records records through a pipeline on a pool of n_threads. */
void run_pipeline(run_t *run, int n_threads)
{
    run->reader = pthread_self();
    run->times_prepared.reset(new std::atomic<int>[run->n_records]());
    run->hash.assign(run->n_samples, 0);
    hts_tpool *pool = hts_tpool_init(n_threads);
    ASSERT_NE(pool, nullptr);
    record_pipeline_t pl;
    const record_pipeline_work_t work = {prepare, add, run};
    ASSERT_EQ(record_pipeline_init(&pl, pool, run->n_samples, sizeof(item_t),
                                   sizeof(int64_t), &work),
              0);
    // The reader's current record, as bcf_sr_swap_line would trade it.
    bcf1_t *line = bcf_init();
    for (int r = 0; r < run->n_records; r++) {
        line->pos = r;
        bcf1_t **spare;
        item_t *it = (item_t *)record_pipeline_item(&pl, &spare);
        ASSERT_NE(it, nullptr);
        it->record = r;
        bcf1_t *t = *spare;
        *spare = line;
        line = t;
        record_pipeline_push(&pl);
    }
    record_pipeline_finish(&pl);
    record_pipeline_free(&pl);
    bcf_destroy(line);
    hts_tpool_destroy(pool);
}

TEST(RecordPipeline, EveryRecordOnceAndInOrderWhoeverRunsIt)
{
    // 2^14 samples: 16 records a batch, so 400 records make 25 batches.
    const int n_samples = 1 << 14, n_records = 400;
    std::vector<uint64_t> expected(n_samples, 0);
    for (int r = 0; r < n_records; r++)
        for (int s = 0; s < n_samples; s++) expected[s] = expected[s] * 31 + mix(r) + (uint64_t)s;
    for (int n_threads : {1, 2, 4}) {
        SCOPED_TRACE(n_threads);
        run_t run;
        run.n_samples = n_samples;
        run.n_records = n_records;
        run_pipeline(&run, n_threads);
        int prepared_once = 0;
        for (int r = 0; r < n_records; r++) prepared_once += run.times_prepared[r] == 1;
        EXPECT_EQ(prepared_once, n_records);
        EXPECT_EQ(run.shared_scratch, 0);
        EXPECT_TRUE(run.hash == expected);
        // Each prepare sleeps and the reading thread has nothing else to
        // do: it fills the four batches at once, then must help.
        EXPECT_GT(run.prepared_by_reader, 0);
    }
}

TEST(RecordPipeline, NoRecordsAndNoSamples)
{
    for (int n_samples : {0, 5}) {
        SCOPED_TRACE(n_samples);
        run_t run;
        run.n_samples = n_samples;
        run.n_records = n_samples ? 0 : 3;
        run_pipeline(&run, 2);
        for (int r = 0; r < run.n_records; r++) EXPECT_EQ(run.times_prepared[r], 1);
        EXPECT_TRUE(run.hash == std::vector<uint64_t>(n_samples, 0));
    }
}

} // namespace
