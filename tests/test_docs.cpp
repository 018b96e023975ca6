// The docs against what they describe: the copy of the usage text in
// docs/options.md is the plugin's own, byte for byte, and every relative
// link of the user's pages leads to a file (and heading) that exists.
#include "testutil.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace testutil;

namespace {

/* The text between the line holding `begin` and the line holding `end`,
   without the fence lines of the one code block it holds. Empty when the
   markers or the fences are missing. */
std::string fenced_between(const std::string &text, const std::string &begin, const std::string &end)
{
    size_t b = text.find(begin), e = text.find(end);
    if (b == std::string::npos || e == std::string::npos || e < b) return "";
    size_t open = text.find("```\n", b);
    if (open == std::string::npos || open > e) return "";
    open += 4;
    size_t close = text.rfind("\n```", e);
    if (close == std::string::npos || close < open) return "";
    return text.substr(open, close + 1 - open);
}

TEST(Docs, UsageCopyIsThePluginsUsage)
{
    const std::string page = read_file(source_path("docs/options.md"));
    const std::string copy = fenced_between(page, "<!-- usage: begin -->", "<!-- usage: end -->");
    ASSERT_FALSE(copy.empty()) << "no usage block between the markers of docs/options.md";
    run_result r = run_plugin({"-h"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(copy, r.err);
}

/* A heading's anchor as GitHub makes it: lower case, every character but
   letters, digits, spaces, hyphens and underscores dropped, spaces turned
   into hyphens; a repeated anchor gets -1, -2, ... */
std::string anchor_of(const std::string &heading)
{
    std::string a;
    for (unsigned char c : heading) {
        if (isalnum(c) || c == '-' || c == '_') a += (char)tolower(c);
        else if (c == ' ') a += '-';
        else if (c >= 0x80) a += (char)c;
    }
    return a;
}

/* The page's lines outside fenced code blocks. */
std::vector<std::string> unfenced_lines(const std::string &text)
{
    std::vector<std::string> lines;
    bool in_fence = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        if (line.compare(0, 3, "```") == 0) in_fence = !in_fence;
        else if (!in_fence) lines.push_back(line);
    }
    return lines;
}

/* The prose of a page: its text outside code blocks (fenced or indented),
   with its inline code spans blanked, so that neither commands nor code
   are read as links. A span or a link may run over a line end. */
std::string prose_of(const std::string &text)
{
    std::string prose;
    for (const std::string &line : unfenced_lines(text))
        if (line.compare(0, 4, "    ") != 0) prose += line + "\n";
    return std::regex_replace(prose, std::regex("`[^`]*`"), "``");
}

std::set<std::string> anchors_of(const std::string &text)
{
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    for (const std::string &line : unfenced_lines(text)) {
        if (line.empty() || line[0] != '#') continue;
        size_t text_at = line.find_first_not_of('#');
        if (text_at == std::string::npos || line[text_at] != ' ') continue;
        std::string a = anchor_of(line.substr(text_at + 1));
        int n = seen[a]++;
        anchors.insert(n ? a + "-" + std::to_string(n) : a);
    }
    return anchors;
}

/* Every link that page (a path under root) makes to a file that is
   missing, or to a heading its page lacks, as "page: target". */
std::vector<std::string> broken_links(const std::string &root, const std::string &page)
{
    std::vector<std::string> broken;
    const std::string text = read_file(root + "/" + page);
    const std::string dir = page.find('/') == std::string::npos ? "" : page.substr(0, page.rfind('/') + 1);
    const std::regex link(R"(\[[^\]]*\]\(([^)\s]+)\))");
    const std::string prose = prose_of(text);
    for (std::sregex_iterator m(prose.begin(), prose.end(), link), none; m != none; ++m) {
        const std::string target = (*m)[1];
        if (target.find("://") != std::string::npos || target.compare(0, 7, "mailto:") == 0) continue;
        size_t hash = target.find('#');
        std::string file = target.substr(0, hash);
        std::string path = file.empty() ? page : dir + file;
        if (!file_exists(root + "/" + path)) {
            broken.push_back(page + ": " + target);
            continue;
        }
        if (hash == std::string::npos) continue;
        if (!anchors_of(read_file(root + "/" + path)).count(target.substr(hash + 1)))
            broken.push_back(page + ": " + target);
    }
    return broken;
}

TEST(Docs, AnchorsAsGitHubMakesThem)
{
    struct {
        const char *heading, *anchor;
    } cases[] = {
        {"Quick start on a fresh machine", "quick-start-on-a-fresh-machine"},
        {"Running it: the project's host and bcftools", "running-it-the-projects-host-and-bcftools"},
        {"Sources across shards (`--flagged`)", "sources-across-shards---flagged"},
        {"Reading `.`", "reading-"},
        {"The progress line and `--stats`", "the-progress-line-and---stats"},
    };
    for (const auto &c : cases) EXPECT_EQ(anchor_of(c.heading), c.anchor) << c.heading;
    EXPECT_EQ(anchors_of("# A\n## A\n```\n# A\n```\n### A\n#not\n"),
              (std::set<std::string>{"a", "a-1", "a-2"}));
}

TEST(Docs, BrokenLinksAreFound)
{
    temp_dir t;
    ASSERT_EQ(mkdir(t.file("docs").c_str(), 0777), 0);
    write_file(t.file("README.md"), "# Top\n\n## Part two\n");
    write_file(t.file("docs/page.md"),
               "# Page\n\n"
               "[up](../README.md) [part](../README.md#part-two) [here](#page) [web](https://x.org/y.md)\n"
               "![picture](../README.md) `[code](gone.md)` `[code over\na line end](gone.md)`\n"
               "```\n[fenced](gone.md)\n```\n"
               "    [indented](gone.md)\n"
               "[gone](gone.md) [no part](../README.md#part-three) [no\nheading](#nowhere)\n"
               "![no picture](../missing.png)\n");
    EXPECT_EQ(broken_links(t.path(), "docs/page.md"),
              (std::vector<std::string>{"docs/page.md: gone.md", "docs/page.md: ../README.md#part-three",
                                        "docs/page.md: #nowhere", "docs/page.md: ../missing.png"}));
}

TEST(Docs, EveryRelativeLinkLeadsSomewhere)
{
    std::vector<std::string> pages{"README.md", "bench/README.md", "tools/README.md", "fuzz/README.md",
                                   "examples/README.md"};
    for (const std::string &name : folder_entries(source_path("docs")))
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) pages.push_back("docs/" + name);
    ASSERT_GT(pages.size(), 5u) << "no pages in docs/";
    std::vector<std::string> broken;
    for (const std::string &page : pages)
        for (const std::string &b : broken_links(MORVANE_SOURCE_DIR, page)) broken.push_back(b);
    EXPECT_EQ(broken, std::vector<std::string>{});
}

} // namespace
