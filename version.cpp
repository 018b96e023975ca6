/*  version.cpp -- shared command helpers and the version entry point. */

#include "bcftools.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

static const char BCFTOOLS_HOST_VERSION[] = "1.22";
static const char INDEX_NAME_SEPARATOR[] = "##idx##";

/* A progress line may stand on the terminal (plugins/progress.h): a
   message starts on a cleared line rather than in the middle of it. */
static void clear_terminal_line(void)
{
    const char *term = getenv("TERM");
    if (isatty(STDERR_FILENO) && term && *term && strcmp(term, "dumb") != 0)
        fputs("\r\033[K", stderr);
}

extern "C" {

void version(const char **bcftools_version, const char **htslib_version)
{
    *bcftools_version = BCFTOOLS_HOST_VERSION;
    *htslib_version = hts_version();
}

void error(const char *format, ...)
{
    clear_terminal_line();
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    exit(-1);
}

void error_errno(const char *format, ...)
{
    // The reason is the one that stood when the caller failed, not whatever
    // printing the message may leave behind.
    int e = errno;
    clear_terminal_line();
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    if (e)
        fprintf(stderr, ": %s\n", strerror(e));
    else
        fputc('\n', stderr);
    exit(-1);
}

int apply_verbosity(const char *str)
{
    char *tmp;
    errno = 0;
    long verbose = strtol(str, &tmp, 10);
    if (*tmp || verbose < 0 || errno == ERANGE || verbose > INT_MAX)
        return -1;
    if (verbose > 3)
        hts_verbose = (int)verbose;
    return 0;
}

const char *hts_bcf_wmode(int file_type)
{
    if (file_type == FILE_TYPE_BCF) return "wbu";
    if (file_type & FILE_TYPE_BCF) return "wb";
    if (file_type & FILE_TYPE_COMPRESSED) return "wz";
    return "w";
}

} // extern "C"

static int ends_with_nocase(const char *name, int len, const char *suffix)
{
    int l = (int)strlen(suffix);
    return len >= l && strncasecmp(name + len - l, suffix, l) == 0;
}

/* The output name's extension overrides the code. keep_bcf_code: a .bcf name
   leaves a code that already has the BCF bit as it is (set_wmode's rule). */
static int file_type_from_name(int file_type, const char *fname, int keep_bcf_code)
{
    if (!fname) return file_type;
    const char *end = strstr(fname, INDEX_NAME_SEPARATOR);
    if (!end) end = fname + strlen(fname);
    int len = (int)(end - fname);
    if (ends_with_nocase(fname, len, ".bcf"))
        return keep_bcf_code && (file_type & FILE_TYPE_BCF) ? file_type
                                                             : FILE_TYPE_BCF | FILE_TYPE_COMPRESSED;
    if (ends_with_nocase(fname, len, ".vcf")) return FILE_TYPE_VCF;
    if (ends_with_nocase(fname, len, ".vcf.gz")) return FILE_TYPE_VCF | FILE_TYPE_COMPRESSED;
    if (ends_with_nocase(fname, len, ".vcf.bgz")) return FILE_TYPE_VCF | FILE_TYPE_COMPRESSED;
    return file_type;
}

extern "C" {

const char *hts_bcf_wmode2(int file_type, const char *fname)
{
    return hts_bcf_wmode(file_type_from_name(file_type, fname, 0));
}

void set_wmode(char dst[8], int file_type, const char *fname, int clevel)
{
    const char *ret = hts_bcf_wmode(file_type_from_name(file_type, fname, 1));
    if (clevel < 0 || clevel > 9) {
        strcpy(dst, ret);
        return;
    }
    if (strcmp(ret, "w") == 0 || strcmp(ret, "wbu") == 0)
        error("Error: compression level (%d) cannot be set on uncompressed streams (%s)\n",
              clevel, fname ? fname : "");
    if (strlen(ret) > 6) error("Fixme: %s\n", ret);
    snprintf(dst, 8, "%s%d", ret, clevel);
}

int write_index_parse(char *arg)
{
    if (!arg) return WRITE_INDEX_CSI;
    if (strcmp(arg, "csi") == 0 || strcmp(arg, "=csi") == 0) return WRITE_INDEX_CSI;
    if (strcmp(arg, "tbi") == 0 || strcmp(arg, "=tbi") == 0) return WRITE_INDEX_TBI;
    return 0;
}

int init_index2(htsFile *fh, bcf_hdr_t *hdr, const char *fname, char **idx_fname, int idx_fmt)
{
    if (!idx_fmt) return 0;

    const char *idx_suffix = "csi";
    int min_shift = 14;
    if ((idx_fmt & 127) == HTS_FMT_TBI && fh->format.format == vcf) {
        idx_suffix = "tbi";
        min_shift = 0;
    }

    if (!fname || !*fname || strcmp(fname, "-") == 0) return -1;

    const char *delim = strstr(fname, INDEX_NAME_SEPARATOR);
    if (delim) {
        *idx_fname = strdup(delim + strlen(INDEX_NAME_SEPARATOR));
        if (!*idx_fname) return -1;
        size_t l = strlen(*idx_fname);
        if (l >= 4 && strcmp(*idx_fname + l - 4, ".tbi") == 0) min_shift = 0;
    } else {
        size_t l = strlen(fname) + 6;
        *idx_fname = (char *)malloc(l);
        if (!*idx_fname) return -1;
        snprintf(*idx_fname, l, "%s.%s", fname, idx_suffix);
    }

    // Only BGZF output can be indexed. This htslib's bcf_idx_init accepts a
    // plain stream all the same, and bcf_idx_save then crashes on it.
    if (fh->format.compression != bgzf) return -1;
    if (bcf_idx_init(fh, hdr, min_shift, *idx_fname) < 0) return -1;
    return 0;
}

int init_index(htsFile *fh, bcf_hdr_t *hdr, const char *fname, char **idx_fname)
{
    return init_index2(fh, hdr, fname, idx_fname, 0);
}

int parse_overlap_option(const char *arg)
{
    if (strcasecmp(arg, "pos") == 0 || strcmp(arg, "0") == 0) return 0;
    if (strcasecmp(arg, "record") == 0 || strcmp(arg, "1") == 0) return 1;
    if (strcasecmp(arg, "variant") == 0 || strcmp(arg, "2") == 0) return 2;
    return -1;
}

} // extern "C"
