// Getting started: scripts/install-deps on machines that lack some
// packages, and the configure step naming the htslib it builds against.
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace testutil;

namespace {

const char BUILD_PKGS[] = "g++ cmake make pkg-config libhts-dev tabix";
const char TEST_PKGS[] =
    "libgtest-dev valgrind python3-matplotlib python3-numpy multiqc snakemake libjs-chart.js libjs-jquery "
    "libjs-jquery-datatables chromium chromium-driver python3-selenium";

void write_stub(const std::string &path, const std::string &body)
{
    write_file(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

/* install-deps ARGS with the packages of `installed` (separated by spaces)
   installed and id -u answering uid. */
run_result install_deps(const temp_dir &t, const std::vector<std::string> &args,
                        const std::string &installed, int uid)
{
    std::string list;
    for (size_t at = 0; at < installed.size();) {
        size_t end = installed.find(' ', at);
        if (end == std::string::npos) end = installed.size();
        if (end > at) list += installed.substr(at, end - at) + "\n";
        at = end + 1;
    }
    write_file(t.file("installed"), list);
    // Called as: dpkg-query -W -f='${Status}' PACKAGE
    write_stub(t.file("dpkg-query"), "for p; do :; done\ngrep -qx -- \"$p\" '" + t.file("installed") +
                                         "' || exit 1\nprintf 'install ok installed'\n");
    write_stub(t.file("id"), "echo " + std::to_string(uid) + "\n");
    write_stub(t.file("apt-get"), "echo \"apt-get $* (DEBIAN_FRONTEND=$DEBIAN_FRONTEND)\"\n");
    std::vector<std::string> argv{"/bin/bash", source_path("scripts/install-deps")};
    argv.insert(argv.end(), args.begin(), args.end());
    run_opts o;
    o.env.push_back("PATH=" + t.path() + ":/usr/bin:/bin");
    return run_command(argv, o);
}

/* dpkg-query, id and apt-get are stand-ins first on PATH: they answer from
   the case's list of installed packages and user id, and apt-get only says
   how it was called, so the test installs nothing and runs the same as root
   or not. */
TEST(InstallDeps, WhatIsMissing)
{
    const std::string build = BUILD_PKGS, test = TEST_PKGS;
    const std::string all = build + " " + test;
    const std::string apt = "apt-get update -qq (DEBIAN_FRONTEND=noninteractive)\n"
                            "apt-get install -y -qq --no-install-recommends ";
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string installed;
        int uid;
        int status;
        std::string err;
    } cases[] = {
        {"tests' packages missing, a user", {}, build, 1000, 1,
         "Please install these Debian packages: sudo apt-get install " + test + "\n"},
        {"tests' packages missing, a user, --build", {"--build"}, build, 1000, 0, ""},
        {"tests' packages missing, root, --build", {"--build"}, build, 0, 0, ""},
        {"two build packages missing, a user, --build", {"--build"}, "g++ make pkg-config libhts-dev " + test,
         1000, 1, "Please install these Debian packages: sudo apt-get install cmake tabix\n"},
        {"two build packages missing, root, --build", {"--build"}, "g++ make pkg-config libhts-dev", 0, 0,
         apt + "cmake tabix (DEBIAN_FRONTEND=noninteractive)\n"},
        {"tabix and the tests' packages missing, root", {}, "g++ cmake make pkg-config libhts-dev", 0, 0,
         apt + "tabix " + test + " (DEBIAN_FRONTEND=noninteractive)\n"},
        {"nothing missing, a user", {}, all, 1000, 0, ""},
        {"the workflow's packages missing, a user, --workflow", {"--workflow"},
         build + " libgtest-dev valgrind chromium chromium-driver python3-selenium", 1000, 1,
         "Please install these Debian packages: sudo apt-get install python3-matplotlib "
         "python3-numpy multiqc snakemake libjs-chart.js libjs-jquery libjs-jquery-datatables\n"},
        {"only the browser test's packages missing, a user, --workflow", {"--workflow"},
         build + " python3-matplotlib python3-numpy multiqc snakemake libjs-chart.js libjs-jquery "
                 "libjs-jquery-datatables",
         1000, 0, ""},
        {"an unknown option", {"--tests"}, build, 1000, 2,
         "Usage: scripts/install-deps [--build | --workflow]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir t;
        run_result r = install_deps(t, c.args, c.installed, c.uid);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");  // standard output is the example's table
    }
}

std::string pkg_config(const std::string &what)
{
    run_result r = run_command({"/usr/bin/pkg-config", what, "htslib"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

/* The lines of a configure's output that name the htslib found. */
std::string htslib_lines(const run_result &r)
{
    std::string lines;
    for (const std::vector<std::string> &row : parse_table(r.out))
        if (row[0].compare(0, 12, "-- Morvane: ") == 0) lines += row[0] + "\n";
    return lines;
}

/* A fresh folder's configure says which htslib it found, by version and
   header folder: Debian's here (as pkg-config itself names it), and an
   htslib.pc of another version found as docs/install.md says, through
   PKG_CONFIG_PATH or CMAKE_PREFIX_PATH. A folder configured again keeps
   the htslib it found first, and says so again: hence docs/install.md's fresh
   folder. */
TEST(Configure, NamesTheHtslibFound)
{
    temp_dir t;
    const std::string other = t.file("htslib-9.99");
    ASSERT_EQ(system(("mkdir -p '" + other + "/include' '" + other + "/lib/pkgconfig' && ln -s '" +
                      pkg_config("--variable=includedir") + "/htslib' '" + other + "/include/htslib'")
                         .c_str()),
              0);
    write_file(other + "/lib/pkgconfig/htslib.pc",
               "prefix=" + other + "\nincludedir=${prefix}/include\nlibdir=" + pkg_config("--variable=libdir") +
                   "\n\nName: htslib\nDescription: another htslib\nVersion: 9.99\n"
                   "Libs: -L${libdir} -lhts\nCflags: -I${includedir}\n");
    const std::string debian = "-- Morvane: htslib " + pkg_config("--modversion") + " from " +
                               pkg_config("--variable=includedir") + "\n";
    const std::string nines = "-- Morvane: htslib 9.99 from " + other + "/include\n";
    struct {
        const char *what;
        std::string folder;
        std::vector<std::string> args, env;
        std::string lines;
    } cases[] = {
        {"Debian's", t.file("b1"), {}, {}, debian},
        {"Debian's folder again, with PKG_CONFIG_PATH", t.file("b1"), {},
         {"PKG_CONFIG_PATH=" + other + "/lib/pkgconfig"}, debian},
        {"PKG_CONFIG_PATH", t.file("b2"), {}, {"PKG_CONFIG_PATH=" + other + "/lib/pkgconfig"}, nines},
        {"CMAKE_PREFIX_PATH", t.file("b3"), {"-DCMAKE_PREFIX_PATH=" + other}, {}, nines},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // As docs/install.md builds for bcftools: without the test suite, so
        // nothing may look for GTest (as if it were not installed).
        std::vector<std::string> argv{"/usr/bin/cmake", "-S", MORVANE_SOURCE_DIR, "-B", c.folder,
                                      "-DMORVANE_TESTS=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_opts o;
        o.env = c.env;
        run_result r = run_command(argv, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(htslib_lines(r), c.lines) << r.out;
    }
}

} // namespace
