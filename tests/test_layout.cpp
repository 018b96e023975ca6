/*  The rooms of plugins/ against the table of docs/developers.md: every file
    has its row, each row names the project headers its header and its
    source include, and every include points down the table (a room
    includes only rooms below it), so no two rooms include each other. */

#include "testutil.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testutil::source_path;

/* One row of the table: its files and the rooms (file names without
   ".h") that its header and its source include. */
struct room_row {
    std::vector<std::string> files;
    std::set<std::string> header_includes, source_includes;
    size_t order;  // 0 at the top
};

std::string trim(const std::string &s)
{
    const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> split(const std::string &s, const std::string &sep)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t next; (next = s.find(sep, at)) != std::string::npos; at = next + sep.size())
        out.push_back(s.substr(at, next - at));
    out.push_back(s.substr(at));
    return out;
}

std::set<std::string> name_list(const std::string &cell)
{
    std::set<std::string> names;
    for (const std::string &n : split(cell, ","))
        if (!trim(n).empty()) names.insert(trim(n));
    return names;
}

/* The rows of the table under "## The rooms of `plugins/`". */
std::vector<room_row> rooms_table()
{
    std::ifstream in(source_path("docs/developers.md"));
    EXPECT_TRUE(in.good()) << "docs/developers.md";
    std::vector<room_row> rows;
    std::string line;
    bool in_section = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) in_section = line == "## The rooms of `plugins/`";
        if (!in_section || line.rfind("| `", 0) != 0) continue;
        const std::vector<std::string> cells = split(line.substr(2, line.size() - 4), " | ");
        EXPECT_EQ(cells.size(), 4u) << line;
        if (cells.size() != 4) continue;
        room_row r;
        const std::string first = cells[0].substr(1, cells[0].find('`', 1) - 1);
        const std::string both = "/.cpp";
        if (first.size() > both.size() && first.compare(first.size() - both.size(), both.size(), both) == 0) {
            const std::string stem = first.substr(0, first.size() - both.size() - 2);
            r.files = {stem + ".h", stem + ".cpp"};
        } else {
            r.files = {first};
        }
        r.header_includes = name_list(cells[2]);
        r.source_includes = name_list(cells[3]);
        r.order = rows.size();
        rows.push_back(r);
    }
    return rows;
}

/* The project headers a file includes ("#include "x.h"" of plugins/),
   as rooms, bcftools.h aside. */
std::set<std::string> includes_of(const std::string &file)
{
    std::ifstream in(source_path("plugins/" + file));
    EXPECT_TRUE(in.good()) << file;
    std::set<std::string> rooms;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#include \"", 0) != 0) continue;
        std::string name = line.substr(10, line.find('"', 10) - 10);
        if (name == "bcftools.h") continue;
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0)
            name.resize(name.size() - 2);
        rooms.insert(name);
    }
    return rooms;
}

std::string room_of(const std::string &file) { return file.substr(0, file.rfind('.')); }

std::string joined(const std::set<std::string> &s)
{
    std::string out;
    for (const std::string &x : s) out += (out.empty() ? "" : ", ") + x;
    return out;
}

TEST(Layout, EveryFileOfPluginsHasItsRow)
{
    std::set<std::string> listed;
    for (const room_row &r : rooms_table()) listed.insert(r.files.begin(), r.files.end());
    DIR *d = opendir(source_path("plugins").c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> files;
    for (struct dirent *e; (e = readdir(d));) {
        const std::string name = e->d_name;
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && (name.substr(dot) == ".h" || name.substr(dot) == ".cpp"))
            files.insert(name);
    }
    closedir(d);
    EXPECT_EQ(joined(files), joined(listed));
}

TEST(Layout, EachRowNamesItsIncludes)
{
    for (const room_row &r : rooms_table()) {
        std::set<std::string> header, source;
        for (const std::string &f : r.files) {
            const std::set<std::string> inc = includes_of(f);
            (f.size() > 2 && f.compare(f.size() - 2, 2, ".h") == 0 ? header : source)
                .insert(inc.begin(), inc.end());
        }
        // A source includes its own header, and with it what that includes.
        source.erase(room_of(r.files[0]));
        for (const std::string &h : header) source.erase(h);
        EXPECT_EQ(joined(header), joined(r.header_includes)) << r.files[0] << ": its header";
        EXPECT_EQ(joined(source), joined(r.source_includes)) << r.files[0] << ": its source";
    }
}

TEST(Layout, EveryIncludePointsDownTheTable)
{
    const std::vector<room_row> rows = rooms_table();
    std::map<std::string, size_t> order;
    for (const room_row &r : rows)
        for (const std::string &f : r.files) order[room_of(f)] = r.order;
    for (const room_row &r : rows)
        for (const std::string &f : r.files)
            for (const std::string &inc : includes_of(f)) {
                if (inc == room_of(f)) continue;
                ASSERT_TRUE(order.count(inc)) << f << " includes " << inc << ", which has no row";
                EXPECT_GT(order[inc], r.order) << f << " includes " << inc << ", a room above it";
            }
}

} // namespace
