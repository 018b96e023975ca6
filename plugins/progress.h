/*  progress.h -- the progress line of a long pass over the input, on a
    terminal only: records read, the contig and position the reader stands
    at, records per second and, when the share done can be known, the share
    and the time left. Rewritten in place a few times a second and cleared
    at the end of the pass; with standard error not a terminal nothing is
    written, so captured output is what it was without it.
*/

#ifndef MORVANE_PROGRESS_H
#define MORVANE_PROGRESS_H

#include <stddef.h>
#include <stdint.h>

#include <htslib/bgzf.h>
#include <htslib/synced_bcf_reader.h>

#include "options.h"

namespace morvane {

/* Where the share done comes from. */
enum progress_share_t {
    PROGRESS_SHARE_NONE,    // unknown: a pipe, regions that cover parts of contigs
    PROGRESS_SHARE_BYTES,   // the whole file is read: its compressed offset against its size
    PROGRESS_SHARE_RECORDS, // whole contigs read by the index: records against its counts
};

/* One pass's progress. The fields are the line's own; a caller starts it
   with progress_start, calls progress_record for each position the reader
   gives and progress_end once the pass is over. */
struct progress_t {
    int on;               // standard error is a terminal and the line is wanted
    int shown;            // a line stands on the terminal
    const char *label;    // "Morvane", "Morvane sources"
    uint64_t n_records;   // records of the input read so far
    int every;            // records between two looks at the clock
    int countdown;        // records until the next look
    double start, next;   // seconds: when the pass began, when the line is due
    int share;            // progress_share_t
    BGZF *fp;             // PROGRESS_SHARE_BYTES: the input's stream
    int64_t size;         //   and its size in bytes
    uint64_t total;       // PROGRESS_SHARE_RECORDS: the records the index counts
};

/* What the line says at one moment; share < 0 when it is not known. */
struct progress_snapshot_t {
    const char *label;
    uint64_t records;
    const char *contig;  // NULL: no record yet
    int64_t pos;         // 1-based
    double elapsed;      // seconds since the pass began
    double share;        // 0 to 1
};

/* The line's text for s in buf (size bytes, NUL-terminated), cut to at most
   width - 1 characters so that it never wraps on a terminal width columns
   wide (width <= 0: not cut). Returns the text's length. */
size_t progress_format(char *buf, size_t size, const progress_snapshot_t *s, int width);

/* Where the share done of a pass of srs, opened from args, comes from:
   sets share, fp, size and total of p. Reads no record; asks the index
   only when the reader already holds it (regions). */
void progress_measure(progress_t *p, const settings_t *args, bcf_srs_t *srs);

/* Starts a pass's progress on the reader srs: on only when standard error
   is a terminal that understands escape sequences (TERM set, not "dumb")
   and --no-progress was not given. n_smpls sets how often the clock is
   read (wide records are slow). */
void progress_start(progress_t *p, const settings_t *args, bcf_srs_t *srs, int n_smpls,
                    const char *label);

/* Draws the line when it is due; called by progress_record. */
void progress_update(progress_t *p, bcf_srs_t *srs);

/* Counts the position the reader has just given; a branch and nothing else
   when the line is off, and a look at the clock only every few records. */
static inline void progress_record(progress_t *p, bcf_srs_t *srs)
{
    if (!p->on) return;
    p->n_records += bcf_sr_has_line(srs, 0) ? 1 : 0;
    if (--p->countdown > 0) return;
    p->countdown = p->every;
    progress_update(p, srs);
}

/* The progress of a phase that reads no input but counts its own records
   to a known total (the spill's markers read back, over every group of
   flagged samples): progress_add for each n more; the line gives the
   count and the share, without a position. progress_end as for a pass. */
void progress_start_counted(progress_t *p, const settings_t *args, const char *label,
                            uint64_t total);
void progress_add(progress_t *p, uint64_t n);

/* Clears the line, when one is shown, before anything else is written. */
void progress_end(progress_t *p);

} // namespace morvane

#endif
