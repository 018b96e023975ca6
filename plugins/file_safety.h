/*  file_safety.h -- the checks, made before anything is opened for
    writing, that no output overwrites what the run reads or writes, and
    that a run that reads its input twice (--sources) can.
*/

#ifndef MORVANE_FILE_SAFETY_H
#define MORVANE_FILE_SAFETY_H

#include <sys/stat.h>
#include <time.h>

#include "options.h"

namespace morvane {

/* Ends the process through error() when an output names the input, the
   allele-frequency file, an index htslib would find for either, a region,
   target or sample list file, another output, or the index that
   --write-index writes; when that index names one of the files read or
   their indexes; or when two outputs go to standard output. Names are
   compared as the files they reach, links followed. */
void refuse_clobbering(const settings_t *args);

/* --merge: ends the process through error() when the estimates file is
   one of the sums files, or a sums file is given twice (under any name). */
void refuse_merge_clobbering(const settings_t *args);

/* The sample list file of -S, without the "^" of an exclusion; NULL
   without one (no -s/-S, or a list given inline). */
const char *sample_list_file(const settings_t *args);

/* The file a name given to htslib opens: the part before "##idx##", newly
   allocated. */
char *data_name(const char *fname);

/* The index that --write-index writes beside the VCF output, named as
   init_index2 names it: the part after "##idx##", else the output's name
   with .tbi (TBI asked for a VCF) or .csi. Newly allocated; NULL without an
   index (no -o or no --write-index), or without memory. */
char *output_index_name(const settings_t *args);

/* fname with the symbolic links of its last component followed, as
   creating a file through it would: a relative link is read from the
   link's folder, and a link to nothing names the file it would create.
   Newly allocated; NULL with errno on failure (ELOOP after 40 links,
   ENOMEM). A name that is no link comes back as it is. */
char *follow_links(const char *fname);

/* Ends the process through error() when the input or a list file cannot be
   read a second time (standard input, a pipe, a terminal). */
void check_sources_rereadable(const settings_t *args);

/* What a file read by both passes of --sources was when the first began:
   its identity (device and inode), size, modification time and status
   change time. A file renamed over the name, or rewritten in place,
   differs in one of them; the modification time can be set back by its
   owner, the status change time cannot (a write, a chmod, a link or a
   rename of the file moves it). */
struct file_stamp_t {
    int known;  // 0: no file to stamp (an inline list, no --af, a URL)
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
};

/* The stamps of every file the second pass reads again: the input, the
   allele-frequency file and the region, target and sample list files. */
struct reread_stamps_t {
    file_stamp_t input, af, lists[3];
};

/* Takes the stamps (none for a name that is not a local file). */
void stamp_reread_files(const settings_t *args, reread_stamps_t *stamps);

/* Ends the process through error() when a file differs from its stamp in
   first: "the input changed between the two passes" naming the input or
   the allele-frequency file, or the list that changed. */
void check_reread_files(const settings_t *args, const reread_stamps_t *first);

} // namespace morvane

#endif
