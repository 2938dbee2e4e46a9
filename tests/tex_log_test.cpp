#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <sstream>

#include "tex_log.h"

namespace {

std::string first_tex_error(const std::string& log) {
    std::istringstream in(log);
    return ::first_tex_error(in);
}

TEST(TexErrors, FirstErrorWithItsContext) {
    const std::string log =
        "This is pdfTeX\n(./formula.tex\nLaTeX2e <2022-11-01>\n"
        "! Undefined control sequence.\n"
        "l.7 .\\foo\n"
        "          x\n"
        "more text\n"
        "! Second error.\n";
    EXPECT_EQ(first_tex_error(log), "! Undefined control sequence.\nl.7 .\\foo\n          x\n");
    EXPECT_EQ(first_tex_error("no errors here\n"), "");
    // Control bytes and invalid UTF-8 from a hostile formula are not sent to
    // the terminal; valid UTF-8 is.
    EXPECT_EQ(first_tex_error("! Bad \x1b[31m \xff\xfe \xc3\xa9 \xc3.\nl.1 x\n\n"),
              "! Bad ?[31m ?? \xc3\xa9 ?.\nl.1 x\n\n");
    // A LaTeX error with its help text and a distant context line.
    EXPECT_EQ(first_tex_error("! LaTeX Error: \\begin{a} ended by \\end{b}.\n\nSee the LaTeX manual.\n"
                              "Type  H <return>  for immediate help.\n ...\n\nl.8 \\end{b}\n\nmore\n"),
              "! LaTeX Error: \\begin{a} ended by \\end{b}.\n\nSee the LaTeX manual.\n"
              "Type  H <return>  for immediate help.\n ...\n\nl.8 \\end{b}\n\n");
    // A context line in the last place within reach still counts.
    EXPECT_EQ(first_tex_error("! E.\n1\n2\n3\n4\n5\n6\nl.9 x\ny\nz\n"),
              "! E.\n1\n2\n3\n4\n5\n6\nl.9 x\ny\n");
    // Without a context line within a few lines, the "!" line alone.
    std::string endless = "! Emergency stop.\n";
    for (int i = 0; i < 50; ++i)
        endless += "line\n";
    EXPECT_EQ(first_tex_error(endless), "! Emergency stop.\n");
}

// The pages of a run of many pages on which errors were met, and whether
// every error was one that TeX recovers from by dropping what it read.
TEST(TexLog, PagesWithErrors) {
    struct log_case {
        const char* log;
        std::vector<std::size_t> pages;
        bool only_dropped;
    };
    const log_case cases[] = {
        {"(./formula.tex)\n[1\n\n] [2] [3]\n", {}, true},
        // An error while page 2's formula is set: after page 1 was shipped.
        {"[1\n\n]\n! Undefined control sequence.\nl.12 .\\undefined\n[2] [3\n]\n", {2}, true},
        // Before any page; twice on one page; a runaway that ends the run.
        {"! Missing $ inserted.\n! Extra }.\n[1] [2]\n! File ended while scanning use of \\frac .\n"
         "! Emergency stop.\n",
         {1, 3}, false},
        // While page 4 is shipped (a \special's error), and an overfull box's
        // brackets, which are no page.
        {"[1] [2] [3] Overfull \\hbox []\\OT1/cmr x\n[4\n! Undefined.\n]\n", {4}, false},
        // \middle and \right without \left, among undefined words.
        {"[1]\n! Extra \\middle.\n\\given ->\\,\\middle |\n[2] [3]\n! Extra \\right.\n"
         "! Undefined control sequence.\n[4]\n",
         {2, 4}, true},
        // One error of another kind is enough to be in doubt.
        {"! Undefined control sequence.\n[1] [2]\n! Ambiguous; you need another { and }.\n[3]\n", {1, 3}, false},
    };
    for (const log_case& c : cases) {
        std::FILE* f = fmemopen(const_cast<char*>(c.log), std::strlen(c.log), "r");
        ASSERT_NE(f, nullptr);
        bool only_dropped = !c.only_dropped;
        EXPECT_EQ(pages_with_errors(f, &only_dropped), c.pages) << c.log;
        EXPECT_EQ(only_dropped, c.only_dropped) << c.log;
        std::fclose(f);
    }
}

}  // namespace
