/*  vcf_text.h -- text VCF (plain or gzipped) parsed on the thread pool, the
    records handed to the synchronised reader in file order.

    htslib's reader parses each line on the calling thread, which holds a
    run on a text VCF at one thread. Here the calling thread reads the lines
    itself (hts_getline on the reader's own file: the same calls as htslib
    makes, so the same compressed blocks, errors and end-of-file checks) and
    hands them in batches to the pool; each batch is parsed by one job with
    a header of its own (vcf_parse writes scratch memory into the header it
    is given), and the batches come back in the order they went out. The
    records then go into the reader's buffer as its own reading would have
    put them there, one position's records and the next, and the reader
    hands them on as usual.

    A line goes to a job only when a strict look at it shows that htslib
    would parse it without a word: every key declared in the job's header
    (a contig, FILTER, INFO or FORMAT key that is not would be added to the
    header, with a warning), the header's number of sample columns, each
    value plainly of its declared type, no INFO/END. Any other line is
    parsed on the calling thread, in its turn, with the reader's header, as
    htslib would parse it: its warnings come once and in order, a line that
    does not parse sets the reader's error and the reading goes on as
    htslib's does, and a header that has grown is copied again for the jobs
    of later batches. Jobs never print and never end the process.

    A copy of a header reads its text again, and htslib warns again of a
    line it finds wrong (an invalid name, a key without a Type): the jobs'
    headers are copies, made on the calling thread, of a template taken
    while every line of the reader's header copies without a word. A
    header that starts with such a line keeps htslib's reading; once a
    record adds one, the template stays as it was, and lines with the keys
    it lacks are parsed on the calling thread.

    The first line, and every line after the first short read (the end of
    the file, a read error) or after a read that met a damaged block, are
    read and parsed on the calling thread as htslib reads them, in their
    turn: a file that stops early, or goes on after a damaged block, is
    read exactly as far as htslib reads it, and the words of htslib's
    reading of the blocks come where they come without the reading ahead.

    Targets (-t/-T) are held back from the reader and applied here, to each
    record in turn, with the reader's own overlap test (bcf_sr_regions_overlap)
    and the rule of --targets-overlap 0 or 1. Runs that this does not cover
    keep htslib's reading: no thread pool, regions through an index (-r/-R),
    a second file (--af), --targets-overlap 2, BCF input.

    int vcf_text_init(vcf_text_t *vt, bcf_srs_t *srs, int n_threads, int targets_overlap);
        srs: an opened reader (open_input), its sample subset applied;
        n_threads and targets_overlap: the run's --threads and
        --targets-overlap. 0
        when the input is read here from now on (call vcf_text_next in place
        of bcf_sr_next_line, then vcf_text_free), -1 when the run keeps
        htslib's reading (nothing to free).

    int vcf_text_next(vcf_text_t *vt);
        As bcf_sr_next_line: 1 with the next record as the reader's current
        line, 0 at the end (the reader's error state set as htslib's reader
        sets it).

    void vcf_text_free(vcf_text_t *vt);
        Waits for the jobs under way, frees the batches and gives the reader
        its targets back. Call it before the reader and its pool go.
*/

#ifndef MORVANE_VCF_TEXT_H
#define MORVANE_VCF_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <htslib/kstring.h>
#include <htslib/synced_bcf_reader.h>
#include <htslib/thread_pool.h>
#include <htslib/vcf.h>

namespace morvane {

enum {
    BATCH_GOES_ON,     // the next batch follows
    BATCH_SHORT_READ,  // then hts_getline returned < 0
    BATCH_HAND_BACK,   // the last line's read met a damaged block: read on as htslib
};

/* One batch of lines: the text, read on the calling thread; the records,
   parsed by one job with the batch's own header copy. */
struct text_batch_t {
    char *text;            // the lines, each ended by a NUL
    size_t len, cap;
    size_t *start;         // max_lines offsets into text
    uint8_t *here;         // per line: parsed by the job, to parse here, or failed
    bcf1_t **recs;         // max_lines, created on first use
    int n, max_lines;
    int end;               // BATCH_GOES_ON, or how the reading ahead ended after it
    bcf_hdr_t *hdr;        // the job's copy of the reader's header
    unsigned hdr_gen;      // the template's generation it copies
};

struct vcf_text_t {
    bcf_srs_t *srs;
    bcf_sr_t *reader;
    hts_tpool *pool;
    hts_tpool_process *queue;
    bcf_sr_regions_t *targets;  // held back from the reader; NULL: none
    int targets_overlap, targets_exclude;
    text_batch_t *batches;
    int n_batches, next_fill, in_flight;
    int ring;                   // the batches in use; 0 until the first line is read
    text_batch_t *cur;          // the batch being handed on
    int cur_line;
    size_t batch_bytes;
    int started;                // the first line has been read
    int reading_done;           // the calling thread reads no more ahead
    int after_end;              // lines now come straight from hts_getline
    bcf_hdr_t *tmpl;            // what the jobs' headers copy: the reader's header
                                // as it was when it last copied silently
    unsigned tmpl_gen;          // bumped at each new template
    int tmpl_stale;             // a line parsed here grew the header since
    int copies_differ;          // a header copy lost ids: every line parsed here
    int copies_frozen;          // the header took a line a copy would warn about
    int hdr_n_id, hdr_n_ctg, hdr_nhrec;
    kstring_t line;
};

/* The interface, as the comment at the top says; the bodies are in
   vcf_text.cpp. */
int vcf_text_init(vcf_text_t *vt, bcf_srs_t *srs, int n_threads, int targets_overlap);
int vcf_text_next(vcf_text_t *vt);
void vcf_text_free(vcf_text_t *vt);

} // namespace morvane

#endif
