// The shared fatal-error helpers and the verbosity parser, called directly.
#include "bcftools.h"
#include "testutil.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <htslib/hts.h>

using namespace testutil;
using ::testing::Eq;
using ::testing::ExitedWithCode;

namespace {

/* A stream that passes every write on to a descriptor (2 in the death
   tests, as standard error does) but leaves errno at EDOM behind it:
   printing that disturbs errno. */
ssize_t write_then_clobber_errno(void *cookie, const char *buf, size_t size)
{
    int fd = (int)(intptr_t)cookie;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, buf + done, size - done);
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    errno = EDOM;
    return (ssize_t)size;
}

FILE *errno_clobbering_stream(int fd)
{
    cookie_io_functions_t io = {nullptr, write_then_clobber_errno, nullptr, nullptr};
    FILE *f = fopencookie((void *)(intptr_t)fd, "w", io);
    if (f) setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

} // namespace

TEST(FatalHelpers, ErrorPrintsTheMessageAsGivenAndExits255)
{
    EXPECT_EXIT(error("Failed to create threads\n"), ExitedWithCode(255),
                Eq("Failed to create threads\n"));
    EXPECT_EXIT(error("no newline is added"), ExitedWithCode(255), Eq("no newline is added"));
    EXPECT_EXIT(error("Failed to open %s: %s\n", "in.vcf", "could not parse header"),
                ExitedWithCode(255), Eq("Failed to open in.vcf: could not parse header\n"));
    EXPECT_EXIT(error("%s", "100% literal, %d not a conversion\n"), ExitedWithCode(255),
                Eq("100% literal, %d not a conversion\n"));
}

/* The exit goes through exit(), so what was written to a buffered stream
   before the fatal error reaches its file. */
TEST(FatalHelpers, ErrorFlushesOpenStreams)
{
    temp_dir t;
    std::string path = t.file("partial.txt");
    EXPECT_EXIT(
        {
            FILE *f = fopen(path.c_str(), "w");
            if (!f) _exit(3);
            fputs("sample_id\tmorvane\tNhom\n", f);  // still in the stream's buffer
            error("stop\n");
        },
        ExitedWithCode(255), Eq("stop\n"));
    EXPECT_EQ(read_file(path), "sample_id\tmorvane\tNhom\n");
}

TEST(FatalHelpers, ErrorErrnoAppendsTheReasonOrANewline)
{
    const std::string enoent = strerror(ENOENT);
    EXPECT_EXIT(
        {
            errno = ENOENT;
            error_errno("Failed to open %s", "in.vcf");
        },
        ExitedWithCode(255), Eq("Failed to open in.vcf: " + enoent + "\n"));
    EXPECT_EXIT(
        {
            errno = 0;
            error_errno("Failed to open %s", "in.vcf");
        },
        ExitedWithCode(255), Eq("Failed to open in.vcf\n"));
}

/* The reason is the errno that stood on entry, even when printing the
   message changes errno. Standard error is swapped for a stream that writes
   to the same descriptor and sets errno to EDOM after every write. */
TEST(FatalHelpers, ErrorErrnoKeepsTheErrnoOfEntry)
{
    // Premise: a print through such a stream really leaves EDOM behind.
    {
        FILE *null = fopen("/dev/null", "w");
        ASSERT_NE(null, nullptr);
        FILE *f = errno_clobbering_stream(fileno(null));
        ASSERT_NE(f, nullptr);
        errno = ENOENT;
        EXPECT_EQ(fprintf(f, "%s", "x"), 1);
        EXPECT_EQ(errno, EDOM);
        fclose(f);
        fclose(null);
    }

    const std::string enoent = strerror(ENOENT);
    EXPECT_EXIT(
        {
            FILE *f = errno_clobbering_stream(2);
            if (!f) _exit(3);
            stderr = f;
            errno = ENOENT;
            error_errno("Failed to open %s", "in.vcf");
        },
        ExitedWithCode(255), Eq("Failed to open in.vcf: " + enoent + "\n"));
    // errno 0 on entry stays 0 for the choice of ending, whatever the message did.
    EXPECT_EXIT(
        {
            FILE *f = errno_clobbering_stream(2);
            if (!f) _exit(3);
            stderr = f;
            errno = 0;
            error_errno("Failed to open %s", "in.vcf");
        },
        ExitedWithCode(255), Eq("Failed to open in.vcf\n"));
}

TEST(ApplyVerbosity, ValueTable)
{
    const int before = 1;  // a level no case below would set
    struct {
        const char *text;
        int ret;
        int verbose;  // hts_verbose afterwards
    } cases[] = {
        {"4", 0, 4},
        {"9", 0, 9},
        {"3", 0, before},
        {"0", 0, before},
        {"", 0, before},
        {"-0", 0, before},
        {"-1", -1, before},
        {"2a", -1, before},
        {"5 ", -1, before},
        {"0x10", -1, before},  // decimal only
        {" 5", 0, 5},
        {"+5", 0, 5},
        {"007", 0, 7},
        {"2147483647", 0, INT_MAX},
        {"2147483648", -1, before},             // beyond INT_MAX: refused, not narrowed
        {"4294967300", -1, before},             // would narrow to 4
        {"99999999999999999999", -1, before},   // beyond the long range
    };
    const int saved = hts_verbose;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        hts_verbose = before;
        EXPECT_EQ(apply_verbosity(c.text), c.ret);
        EXPECT_EQ(hts_verbose, c.verbose);
    }
    hts_verbose = saved;
}
