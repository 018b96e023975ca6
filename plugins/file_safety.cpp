/*  file_safety.cpp -- which file a name stands for, and the checks of
    file_safety.h on the outputs and on the files read twice.
*/

#include "file_safety.h"

#include "bcftools.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <htslib/hts.h>

namespace morvane {

/* Which file a name on the command line stands for: an existing file by its
   device and inode (so that every name of it compares equal), a file not yet
   there by its folder and last component, or unknown (a folder that is not
   there, a URL), which compares equal to nothing. */
struct file_id_t {
    enum { UNKNOWN, EXISTING, NEW } kind;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    const char *base;  // last component of a new file's name
};

static file_id_t file_id(const char *fname, int std_fd)
{
    file_id_t id = {file_id_t::UNKNOWN, 0, 0, 0, NULL};
    struct stat sb;
    if (strcmp(fname, "-") == 0 ? fstat(std_fd, &sb) == 0 : stat(fname, &sb) == 0) {
        id.kind = file_id_t::EXISTING;
        id.dev = sb.st_dev;
        id.ino = sb.st_ino;
        id.mode = sb.st_mode;
        return id;
    }
    if (errno != ENOENT) return id;
    const char *slash = strrchr(fname, '/');
    if (!slash) {
        if (stat(".", &sb) != 0) return id;
    } else {
        char *dir = strndup(fname, slash == fname ? 1 : (size_t)(slash - fname));
        if (!dir) error("Error: cannot allocate memory for a file name\n");
        int ret = stat(dir, &sb);
        free(dir);
        if (ret != 0) return id;
    }
    id.kind = file_id_t::NEW;
    id.dev = sb.st_dev;
    id.ino = sb.st_ino;
    id.base = slash ? slash + 1 : fname;
    return id;
}

/* 1 when writing to one would overwrite or interleave with the other. A
   character device (a terminal, /dev/null) holds nothing to overwrite. */
static int same_file(const file_id_t *a, const file_id_t *b)
{
    if (a->kind != b->kind || a->kind == file_id_t::UNKNOWN) return 0;
    if (a->dev != b->dev || a->ino != b->ino) return 0;
    if (a->kind == file_id_t::NEW) return strcmp(a->base, b->base) == 0;
    return !S_ISCHR(a->mode);
}

/* The options that name a list, which may be a file: regions, targets and
   samples. A target or sample file named after "^" is one to exclude. */
struct list_option_t {
    const char *list;
    int is_file;
    int may_exclude;
    const char *name;
};

enum { N_LIST_OPTIONS = 3 };

static void list_options(const settings_t *args, list_option_t lists[N_LIST_OPTIONS])
{
    lists[0] = {args->regions_list, args->regions_is_file, 0, "regions"};
    lists[1] = {args->targets_list, args->targets_is_file, 1, "targets"};
    lists[2] = {args->sample_names, args->sample_is_file, 1, "samples"};
}

/* The file a list option names; NULL when it gives its list inline. */
static const char *list_file(const list_option_t *l)
{
    if (!l->list || !l->is_file) return NULL;
    return l->may_exclude && l->list[0] == '^' ? l->list + 1 : l->list;
}

/* A region, target or sample list is read when the reader is set up, and
   read again by the second pass of --sources (a target list may be read
   as the records go): an output on it would be read in its place. */
static void refuse_list_output(const settings_t *args, const file_id_t *out, const char *what,
                               const char *fname)
{
    list_option_t lists[N_LIST_OPTIONS];
    list_options(args, lists);
    for (const auto &l : lists) {
        const char *list_fname = list_file(&l);
        if (!list_fname) continue;
        const file_id_t id = file_id(list_fname, STDIN_FILENO);
        if (same_file(out, &id))
            error("Error: the %s %s is the %s file %s\n", what, fname, l.name, list_fname);
    }
}

/* The index that --write-index writes beside the VCF output, named as
   init_index2 names it: the part after "##idx##", else the output's name
   with .tbi (TBI asked for a VCF) or .csi. NULL without an index. */
static char *output_index_name(const settings_t *args)
{
    if (!args->write_index || !args->output_fname) return NULL;
    const char *delim = strstr(args->output_fname, "##idx##");
    if (delim) return strdup(delim + strlen("##idx##"));
    const int is_bcf = hts_bcf_wmode2(args->output_type, args->output_fname)[1] == 'b';
    const char *suffix = (args->write_index & 127) == HTS_FMT_TBI && !is_bcf ? "tbi" : "csi";
    char *name = (char *)malloc(strlen(args->output_fname) + 5);
    if (name) sprintf(name, "%s.%s", args->output_fname, suffix);
    return name;
}

/* One file the run writes, with the names its messages give it. */
struct output_file_t {
    const char *fname;
    const char *name;         // "the estimates file X ..."
    const char *stream_name;  // "the estimates and ... cannot both be written ..."
    file_id_t id;
};

/* Outputs are opened (and emptied) before the input is read: one that names
   an input would wipe it, and two outputs on one file, or both on standard
   output, would write into each other. Each output is checked against the
   files read and against the outputs before it. */
void refuse_clobbering(const settings_t *args)
{
    const file_id_t input = file_id(args->input_fname, STDIN_FILENO);
    const file_id_t af = args->af_fname ? file_id(args->af_fname, STDIN_FILENO) : file_id_t();
    output_file_t outs[3];
    int n_outs = 0;
    outs[n_outs++] = {args->estimate_fname, "estimates file", "estimates", file_id_t()};
    if (args->sources_fname)
        outs[n_outs++] = {args->sources_fname, "sources file", "sources", file_id_t()};
    const int n_tables = n_outs;
    if (args->output_fname)
        outs[n_outs++] = {args->output_fname, "VCF output", "VCF output", file_id_t()};
    for (int k = 0; k < n_outs; k++) {
        output_file_t *o = &outs[k];
        for (int p = 0; p < k; p++)
            if (strcmp(o->fname, "-") == 0 && strcmp(outs[p].fname, "-") == 0)
                error("Error: the %s and the %s cannot both be written to standard output\n",
                      o->stream_name, outs[p].stream_name);
        o->id = file_id(o->fname, STDOUT_FILENO);
        if (same_file(&o->id, &input))
            error("Error: the %s %s is the input file %s\n", o->name, o->fname, args->input_fname);
        if (args->af_fname && same_file(&o->id, &af))
            error("Error: the %s %s is the allele frequency file %s\n", o->name, o->fname,
                  args->af_fname);
        for (int p = 0; p < k; p++)
            if (same_file(&o->id, &outs[p].id))
                error("Error: the %s %s and the %s %s are the same file\n", o->name, o->fname,
                      outs[p].name, outs[p].fname);
        refuse_list_output(args, &o->id, o->name, o->fname);
    }
    // The index is written once the output is closed, over whatever an open
    // table has put there, and the table is then written over the index.
    if (!args->output_fname || !args->write_index) return;
    char *index_fname = output_index_name(args);
    if (!index_fname) error("Error: cannot allocate memory for a file name\n");
    const file_id_t index = file_id(index_fname, STDOUT_FILENO);
    for (int k = 0; k < n_tables; k++)
        if (same_file(&outs[k].id, &index))
            error("Error: the %s %s is the index %s of the VCF output\n", outs[k].name,
                  outs[k].fname, index_fname);
    free(index_fname);
}

/* The second pass opens the input again by its name, which standard input,
   a pipe or a terminal cannot give. */
static void check_rereadable(const char *fname)
{
    if (strcmp(fname, "-") == 0)
        error("Error: --sources reads the input twice, which standard input cannot give: name "
              "the input file\n");
    struct stat sb;
    if (stat(fname, &sb) == 0 && !S_ISREG(sb.st_mode))
        error("Error: --sources reads the input twice, which %s cannot give: it is not a "
              "regular file\n",
              fname);
}

/* The second pass reads the region, target and sample lists again too: one
   from a pipe would be empty by then, and the two passes would disagree. A
   list that names a file that is not there fails in the first pass. */
void check_sources_rereadable(const settings_t *args)
{
    check_rereadable(args->input_fname);
    list_option_t lists[N_LIST_OPTIONS];
    list_options(args, lists);
    for (const auto &l : lists) {
        const char *fname = list_file(&l);
        struct stat sb;
        if (fname && (strcmp(fname, "-") == 0 || (stat(fname, &sb) == 0 && !S_ISREG(sb.st_mode))))
            error("Error: --sources reads the %s list twice, which %s cannot give: it is not a "
                  "regular file\n",
                  l.name, fname);
    }
}

/* A file's stamp, looked up by name as the reader opens it. A name that
   is not a local file (a URL) has none: the markers' fingerprint alone
   then vouches for it. */
static file_stamp_t file_stamp(const char *fname)
{
    file_stamp_t st;
    memset(&st, 0, sizeof(st));
    struct stat sb;
    if (!fname || stat(fname, &sb) != 0) return st;
    st.known = 1;
    st.dev = sb.st_dev;
    st.ino = sb.st_ino;
    st.size = sb.st_size;
    st.mtime = sb.st_mtim;
    return st;
}

/* 0 when fname is still the file of the stamp; a file that is gone, or
   that cannot be looked at, is not. */
static int stamp_differs(const file_stamp_t *first, const char *fname)
{
    if (!first->known) return 0;
    struct stat sb;
    if (stat(fname, &sb) != 0) return 1;
    return sb.st_dev != first->dev || sb.st_ino != first->ino || sb.st_size != first->size ||
           sb.st_mtim.tv_sec != first->mtime.tv_sec || sb.st_mtim.tv_nsec != first->mtime.tv_nsec;
}

void stamp_reread_files(const settings_t *args, reread_stamps_t *stamps)
{
    stamps->input = file_stamp(args->input_fname);
    stamps->af = file_stamp(args->af_fname);
    list_option_t lists[N_LIST_OPTIONS];
    list_options(args, lists);
    for (int k = 0; k < N_LIST_OPTIONS; k++) stamps->lists[k] = file_stamp(list_file(&lists[k]));
}

/* The second pass must read what the first read: a table of sources
   computed from another file, or another subset of samples, would name
   samples that never touched each other. */
void check_reread_files(const settings_t *args, const reread_stamps_t *first)
{
    if (stamp_differs(&first->input, args->input_fname))
        error("Error: the input changed between the two passes: %s\n", args->input_fname);
    if (args->af_fname && stamp_differs(&first->af, args->af_fname))
        error("Error: the input changed between the two passes: %s\n", args->af_fname);
    list_option_t lists[N_LIST_OPTIONS];
    list_options(args, lists);
    for (int k = 0; k < N_LIST_OPTIONS; k++) {
        const char *fname = list_file(&lists[k]);
        if (fname && stamp_differs(&first->lists[k], fname))
            error("Error: the %s list changed between the two passes: %s\n", lists[k].name, fname);
    }
}

} // namespace morvane
