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

/* The most links followed from one name, as the kernel's own limit. */
enum { MAX_LINK_HOPS = 40 };

/* The text of the symbolic link path, newly allocated; NULL with errno. A
   link of /proc reports no size, so the buffer grows until the text fits. */
static char *read_link(const char *path)
{
    for (size_t size = 256;; size *= 2) {
        char *buf = (char *)malloc(size);
        if (!buf) return NULL;
        ssize_t n = readlink(path, buf, size);
        if (n >= 0 && (size_t)n < size) {
            buf[n] = 0;
            return buf;
        }
        free(buf);
        if (n < 0) return NULL;
    }
}

char *follow_links(const char *fname)
{
    char *path = strdup(fname);
    for (int hops = 0; path; hops++) {
        struct stat sb;
        if (lstat(path, &sb) != 0 || !S_ISLNK(sb.st_mode)) return path;
        char *target = hops < MAX_LINK_HOPS ? read_link(path) : NULL;
        if (hops == MAX_LINK_HOPS) errno = ELOOP;
        const char *slash = strrchr(path, '/');
        char *next = target;
        // A relative link is read from the link's folder.
        if (target && target[0] != '/' && slash) {
            const size_t dir_len = (size_t)(slash - path) + 1;
            next = (char *)malloc(dir_len + strlen(target) + 1);
            if (next) {
                memcpy(next, path, dir_len);
                strcpy(next + dir_len, target);
            }
            free(target);
        }
        free(path);
        path = next;
    }
    return NULL;
}

/* Which file a name on the command line stands for: an existing file by its
   device and inode (so that every name of it compares equal), a file not yet
   there by its folder and last component, once the links that lead to it
   are followed (a link to a file not yet there names that file), or
   unknown (a folder that is not there, a URL), which compares equal to
   nothing. */
struct file_id_t {
    enum { UNKNOWN, EXISTING, NEW } kind;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    char *base;  // last component of a new file's name, allocated
};

/* Frees what file_id allocated. */
static void file_id_free(file_id_t *id)
{
    free(id->base);
    id->base = NULL;
}

static file_id_t existing_file_id(const struct stat *sb)
{
    return file_id_t{file_id_t::EXISTING, sb->st_dev, sb->st_ino, sb->st_mode, NULL};
}

static file_id_t file_id(const char *fname, int std_fd)
{
    file_id_t id = {file_id_t::UNKNOWN, 0, 0, 0, NULL};
    struct stat sb;
    if (strcmp(fname, "-") == 0 ? fstat(std_fd, &sb) == 0 : stat(fname, &sb) == 0)
        return existing_file_id(&sb);
    if (errno != ENOENT) return id;
    char *path = follow_links(fname);
    if (!path) {
        if (errno == ENOMEM) error("Error: cannot allocate memory for a file name\n");
        return id;
    }
    const char *slash = strrchr(path, '/');
    if (!slash) {
        if (stat(".", &sb) != 0) {
            free(path);
            return id;
        }
    } else {
        char *dir = strndup(path, slash == path ? 1 : (size_t)(slash - path));
        if (!dir) error("Error: cannot allocate memory for a file name\n");
        int ret = stat(dir, &sb);
        free(dir);
        if (ret != 0) {
            free(path);
            return id;
        }
    }
    id.kind = file_id_t::NEW;
    id.dev = sb.st_dev;
    id.ino = sb.st_ino;
    id.base = strdup(slash ? slash + 1 : path);
    free(path);
    if (!id.base) error("Error: cannot allocate memory for a file name\n");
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

const char *sample_list_file(const settings_t *args)
{
    list_option_t lists[N_LIST_OPTIONS];
    list_options(args, lists);
    return list_file(&lists[2]);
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
        file_id_t id = file_id(list_fname, STDIN_FILENO);
        if (same_file(out, &id))
            error("Error: the %s %s is the %s file %s\n", what, fname, l.name, list_fname);
        file_id_free(&id);
    }
}

static const char INDEX_DELIM[] = "##idx##";

char *data_name(const char *fname)
{
    const char *delim = strstr(fname, INDEX_DELIM);
    char *name = delim ? strndup(fname, (size_t)(delim - fname)) : strdup(fname);
    if (!name) error("Error: cannot allocate memory for a file name\n");
    return name;
}

char *output_index_name(const settings_t *args)
{
    if (!args->write_index || !args->output_fname) return NULL;
    const char *delim = strstr(args->output_fname, INDEX_DELIM);
    if (delim) return strdup(delim + strlen(INDEX_DELIM));
    const int is_bcf = hts_bcf_wmode2(args->output_type, args->output_fname)[1] == 'b';
    const char *suffix = (args->write_index & 127) == HTS_FMT_TBI && !is_bcf ? "tbi" : "csi";
    char *name = (char *)malloc(strlen(args->output_fname) + 5);
    if (name) sprintf(name, "%s.%s", args->output_fname, suffix);
    return name;
}

/* A file the run reads by name (the input, the allele-frequency file) and
   every name under which htslib looks for its index: FILE.csi and
   FILE.tbi, FILE with its last extension replaced by .csi or .tbi (tried
   when the first is not there), and the name after "##idx##" (FILE is then
   the part before). The index is compared whether or not this run reads
   it: a later run with -r would find the table in its place. */
enum { MAX_INDEX_NAMES = 5 };

struct read_file_t {
    const char *fname;
    const char *role;  // "the ... is the index of the input file X"
    file_id_t id;
    file_id_t index[MAX_INDEX_NAMES];
    int n_index;
};

static void add_index_name(read_file_t *f, const char *stem, size_t stem_len, const char *ext)
{
    char *name = (char *)malloc(stem_len + strlen(ext) + 1);
    if (!name) error("Error: cannot allocate memory for a file name\n");
    memcpy(name, stem, stem_len);
    strcpy(name + stem_len, ext);
    // No index name stands for standard output.
    f->index[f->n_index++] = file_id(name, -1);
    free(name);
}

static void read_file_init(read_file_t *f, const char *fname, const char *role)
{
    *f = read_file_t{fname, role, file_id_t(), {}, 0};
    if (strcmp(fname, "-") == 0) {
        f->id = file_id(fname, STDIN_FILENO);
        return;
    }
    char *data = data_name(fname);
    f->id = file_id(data, STDIN_FILENO);
    const size_t len = strlen(data);
    add_index_name(f, data, len, ".csi");
    add_index_name(f, data, len, ".tbi");
    // As htslib looks for it: from the last dot, wherever it stands.
    const char *dot = strrchr(data, '.');
    if (dot && dot > data) {
        add_index_name(f, data, (size_t)(dot - data), ".csi");
        add_index_name(f, data, (size_t)(dot - data), ".tbi");
    }
    const char *delim = strstr(fname, INDEX_DELIM);
    if (delim) add_index_name(f, "", 0, delim + strlen(INDEX_DELIM));
    free(data);
}

static void read_file_free(read_file_t *f)
{
    file_id_free(&f->id);
    for (int i = 0; i < f->n_index; i++) file_id_free(&f->index[i]);
}

/* An output on the index of a file read. */
static void refuse_index_output(const read_file_t *f, const file_id_t *out, const char *what,
                                const char *fname)
{
    for (int i = 0; i < f->n_index; i++)
        if (same_file(out, &f->index[i]))
            error("Error: the %s %s is the index of the %s %s\n", what, fname, f->role, f->fname);
}

/* One file the run writes, with the names its messages give it. */
struct output_file_t {
    const char *fname;
    const char *name;         // "the estimates file X ..."
    const char *stream_name;  // "the estimates and ... cannot both be written ..."
    file_id_t id;
};

/* Every output is written under a temporary name and renamed over its file
   at the end: one that names an input or its index would replace it, and
   two outputs on one file, or both on standard output, would write into
   each other or one replace the other. Each output is checked against the
   files read and against the outputs before it. */
void refuse_clobbering(const settings_t *args)
{
    read_file_t reads[2];
    int n_reads = 0;
    read_file_init(&reads[n_reads++], args->input_fname, "input file");
    if (args->af_fname) read_file_init(&reads[n_reads++], args->af_fname, "allele frequency file");
    file_id_t flagged =
        args->flagged_fname ? file_id(args->flagged_fname, STDIN_FILENO) : file_id_t();
    file_id_t sheet = args->batches_fname ? file_id(args->batches_fname, STDIN_FILENO) : file_id_t();
    output_file_t outs[4];
    int n_outs = 0;
    // --flagged writes no estimates.
    if (!args->flagged_fname)
        outs[n_outs++] = {args->estimate_fname, "estimates file", "estimates", file_id_t()};
    if (args->sources_fname)
        outs[n_outs++] = {args->sources_fname, "sources file", "sources", file_id_t()};
    if (args->sums_fname) outs[n_outs++] = {args->sums_fname, "sums file", "sums", file_id_t()};
    const int n_tables = n_outs;
    if (args->output_fname)
        outs[n_outs++] = {args->output_fname, "VCF output", "VCF output", file_id_t()};
    for (int k = 0; k < n_outs; k++) {
        output_file_t *o = &outs[k];
        for (int p = 0; p < k; p++)
            if (strcmp(o->fname, "-") == 0 && strcmp(outs[p].fname, "-") == 0)
                error("Error: the %s and the %s cannot both be written to standard output\n",
                      o->stream_name, outs[p].stream_name);
        // htslib writes the VCF output under its name proper.
        char *data = k == n_tables ? data_name(o->fname) : NULL;
        o->id = file_id(data ? data : o->fname, STDOUT_FILENO);
        free(data);
        if (same_file(&o->id, &reads[0].id))
            error("Error: the %s %s is the input file %s\n", o->name, o->fname, args->input_fname);
        if (args->af_fname && same_file(&o->id, &reads[1].id))
            error("Error: the %s %s is the allele frequency file %s\n", o->name, o->fname,
                  args->af_fname);
        if (args->flagged_fname && same_file(&o->id, &flagged))
            error("Error: the %s %s is the flagged table %s\n", o->name, o->fname,
                  args->flagged_fname);
        if (args->batches_fname && same_file(&o->id, &sheet))
            error("Error: the %s %s is the sample sheet %s\n", o->name, o->fname,
                  args->batches_fname);
        for (int p = 0; p < k; p++)
            if (same_file(&o->id, &outs[p].id))
                error("Error: the %s %s and the %s %s are the same file\n", o->name, o->fname,
                      outs[p].name, outs[p].fname);
        refuse_list_output(args, &o->id, o->name, o->fname);
        for (int r = 0; r < n_reads; r++) refuse_index_output(&reads[r], &o->id, o->name, o->fname);
    }
    // The index is written once the output is closed, over whatever an open
    // table has put there, and the table is then written over the index.
    if (args->output_fname && args->write_index) {
        char *index_fname = output_index_name(args);
        if (!index_fname) error("Error: cannot allocate memory for a file name\n");
        file_id_t index = file_id(index_fname, STDOUT_FILENO);
        for (int k = 0; k < n_tables; k++)
            if (same_file(&outs[k].id, &index))
                error("Error: the %s %s is the index %s of the VCF output\n", outs[k].name,
                      outs[k].fname, index_fname);
        refuse_list_output(args, &index, "index of the VCF output", index_fname);
        for (int r = 0; r < n_reads; r++) {
            if (same_file(&index, &reads[r].id))
                error("Error: the index of the VCF output %s is the %s %s\n", index_fname,
                      reads[r].role, reads[r].fname);
            refuse_index_output(&reads[r], &index, "index of the VCF output", index_fname);
        }
        file_id_free(&index);
        free(index_fname);
    }
    for (int k = 0; k < n_outs; k++) file_id_free(&outs[k].id);
    for (int r = 0; r < n_reads; r++) read_file_free(&reads[r]);
    file_id_free(&flagged);
    file_id_free(&sheet);
}

/* The identity of an existing file; UNKNOWN, which stands for no file, for
   a name that is not there. */
static file_id_t existing_name_id(const char *fname)
{
    struct stat sb;
    if (stat(fname, &sb) != 0) return file_id_t{file_id_t::UNKNOWN, 0, 0, 0, NULL};
    return existing_file_id(&sb);
}

/* A merge reads its sums files whole before it writes: the table written
   over one would be read in its place by the next merge, and one file
   given twice would count its markers twice. Each name is looked up once:
   a merge of a workflow's shards names thousands. */
void refuse_merge_clobbering(const settings_t *args)
{
    char **fnames = args->merge_fnames;
    const int n_files = args->n_merge_fnames;
    file_id_t *ids = (file_id_t *)malloc((n_files > 0 ? (size_t)n_files : 1) * sizeof(file_id_t));
    if (!ids) error("Error: cannot allocate memory for %d sums files\n", n_files);
    for (int k = 0; k < n_files; k++) ids[k] = existing_name_id(fnames[k]);
    // "-" is standard output, which no sums file can be.
    const file_id_t table = strcmp(args->estimate_fname, "-") == 0
                                ? file_id_t{file_id_t::UNKNOWN, 0, 0, 0, NULL}
                                : existing_name_id(args->estimate_fname);
    for (int k = 0; k < n_files; k++) {
        if (same_file(&table, &ids[k]))
            error("Error: the estimates file %s is the sums file %s\n", args->estimate_fname,
                  fnames[k]);
        for (int j = 0; j < k; j++)
            if (same_file(&ids[j], &ids[k]))
                error("Error: cannot merge %s and %s: they are the same file, whose markers "
                      "would count twice\n",
                      fnames[j], fnames[k]);
    }
    free(ids);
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
    st.ctime = sb.st_ctim;
    return st;
}

static int same_time(struct timespec a, struct timespec b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* 0 when fname is still the file of the stamp; a file that is gone, or
   that cannot be looked at, is not. */
static int stamp_differs(const file_stamp_t *first, const char *fname)
{
    if (!first->known) return 0;
    struct stat sb;
    if (stat(fname, &sb) != 0) return 1;
    return sb.st_dev != first->dev || sb.st_ino != first->ino || sb.st_size != first->size ||
           !same_time(sb.st_mtim, first->mtime) || !same_time(sb.st_ctim, first->ctime);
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
