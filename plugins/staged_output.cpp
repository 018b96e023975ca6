/*  staged_output.cpp -- the temporaries beside the outputs' files
    (staged_output.h); the list that removes them when the process ends
    first is signals.h's.
*/

#include "staged_output.h"

#include "file_safety.h"
#include "signals.h"

#include "bcftools.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

static void *checked_malloc(size_t size)
{
    void *p = malloc(size);
    if (!p) error("Error: cannot allocate memory for a file name\n");
    return p;
}

/* A name that htslib's file layer takes for a URL: a scheme of 2 to 11
   letters, digits, '+', '-' or '.', then ':'. */
static int htslib_url(const char *name)
{
    int i = 0;
    while (i < 12 && (isalnum((unsigned char)name[i]) || strchr("+-.", name[i]) != NULL) &&
           name[i])
        i++;
    return i >= 2 && i < 12 && name[i] == ':';
}

/* A regular file that standard output or standard error is open on: a
   file put in its place would be cut off from the stream. */
static int is_std_stream(const struct stat *sb)
{
    static const int fds[] = {STDOUT_FILENO, STDERR_FILENO};
    for (int fd : fds) {
        struct stat fsb;
        if (fstat(fd, &fsb) == 0 && fsb.st_dev == sb->st_dev && fsb.st_ino == sb->st_ino)
            return 1;
    }
    return 0;
}

/* 1 when the folder that path names its file in is there. */
static int folder_exists(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash) return 1;
    const size_t len = slash == path ? 1 : (size_t)(slash - path);
    char *dir = (char *)checked_malloc(len + 1);
    memcpy(dir, path, len);
    dir[len] = 0;
    struct stat sb;
    int ok = stat(dir, &sb) == 0 && S_ISDIR(sb.st_mode);
    free(dir);
    return ok;
}

/* Creates the temporary beside target, ".morvane-PID-N.BASE" in its folder
   (N the first number free), created as fopen creates a file but never
   over one, and listed for removal (signals.h). BASE stays whole at its
   end when the name is cut to a folder entry's length: an index's ending
   tells init_index2 its format. A name without a folder gets "./", which
   htslib cannot take for a URL. Returns the descriptor and *tmp, or -1
   with errno. */
static int create_temp(const char *target, char **tmp)
{
    const char *slash = strrchr(target, '/');
    const char *base = slash ? slash + 1 : target;
    const size_t dir_len = slash ? (size_t)(slash - target) + 1 : 0;
    for (unsigned n = 0; n < 1000; n++) {
        char prefix[48];
        const int prefix_len =
            snprintf(prefix, sizeof(prefix), ".morvane-%ld-%u.", (long)getpid(), n);
        size_t base_len = strlen(base);
        if (base_len > (size_t)(NAME_MAX - prefix_len)) base_len = NAME_MAX - prefix_len;
        const char *tail = base + strlen(base) - base_len;
        const size_t len = (slash ? dir_len : 2) + prefix_len + base_len + 1;
        char *name = (char *)checked_malloc(len);
        snprintf(name, len, "%.*s%s%s", slash ? (int)dir_len : 2, slash ? target : "./", prefix,
                 tail);
        int fd = pending_create(name);
        if (fd >= 0) {
            *tmp = name;
            return fd;
        }
        const int e = errno;
        free(name);
        errno = e;
        if (e != EEXIST) return -1;
    }
    return -1;
}

int stage_output(staged_output_t *out, const char *fname, int hts_name)
{
    *out = staged_output_t{fname, NULL, NULL, -1, 0, 0};
    if (!*fname || strcmp(fname, "-") == 0 || (hts_name && htslib_url(fname))) return 0;
    // What the name reaches, as the kernel sees it: a device, a pipe or a
    // folder is written (or refused) as it always was.
    struct stat sb;
    const int exists = stat(fname, &sb) == 0;
    if (exists ? !S_ISREG(sb.st_mode) || is_std_stream(&sb) : errno != ENOENT) return 0;
    char *target = follow_links(fname);
    if (!target) {
        if (errno == ENOMEM) error("Error: cannot allocate memory for a file name\n");
        return 0;
    }
    const char *base = strrchr(target, '/');
    base = base ? base + 1 : target;
    struct stat tsb;
    int staged = *base != 0;
    if (exists) {
        // The links followed must lead to the file the name reaches (a
        // link of /proc may not).
        staged = staged && stat(target, &tsb) == 0 && tsb.st_dev == sb.st_dev &&
                 tsb.st_ino == sb.st_ino;
    } else {
        staged = staged && folder_exists(target);
    }
    if (!staged) {
        free(target);
        return 0;
    }
    if (exists) {
        // A file that refuses writing is not replaced behind its back: the
        // run fails as the open would have, and the file stays.
        int fd = open(target, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            free(target);
            errno = e;
            return -1;
        }
        close(fd);
        out->keep_mode = 1;
        out->mode = sb.st_mode & 07777;
    }
    char *tmp = NULL;
    int fd = create_temp(target, &tmp);
    if (fd < 0) {
        const int e = errno;
        free(target);
        // A folder that takes no new file may still hold a file that takes
        // writing: written in place, as it always was. A full list is no
        // such folder.
        if (exists && e != ENOMEM) {
            out->keep_mode = 0;
            return 0;
        }
        errno = e;
        return -1;
    }
    if (hts_name && (htslib_url(tmp) || strstr(tmp, "##idx##"))) {
        close(fd);
        unlink(tmp);
        pending_drop(tmp);
        free(tmp);
        free(target);
        out->keep_mode = 0;
        return 0;
    }
    out->target = target;
    out->tmp = tmp;
    out->fd = fd;
    return 0;
}

int stage_commit(staged_output_t *out)
{
    int ret = 0;
    if (out->tmp) {
        if ((out->keep_mode && chmod(out->tmp, out->mode) != 0) ||
            rename(out->tmp, out->target) != 0) {
            // Left on the list: the exit that follows removes it.
            ret = -1;
        } else {
            pending_drop(out->tmp);
            free(out->tmp);
        }
    }
    free(out->target);
    out->target = NULL;
    out->tmp = NULL;
    return ret;
}

} // namespace morvane
