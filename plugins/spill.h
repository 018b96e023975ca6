/*  spill.h -- what the first pass of --sources keeps for the source scores,
    so that the input is read once: a file of every sample's genotype class
    at every marker with BAF, each such marker's frequency and cluster
    centres, and the BAF of the samples that may be flagged.

    The classes are the pair sums' own bit planes (source_spilled_t):
    per sample and block of 64 markers, the low and the high bit of its
    class, 2 bits a sample and marker. The BAF is kept for a sample as long
    as its running estimate may still reach --source-min: every sample's
    for the first SPILL_DECIDE_EVERY markers, then, at every multiple of
    that many, a sample with at least SPILL_MIN_POINTS points whose
    estimate lies more than SPILL_MARGIN standard errors below --source-min
    is dropped for good. A flagged sample whose BAF was kept throughout is
    scored from the spill with exactly the points a second pass would find;
    the others are scored by a second pass, so the table never depends on
    the rule.

    The workers that add a range of samples' points write that range's
    bytes, in marker order, to a stream of their own (a range's markers are
    added by one thread at a time, in order), buffered and appended to the
    file in chunks; the file is unlinked from the start (O_TMPFILE, or
    removed as soon as made), so no exit leaves it behind. A write that
    fails (a full disk) gives up the spill, never the run; so does a spill
    past the room it checked for when less than as much again stays free.

    Use:
        spill_t sp;
        spill_open(&sp, args, n_smpls)        zeroes sp; with --sources and
                                              without --no-spill, makes the file
                                              (an unusable --spill-dir ends the
                                              process; a short folder warns and
                                              leaves sp unused)
        spill_add(&sp, job, lo, hi, sums)     for every marker, from the
                                              first pass's work on each range,
                                              before its points go to sums
                                              (with the double sums kept)
        spill_finish(&sp)                     after the pass: 0 when usable,
                                              else -1 (warned once)
        spill_kept_all(&sp, i)                sample i's BAF kept throughout
        spill_score(&sp, flagged, n, sums, pool, n_groups, progress)
                                              the source sums of n flagged
                                              samples, each kept throughout
        spill_free(&sp)
*/

#ifndef MORVANE_SPILL_H
#define MORVANE_SPILL_H

#include <stddef.h>
#include <stdint.h>

#include <htslib/thread_pool.h>

#include "markers.h"
#include "options.h"
#include "progress.h"
#include "sample_sums.h"
#include "source_scores.h"

namespace morvane {

/* Spilled markers between two looks at the running estimates; the BAF of
   every sample is kept for the first ones. */
enum { SPILL_DECIDE_EVERY = 2048 };

/* The fewest points before a sample's BAF may be dropped: below it the
   standard error says little. */
enum { SPILL_MIN_POINTS = 200 };

/* Standard errors of the running estimate below --source-min from which a
   sample's BAF is dropped: the estimate of the whole pass moves from the
   running one by less than one such error, on Gaussian noise. */
static constexpr double SPILL_MARGIN = 4.0;

/* Bytes a range buffers before its bytes go to the file. */
enum { SPILL_CHUNK = 1 << 18 };

/* One range of samples' bytes, in the order written: per marker (with
   the range of sample 0 first, the marker's frequency and centres, 16
   bytes) the BAF of its kept samples, then at each block's end (or the
   pass's) the block's planes of its samples. */
struct spill_stream_t {
    int lo, hi;       // the samples; classes NULL until the range's first marker
    int64_t n;        // markers spilled
    uint8_t *buf;     // bytes not yet in the file
    size_t len, cap;
    int64_t *chunk_at;  // where each of its chunks lies in the file, in order
    uint32_t *chunk_len;
    int n_chunks, m_chunks;
    uint8_t *classes;   // 64 (hi - lo): the block's classes, a row of 64 per sample
    int *kept;          // the range's samples whose BAF is kept, in order
    int n_kept;
};

struct spill_t {
    int fd;               // -1: no spill
    int n_smpls;
    double source_min;
    const char *dir;      // the spill's folder, for messages
    spill_stream_t *streams;  // n_smpls / 16 + 1: the range that starts at sample 16 k
    int64_t *drop_at;     // per sample: the first marker whose BAF is not kept (INT64_MAX: none)
    int64_t room;         // the bytes checked for before the pass (0: not known)
    int64_t end;          // bytes the chunks hold (taken atomically)
    int error;            // errno of the first failure, or -1: it outgrew its room (set atomically); 0: none
    int64_t n_markers;    // after spill_finish: markers spilled
};

void spill_open(spill_t *sp, const settings_t *args, int n_smpls);

void spill_add(spill_t *sp, const marker_job_t *job, int lo, int hi, const sample_sums_t *sums);

int spill_finish(spill_t *sp);

static inline int spill_kept_all(const spill_t *sp, int i) { return sp->drop_at[i] == INT64_MAX; }

/* Adds to sums (source_sums_init for these n_flagged samples) every
   spilled marker, as a second pass would, from the spill; with a pool the
   flagged samples are split into n_groups groups, each a job of the pool
   for every run of blocks read back, while this thread reads the next;
   each marker read back is added to progress (when not NULL). 0, or -1
   when the file could not be read back or the pool refused a job. */
int spill_score(const spill_t *sp, const int *flagged, int n_flagged, source_sums_t *sums,
                hts_tpool *pool, int n_groups, progress_t *progress);

void spill_free(spill_t *sp);

} // namespace morvane

#endif
