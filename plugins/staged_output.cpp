/*  staged_output.cpp -- the temporaries beside the outputs' files
    (staged_output.h); the list that removes them when the process ends
    first is signals.h's.
*/

#include "staged_output.h"

#include "file_safety.h"
#include "signals.h"

#include "bcftools.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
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

/* The end of base that a temporary's name keeps after a prefix of
   prefix_len bytes: all of it, or as much as a folder entry takes. */
static const char *temp_tail(const char *base, size_t prefix_len)
{
    const size_t len = strlen(base);
    return len > NAME_MAX - prefix_len ? base + len - (NAME_MAX - prefix_len) : base;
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
        const char *tail = temp_tail(base, (size_t)prefix_len);
        const size_t base_len = strlen(tail);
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

/* An exclusive lock on fd, waited for or not: STAGE_LOCKED when another
   open file holds a lock on it and wait is 0. A file system that takes no
   lock leaves the file unlocked: 0, as for a lock taken. */
static int lock_file(int fd, int wait)
{
    int r;
    while ((r = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    return r != 0 && errno == EWOULDBLOCK ? STAGE_LOCKED : 0;
}

/* 1 when name is a temporary that create_temp makes for a file named
   base: ".morvane-PID-N." and the tail of base it keeps. */
static int temp_for(const char *name, const char *base)
{
    if (strncmp(name, ".morvane-", 9) != 0) return 0;
    const char *p = name + 9;
    for (int part = 0; part < 2; part++) {
        if (!isdigit((unsigned char)*p)) return 0;
        while (isdigit((unsigned char)*p)) p++;
        if (*p++ != (part ? '.' : '-')) return 0;
    }
    return strcmp(p, temp_tail(base, (size_t)(p - name))) == 0;
}

/* 1 when the file name names (in the folder dir_fd, or AT_FDCWD) is
   locked by another open file. The probe's shared lock lasts only until
   its close. A file that cannot be opened (another user's) cannot tell. */
static int locked_elsewhere(int dir_fd, const char *name)
{
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    const int locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

/* 1 when another run stages target's name, not yet there when this run
   looked: target's folder holds another process's temporary for it,
   locked, or the name has come since, locked (that run's temporary
   renamed into place while this one looked). Each run locks its
   temporary before it looks, so of two runs that start at once on one
   name at least one sees the other's. A temporary left by a run that has
   ended holds no lock. */
static int staged_by_another(const char *target, const char *own_tmp)
{
    const char *slash = strrchr(target, '/');
    const char *base = slash ? slash + 1 : target;
    const size_t dir_len = !slash ? 1 : slash == target ? 1 : (size_t)(slash - target);
    char *dir = (char *)checked_malloc(dir_len + 1);
    memcpy(dir, slash ? target : ".", dir_len);
    dir[dir_len] = 0;
    const char *own = strrchr(own_tmp, '/') + 1;  // a temporary always has its folder
    DIR *d = opendir(dir);
    free(dir);
    if (!d) return 0;
    int found = 0;
    while (!found) {
        const struct dirent *e = readdir(d);
        if (!e) break;
        if (strcmp(e->d_name, own) != 0 && temp_for(e->d_name, base))
            found = locked_elsewhere(dirfd(d), e->d_name);
    }
    closedir(d);
    return found || locked_elsewhere(AT_FDCWD, target);
}

/* Locks the temporary just made, on a descriptor of its own that outlives
   the one handed on, so that the file it becomes stays locked; for a new
   name, then looks for another run's. */
static int lock_temp(staged_output_t *out, int new_name)
{
    out->tmp_lock = fcntl(out->fd, F_DUPFD_CLOEXEC, 0);
    if (out->tmp_lock < 0) return -1;
    // Only another run's look at it can hold it, for a moment.
    lock_file(out->tmp_lock, 1);
    return new_name && staged_by_another(out->target, out->tmp) ? STAGE_LOCKED : 0;
}

void staged_output_init(staged_output_t *out, const char *fname)
{
    *out = staged_output_t{fname, NULL, NULL, -1, 0, 0, -1, -1, 0, KS_INITIALIZE};
}

int stage_output(staged_output_t *out, const char *fname, int hts_name)
{
    staged_output_init(out, fname);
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
        // Locked before anything is made, so that a second run stops here
        // with nothing changed.
        if (lock_file(fd, 0) == STAGE_LOCKED) {
            close(fd);
            free(target);
            return STAGE_LOCKED;
        }
        out->file_fd = fd;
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
    return lock_temp(out, !exists);
}

int stage_hold(staged_output_t *out)
{
    out->holding = !out->tmp && out->file_fd >= 0;
    return out->holding;
}

/* Writes the held content over the file in place: the bytes first, then
   the cut to their length, so that the file is never empty on the way.
   Room for the bytes is asked for first, so that a full disk fails the
   run before the file is touched (where the file system can tell). */
static int write_held(staged_output_t *out)
{
    const int fd = out->file_fd;
    const size_t len = out->held.l;
    if (len && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)len) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
        return -1;
    for (size_t done = 0; done < len;) {
        const ssize_t n = pwrite(fd, out->held.s + done, len - done, (off_t)done);
        if (n > 0)
            done += (size_t)n;
        else if (n == 0 || errno != EINTR)
            return -1;
    }
    return ftruncate(fd, (off_t)len);
}

int stage_commit(staged_output_t *out)
{
    int ret = out->holding ? write_held(out) : 0;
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

int stage_remove_target(staged_output_t *out)
{
    if (!out->tmp || !out->keep_mode) return 0;
    return unlink(out->target) == 0 || errno == ENOENT ? 0 : -1;
}

int stage_touch(staged_output_t *out)
{
    if (out->tmp_lock >= 0) return futimens(out->tmp_lock, NULL);
    if (out->file_fd >= 0) return futimens(out->file_fd, NULL);
    return utimensat(AT_FDCWD, staged_path(out), NULL, 0);
}

void staged_output_free(staged_output_t *out)
{
    if (out->file_fd >= 0) close(out->file_fd);
    if (out->tmp_lock >= 0) close(out->tmp_lock);
    free(out->held.s);
    out->file_fd = out->tmp_lock = -1;
    out->holding = 0;
    out->held = KS_INITIALIZE;
}

} // namespace morvane
