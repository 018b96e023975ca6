/*  io.cpp -- the reader and the outputs (io.h).
*/

#include "io.h"

#include "file_safety.h"

#include "bcftools.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <htslib/bgzf.h>

namespace morvane {

/* The reader ends the process (status 1) when asked to seek past the
   coordinate limit of htslib's indexes: a CSI index of 2^14-base bins on
   10 levels below them. */
static const hts_pos_t max_index_coordinate = ((hts_pos_t)1 << 44) - 1;

/* Walks the regions of a list from where the reader stands: 0 when one of
   them ends before its contig's start ("1:-5", which the reader cannot seek
   to and stops on an assertion) or reaches past the index's limit. */
static int regions_in_reach(bcf_sr_regions_t *reg)
{
    while (bcf_sr_regions_next(reg) == 0)
        if (reg->end < -1 || reg->end >= max_index_coordinate) return 0;
    return 1;
}

/* htslib's reader accepts region lists that it then cannot use: one that
   names no region at all ("" or ","), whose empty list it later takes for a
   region file and reads through a null handle, and the ones that
   regions_in_reach refuses. The list the reader holds in memory is walked
   and then wound back (seeking a contig starts its regions afresh), so a
   list from a pipe is read once. A list read through its tabix index stays
   in its file, which can be opened again. */
static int regions_usable(bcf_sr_regions_t *reg, const char *list, int is_file)
{
    if (reg->nseqs <= 0 || !(reg->regs || reg->file)) return 0;
    if (reg->file) {
        bcf_sr_regions_t *again = bcf_sr_regions_init(list, is_file, 0, 1, -2);
        int ok = again && regions_in_reach(again);
        if (again) bcf_sr_regions_destroy(again);
        return ok;
    }
    const int iseq = reg->iseq, prev_seq = reg->prev_seq;
    const hts_pos_t start = reg->start, end = reg->end;
    const hts_pos_t prev_start = reg->prev_start, prev_end = reg->prev_end;
    int ok = regions_in_reach(reg);
    for (int i = 0; i < reg->nseqs; i++) bcf_sr_regions_seek(reg, reg->seq_names[i]);
    reg->iseq = iseq;
    reg->prev_seq = prev_seq;
    reg->start = start;
    reg->end = end;
    reg->prev_start = prev_start;
    reg->prev_end = prev_end;
    return ok;
}

/* Opens one more reader. A seekable compressed file without its end-of-file
   marker has been cut short: htslib finds that on opening but only warns,
   and the run would read to the cut before saying so. */
static void add_reader(bcf_srs_t *srs, const char *fname)
{
    if (!bcf_sr_add_reader(srs, fname))
        error("Failed to open %s: %s\n", fname, bcf_sr_strerror(srs->errnum));
    BGZF *fp = hts_get_bgzfp(srs->readers[srs->nreaders - 1].file);
    if (fp && fp->no_eof_block) error("Failed to open %s: %s\n", fname, bcf_sr_strerror(no_eof));
}

static void configure_reader(bcf_srs_t *srs, const settings_t *args)
{
    // bcf_sr_set_opt fails only on an option this htslib does not know.
    if (args->af_fname && (bcf_sr_set_opt(srs, BCF_SR_REQUIRE_IDX) < 0 ||
                           bcf_sr_set_opt(srs, BCF_SR_PAIR_LOGIC, BCF_SR_PAIR_EXACT) < 0))
        error("Error: cannot set the reader's options\n");
    if (args->regions_list) {
        if (bcf_sr_set_opt(srs, BCF_SR_REGIONS_OVERLAP, args->regions_overlap) < 0)
            error("Error: cannot set the reader's options\n");
        if (bcf_sr_set_regions(srs, args->regions_list, args->regions_is_file) < 0 ||
            !regions_usable(srs->regions, args->regions_list, args->regions_is_file))
            error("Failed to read the regions: %s\n", args->regions_list);
    }
    if (args->targets_list) {
        if (bcf_sr_set_opt(srs, BCF_SR_TARGETS_OVERLAP, args->targets_overlap) < 0)
            error("Error: cannot set the reader's options\n");
        if (bcf_sr_set_targets(srs, args->targets_list, args->targets_is_file, 0) < 0)
            error("Failed to read the targets: %s\n", args->targets_list);
    }
    // A negative count was refused with the other settings.
    if (bcf_sr_set_threads(srs, args->n_threads) < 0)
        error("Failed to create threads\n");
    add_reader(srs, args->input_fname);
    if (args->af_fname) add_reader(srs, args->af_fname);
}

/* The warning for the list's sample number pos (from 1) that the header
   lacks, with its name: the list is read again as bcf_hdr_set_samples read
   it (hts_readlist, past a "^"), so the number means the same. A list file
   that is not a regular file (a pipe) cannot give its names twice: then the
   warning has the number alone. Kept out of line: inlined, it changes
   what the set-up leaves on the stack, and htslib 1.16's VCF parser reads
   uninitialised values on one input of fuzz/regressions (a FORMAT key of
   NUL bytes with a sample subset), which then crashes instead of failing
   cleanly. */
__attribute__((noinline)) static void warn_unknown_sample(const settings_t *args, int pos)
{
    const char *list = args->sample_names[0] == '^' ? args->sample_names + 1 : args->sample_names;
    struct stat sb;
    int n = 0;
    char **names = NULL;
    if (!args->sample_is_file || (stat(list, &sb) == 0 && S_ISREG(sb.st_mode)))
        names = hts_readlist(list, args->sample_is_file, &n);
    if (names && pos <= n)
        fprintf(stderr, "Warning: sample #%d (%s) of the list was not found in the header\n", pos,
                names[pos - 1]);
    else
        fprintf(stderr, "Warning: sample #%d of the list was not found in the header\n", pos);
    for (int i = 0; names && i < n; i++) free(names[i]);
    free(names);
}

static void subset_samples(bcf_hdr_t *hdr, const settings_t *args, int warn)
{
    int ret = bcf_hdr_set_samples(hdr, args->sample_names, args->sample_is_file);
    if (ret < 0) error("Error parsing the list of samples: %s\n", args->sample_names);
    if (ret > 0 && (warn || args->force_samples)) {
        if (args->force_samples)
            error("Sample name mismatch: sample #%d not found in the header\n", ret);
        // The run goes on with the samples that exist, but the user hears
        // that one asked for is not in the table.
        warn_unknown_sample(args, ret);
    }
}

static int header_id(bcf_hdr_t *hdr, const char *name, const char *message)
{
    int id = bcf_hdr_id2int(hdr, BCF_DT_ID, name);
    if (id < 0) error("%s", message);
    return id;
}

static const char *header_type_name(int type)
{
    switch (type) {
    case BCF_HT_FLAG: return "Flag";
    case BCF_HT_INT: return "Integer";
    case BCF_HT_REAL: return "Float";
    default: return "String";
    }
}

/* The records' INFO values are read as the type the plugin needs: one
   declared otherwise would be read as bits of another type, or not at all,
   and every marker would silently fall out. Only an INFO declaration gives
   INFO values. */
static void require_info_type(bcf_hdr_t *hdr, int id, const char *name, int type,
                              const char *which_header, const char *role)
{
    if (!bcf_hdr_idinfo_exists(hdr, BCF_HL_INFO, id))
        error("Error: %s is not declared as an INFO field in the %s header\n", name, which_header);
    int declared = (int)bcf_hdr_id2type(hdr, BCF_HL_INFO, id);
    if (declared != type)
        error("Error: INFO/%s is declared as %s, but %s must be %s\n", name,
              header_type_name(declared), role, header_type_name(type));
}

/* Ends the run when stage_output found the name locked by another. */
static void refuse_locked(int staged, const char *fname)
{
    if (staged == STAGE_LOCKED) error("Error: another run is writing to %s\n", fname);
}

static ssize_t held_write(void *held, const char *buf, size_t n)
{
    return kputsn_(buf, n, (kstring_t *)held) < 0 ? -1 : (ssize_t)n;
}

/* A stream whose bytes go to *held. */
static FILE *held_stream(kstring_t *held)
{
    static const cookie_io_functions_t io = {NULL, held_write, NULL, NULL};
    return fopencookie(held, "w", io);
}

/* Opens a table's stream: standard output for "-", else the file, staged,
   or held until its commit where it is written in place on a file. */
FILE *open_table(const char *fname, staged_output_t *file, int hold)
{
    const int staged = stage_output(file, fname, 0);
    refuse_locked(staged, fname);
    if (staged < 0) error("Error: cannot write to %s\n", fname);
    if (strcmp(fname, "-") == 0) return stdout;
    FILE *fh = hold && stage_hold(file) ? held_stream(&file->held)
               : file->fd >= 0          ? fdopen(file->fd, "w")
                                        : fopen(fname, "w");
    if (!fh) error("Error: cannot write to %s\n", fname);
    file->fd = -1;
    return fh;
}

void commit_table(staged_output_t *file)
{
    if (stage_commit(file) < 0) error("Error: cannot write to %s\n", file->fname);
}

static void close_staged_fd(staged_output_t *f)
{
    // htslib opens the temporary again by its name.
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
}

static void vcf_output_init(vcf_output_t *out)
{
    memset(out, 0, sizeof(*out));
    staged_output_init(&out->data, NULL);
    staged_output_init(&out->index, NULL);
}

void open_output(const settings_t *args, bcf_srs_t *srs, bcf_hdr_t *hdr, vcf_output_t *out)
{
    vcf_output_init(out);
    char wmode[8];
    set_wmode(wmode, args->output_type, args->output_fname, args->clevel);
    // The file goes under the name before "##idx##", as hts_open reads it;
    // the mode and the index's name come from the name given.
    out->data_fname = data_name(args->output_fname);
    const int staged = stage_output(&out->data, out->data_fname, 1);
    refuse_locked(staged, out->data_fname);
    if (staged < 0)
        error("[%s] Error: cannot write to \"%s\": %s\n", "run", args->output_fname,
              strerror(errno));
    close_staged_fd(&out->data);
    htsFile *out_fh = hts_open(out->data.tmp ? out->data.tmp : args->output_fname, wmode);
    if (!out_fh)
        error("[%s] Error: cannot write to \"%s\": %s\n", "run", args->output_fname,
              strerror(errno));
    out->fh = out_fh;
    // This htslib builds an on-the-fly index from the writer's offsets, which
    // multi-threaded compression leaves stale: every record would point into
    // the block where indexing began. With an index the output is compressed
    // on the calling thread; the file itself is the same either way.
    // A writer that cannot take the pool compresses on the calling thread:
    // the same file, so its refusal needs no message.
    if (args->n_threads && !args->write_index)
        (void)hts_set_opt(out_fh, HTS_OPT_THREAD_POOL, srs->p);
    if (bcf_hdr_write(out_fh, hdr) < 0) error("Unable to write to output VCF file\n");
    // Only a BGZF file under a name can be indexed (init_index2 refuses the
    // rest): the index is staged beside its own name, and init_index2 is
    // handed it after "##idx##", which ends in the index's name (a .tbi
    // ending makes it TBI there).
    const char *index_for = args->output_fname;
    char *staged_name = NULL;
    if (args->write_index && *args->output_fname && strcmp(args->output_fname, "-") != 0 &&
        out_fh->format.compression == bgzf) {
        if (!(out->index_fname = output_index_name(args)))
            error("Error: cannot allocate memory for a file name\n");
        const int index_staged = stage_output(&out->index, out->index_fname, 0);
        refuse_locked(index_staged, out->index_fname);
        if (index_staged < 0) error("Error: cannot write to index %s\n", out->index_fname);
        close_staged_fd(&out->index);
        if (out->data.tmp || out->index.tmp) {
            const char *data_path = staged_path(&out->data);
            const char *index_path = staged_path(&out->index);
            staged_name = (char *)malloc(strlen(data_path) + strlen(index_path) + 8);
            if (!staged_name) error("Error: cannot allocate memory for a file name\n");
            sprintf(staged_name, "%s##idx##%s", data_path, index_path);
            index_for = staged_name;
        }
    }
    if (init_index2(out_fh, hdr, index_for, &out->index_path, args->write_index) < 0)
        error("Error: failed to initialise index for %s\n", args->output_fname);
    free(staged_name);
}

void close_output(vcf_output_t *out, const settings_t *args)
{
    if (args->write_index) {
        if (bcf_idx_save(out->fh) < 0) {
            if (hts_close(out->fh) < 0) error("Close failed %s\n", args->output_fname);
            error("Error: cannot write to index %s\n", out->index_fname);
        }
        free(out->index_path);
        out->index_path = NULL;
    }
    // The final close writes the last block and the end-of-file marker: a
    // failure here leaves a truncated file.
    if (hts_close(out->fh) < 0) error("Close failed %s\n", args->output_fname);
    out->fh = NULL;
}

/* The old index goes first, then the file comes, then its index: a run
   ended between two of the steps leaves a file without an index, never a
   file beside another's index (htslib does not check that an index is its
   file's). The index is touched once the file is in place, so that it is
   not older than the file (htslib warns of an older one). */
void commit_output(vcf_output_t *out, const settings_t *args)
{
    if (stage_remove_target(&out->index) < 0)
        error("Error: cannot write to index %s\n", out->index_fname);
    if (stage_commit(&out->data) < 0) error("Error: cannot write to %s\n", args->output_fname);
    if (out->index_fname && (stage_touch(&out->index) < 0 || stage_commit(&out->index) < 0))
        error("Error: cannot write to index %s\n", out->index_fname);
    free(out->index_fname);
    free(out->data_fname);
    out->index_fname = out->data_fname = NULL;
}

/* Closes a table's stream, flushing standard output instead of closing it. */
void close_table(FILE *fh, const char *fname)
{
    if (fh == stdout) {
        if (fflush(fh) != 0 || ferror(fh)) error("Error: cannot write to %s\n", fname);
        return;
    }
    if (fclose(fh) != 0) error("Error: cannot write to %s\n", fname);
}

/* Ends the run when the reader did not read its files whole, naming the
   file (both, when the reader cannot tell which) and why. A damaged
   compressed block (checksum, deflate data, block header) is skipped by
   htslib with a message of its own, and the reader reads on or stops as if
   at the end, its error state clear: only the file's BGZF handle keeps the
   error. Read through a pipe, a file cut at a block boundary shows only
   once the last block has been read, by the missing end-of-file marker. */
void stop_on_read_failure(bcf_srs_t *srs, const settings_t *args)
{
    for (int i = 0; i < srs->nreaders; i++) {
        BGZF *fp = hts_get_bgzfp(srs->readers[i].file);
        if (!fp) continue;
        const char *fname = i == 0 ? args->input_fname : args->af_fname, *reason = NULL;
        if (fp->errcode & (BGZF_ERR_ZLIB | BGZF_ERR_HEADER | BGZF_ERR_CRC))
            reason = "the compressed data is corrupt";
        else if (fp->errcode)
            reason = "the file cannot be read whole";
        else if (fp->no_eof_block)
            reason = bcf_sr_strerror(no_eof);
        if (reason) error("Error: failed to read %s: %s\n", fname, reason);
    }
    if (!srs->errnum) return;
    if (srs->nreaders > 1)
        error("Error: failed to read %s or %s: %s\n", args->input_fname, args->af_fname,
              bcf_sr_strerror(srs->errnum));
    error("Error: failed to read %s: %s\n", args->input_fname, bcf_sr_strerror(srs->errnum));
}

/* A BCF record carries its own count of sample columns, which htslib takes
   as it stands: every per-sample read of the header's count would run past
   a record with fewer, so such a file is corrupt. A VCF line that ends
   after INFO has no FORMAT fields and no sample columns: nothing to read.
   A sample list that keeps no sample makes htslib drop its list of the
   samples to keep, and a BCF record is then read whole, with every column
   of the file's header; a VCF line is read without any. The BCF record is
   cut to no sample here, as the VCF line is, so that nothing reads or
   writes the columns of samples the run does not have. */
void check_sample_columns(bcf_hdr_t *hdr, bcf1_t *line, const char *fname)
{
    if ((int)line->n_sample == bcf_hdr_nsamples(hdr) || (line->n_sample == 0 && line->n_fmt == 0))
        return;
    if (bcf_hdr_nsamples(hdr) == 0 && !hdr->keep_samples && hdr->nsamples_ori > 0 &&
        (int)line->n_sample == hdr->nsamples_ori) {
        if (bcf_subset(hdr, line, 0, NULL) < 0)
            error("Error: cannot allocate memory for a record of %s\n", fname);
        return;
    }
    error("Error: %s is corrupt: the record at %s:%" PRIhts_pos " has %u sample columns, the "
          "header %d\n",
          fname, bcf_seqname_safe(hdr, line), line->pos + 1, line->n_sample, bcf_hdr_nsamples(hdr));
}

void open_input(bcf_srs_t *srs, const settings_t *args, input_t *st, int warn)
{
    if (!srs) error("Error: cannot allocate the reader\n");
    configure_reader(srs, args);

    st->args = args;
    st->srs = srs;
    st->hdr = bcf_sr_get_header(srs, 0);
    st->af_hdr = args->af_fname ? bcf_sr_get_header(srs, 1) : NULL;
    if (args->sample_names) subset_samples(st->hdr, args, warn);

    st->gt_id = header_id(st->hdr, "GT", "Format GT was not found in the input header\n");
    st->baf_id = header_id(st->hdr, "BAF", "Format BAF was not found in the input header\n");
    // What bcf_get_format_values asks of the header before it looks at a
    // record: without it, no record has a usable BAF.
    st->baf_declared = bcf_hdr_idinfo_exists(st->hdr, BCF_HL_FMT, st->baf_id) &&
                       bcf_hdr_id2type(st->hdr, BCF_HL_FMT, st->baf_id) == BCF_HT_REAL;
    // A file whose BAF is of the ALT allele names no A and B alleles: they
    // are REF and ALT, and its header need not declare ALLELE_A/ALLELE_B.
    st->allele_a_id = st->allele_b_id = -1;
    if (!args->baf_of_alt) {
        st->allele_a_id = header_id(st->hdr, "ALLELE_A", "Format ALLELE_A was not found in the input header\n");
        st->allele_b_id = header_id(st->hdr, "ALLELE_B", "Format ALLELE_B was not found in the input header\n");
        require_info_type(st->hdr, st->allele_a_id, "ALLELE_A", BCF_HT_INT, "input", "an allele index");
        require_info_type(st->hdr, st->allele_b_id, "ALLELE_B", BCF_HT_INT, "input", "an allele index");
    }
    st->af_id = -1;
    if (args->af_tag) {
        st->af_id = bcf_hdr_id2int(st->af_hdr ? st->af_hdr : st->hdr, BCF_DT_ID, args->af_tag);
        if (st->af_id < 0)
            error("Format %s was not found in the allele frequency header\n", args->af_tag);
        require_info_type(st->af_hdr ? st->af_hdr : st->hdr, st->af_id, args->af_tag, BCF_HT_REAL,
                          "allele frequency", "an allele frequency");
    }
    st->n_smpls = bcf_hdr_nsamples(st->hdr);
}

void run_outputs_open(run_outputs_t *o, const char *estimate_fname, const char *sources_fname,
                      const char *sums_fname, int small_sums)
{
    memset(o, 0, sizeof(*o));
    vcf_output_init(&o->vcf);
    o->fname[TABLE_ESTIMATES] = estimate_fname;
    o->fname[TABLE_SOURCES] = sources_fname;
    o->fname[TABLE_SUMS] = sums_fname;
    for (int t = 0; t < N_TABLES; t++) {
        staged_output_init(&o->file[t], o->fname[t]);
        if (o->fname[t])
            o->fh[t] = open_table(o->fname[t], &o->file[t], t != TABLE_SUMS || small_sums);
    }
}

htsFile *run_outputs_open_vcf(run_outputs_t *o, const settings_t *args, bcf_srs_t *srs,
                              bcf_hdr_t *hdr)
{
    open_output(args, srs, hdr, &o->vcf);
    return o->vcf.fh;
}

void run_outputs_close(run_outputs_t *o, int table)
{
    close_table(o->fh[table], o->fname[table]);
    o->fh[table] = NULL;
    o->closed[table] = 1;
}

void run_outputs_close_vcf(run_outputs_t *o, const settings_t *args)
{
    if (!o->vcf.fh) return;
    close_output(&o->vcf, args);
    o->vcf_closed = 1;
}

void run_outputs_commit(run_outputs_t *o, const settings_t *args)
{
    static const int order[] = {TABLE_SUMS, TABLE_ESTIMATES, TABLE_SOURCES};
    if (o->vcf_closed) commit_output(&o->vcf, args);
    o->vcf_closed = 0;
    for (int t : order) {
        if (o->closed[t]) commit_table(&o->file[t]);
        o->closed[t] = 0;
    }
}

void run_outputs_free(run_outputs_t *o)
{
    for (staged_output_t &f : o->file) staged_output_free(&f);
    staged_output_free(&o->vcf.data);
    staged_output_free(&o->vcf.index);
}

} // namespace morvane
