/*  bcftools.h -- shared command helpers of the bcftools command set.

    These helpers are exported by the plugin under their plain C names so that
    a host and its other commands see the same set. error() and
    error_errno() end the process, as set_wmode() does for a level it cannot
    apply. apply_verbosity(), init_index2() and init_index() return 0 on
    success and -1 on failure. The others give a value, as each one's
    comment says: a write mode, an index code, an overlap code (-1 for a
    word it does not know), the versions.
*/

#ifndef MORVANE_BCFTOOLS_H
#define MORVANE_BCFTOOLS_H

#include <htslib/hts.h>
#include <htslib/vcf.h>

#define BCFTOOLS_EXPORT __attribute__((visibility("default")))

/* File-type codes: bits combined by OR. */
#define FILE_TYPE_COMPRESSED 1
#define FILE_TYPE_VCF 2
#define FILE_TYPE_BCF 4

/* Index codes: bit 7 marks an index as wanted, the low seven bits hold
   htslib's format number (HTS_FMT_CSI is 0, so the bit is what tells a
   wanted CSI index apart from none). */
#define WRITE_INDEX_CSI (128 | HTS_FMT_CSI)
#define WRITE_INDEX_TBI (128 | HTS_FMT_TBI)

#ifdef __cplusplus
extern "C" {
#endif

/**
 * error() - print a message to standard error and end the process
 * @format: printf-style format; it carries its own trailing "\n"
 *
 * Nothing is added to the message, except on a terminal (standard error a
 * tty, TERM set and not "dumb"), where "\r\033[K" first clears a progress
 * line. The process ends through exit() with status -1 (255 to the
 * parent), which flushes the open stdio streams.
 */
BCFTOOLS_EXPORT void error(const char *format, ...)
    __attribute__((noreturn, format(printf, 1, 2)));

/**
 * error_errno() - like error(), followed by the reason errno held on entry
 * @format: printf-style format, without a trailing newline
 *
 * Prints the message (on a terminal after the same clearing as error()),
 * then ": <strerror(errno)>\n", or only "\n" when errno was 0 on entry, and
 * ends the process with status -1.
 */
BCFTOOLS_EXPORT void error_errno(const char *format, ...)
    __attribute__((noreturn, format(printf, 1, 2)));

/**
 * apply_verbosity() - set htslib's verbosity from a level given as text
 * @str: a decimal number (strtol rules, base 10)
 *
 * Levels above 3 are stored in hts_verbose; 0 to 3 are accepted and change
 * nothing. Returns 0 when accepted, -1 for trailing characters, a negative
 * level or one beyond the int range (hts_verbose is then left as it was).
 */
BCFTOOLS_EXPORT int apply_verbosity(const char *str);

/**
 * hts_bcf_wmode() - hts_open() write mode for a file-type code
 * @file_type: FILE_TYPE_* bits
 *
 * Returns one of the static strings "w", "wz", "wb", "wbu"; never free it.
 * Only the code 4 alone gives uncompressed BCF.
 */
BCFTOOLS_EXPORT const char *hts_bcf_wmode(int file_type);

/**
 * hts_bcf_wmode2() - write mode from a file-type code and an output name
 * @file_type: FILE_TYPE_* bits, used when the name has no known extension
 * @fname:     output name, may be NULL; only the part before "##idx##" counts
 *
 * A name ending in .bcf gives compressed BCF, .vcf uncompressed VCF,
 * .vcf.gz or .vcf.bgz compressed VCF (case ignored). Returns a static string.
 */
BCFTOOLS_EXPORT const char *hts_bcf_wmode2(int file_type, const char *fname);

/**
 * set_wmode() - write mode with an optional compression level
 * @dst:       destination of at least 8 characters
 * @file_type: FILE_TYPE_* bits
 * @fname:     output name, may be NULL (extension rule as hts_bcf_wmode2,
 *             except that a .bcf name keeps an uncompressed BCF code)
 * @clevel:    0 to 9 appends the level; any other value means none
 *
 * A level with an uncompressed mode ends the process through error().
 */
BCFTOOLS_EXPORT void set_wmode(char dst[8], int file_type, const char *fname, int clevel);

/**
 * write_index_parse() - index code from a --write-index value
 * @arg: the value, NULL when the option had none
 *
 * Returns WRITE_INDEX_CSI for NULL, "csi" or "=csi", WRITE_INDEX_TBI for
 * "tbi" or "=tbi" (case-sensitive), and 0 for anything else.
 */
BCFTOOLS_EXPORT int write_index_parse(char *arg);

/**
 * init_index2() - start on-the-fly indexing of an output being written
 * @fh:        output opened for writing, its header already written
 * @hdr:       that header
 * @fname:     the name given to hts_open(); text after "##idx##" names the
 *             index itself
 * @idx_fname: receives the index file name, newly allocated; the caller frees
 *             it after bcf_idx_save()
 * @idx_fmt:   index code; 0 does nothing
 *
 * TBI is used only for VCF text output; anything else gets CSI. Returns 0 on
 * success or when @idx_fmt is 0, -1 for a NULL, empty or "-" name, a failed
 * allocation (*idx_fname is then NULL) or a failed bcf_idx_init().
 */
BCFTOOLS_EXPORT int init_index2(htsFile *fh, bcf_hdr_t *hdr, const char *fname,
                                char **idx_fname, int idx_fmt);

/**
 * init_index() - init_index2() without an index code: does nothing
 *
 * Returns 0.
 */
BCFTOOLS_EXPORT int init_index(htsFile *fh, bcf_hdr_t *hdr, const char *fname,
                               char **idx_fname);

/**
 * parse_overlap_option() - overlap code from a word or digit
 * @arg: "pos", "record", "variant" (any case) or exactly "0", "1", "2"
 *
 * Returns 0, 1 or 2, or -1 for anything else.
 */
BCFTOOLS_EXPORT int parse_overlap_option(const char *arg);

/**
 * version() - versions the plugin was built for
 * @bcftools_version: receives the host version, a static string
 * @htslib_version:   receives hts_version() of the running htslib
 */
BCFTOOLS_EXPORT void version(const char **bcftools_version, const char **htslib_version);

#ifdef __cplusplus
}
#endif

#endif
