#include <gtest/gtest.h>

#include "document.h"

namespace {

TEST(Document, WrapsTheFormulaByteForByte) {
    EXPECT_EQ(document_head("", "displaymath"),
              "\\nonstopmode\n\\documentclass[12pt]{article}\n\\pagestyle{empty}\\textheight=16000pt\n\n"
              "\\begin{document}\n\\begin{displaymath}\n.\\ifmmode\\mathopen{}\\fi ");
    EXPECT_EQ(document_tail("displaymath"), "\\end{displaymath}\n\\end{document}\n");
    // Preamble and environment go in unchanged: no formatting, no escaping.
    EXPECT_EQ(document_head("\\usepackage{x}%s\n%%", "align*"),
              "\\nonstopmode\n\\documentclass[12pt]{article}\n\\pagestyle{empty}\\textheight=16000pt\n"
              "\\usepackage{x}%s\n%%\n\\begin{document}\n\\begin{align*}\n.\\ifmmode\\mathopen{}\\fi ");
}

TEST(Document, SharedPagesAreSetAsAloneAndNumbered) {
    EXPECT_EQ(shared_document("\\usepackage{amsmath}", {{"displaymath", "x^2"}, {"equation", "y\n"}}),
              "\\nonstopmode\n\\documentclass[12pt]{article}\n\\pagestyle{empty}\\textheight=16000pt\n"
              "\\usepackage{amsmath}\n\\begin{document}\n"
              "\\ifcsname @undeclaredcolor\\endcsname\\expandafter\\def\\csname @undeclaredcolor\\endcsname"
              "[#1]#2{\\errmessage{a colour model in a shared run}}\\fi\n"
              "\\setcounter{page}{1}\\setcounter{equation}{0}\n"
              "\\begin{displaymath}\n.\\ifmmode\\mathopen{}\\fi x^2\\end{displaymath}\n\\clearpage\n"
              "\\setcounter{page}{2}\\setcounter{equation}{0}\n"
              "\\begin{equation}\n.\\ifmmode\\mathopen{}\\fi y\n\\end{equation}\n\\clearpage\n"
              "\\end{document}\n");
}

// Only a fraction outside every group takes the mark, and only a formula
// that is one list (no rows, no maths of its own) can simply be braced.
TEST(Document, FractionThatTakesTheMark) {
    const std::pair<const char*, bool> cases[] = {
        {"a \\over b", true},
        {"x+1 \\choose k\n", true},
        {"\\alpha\\atop\\beta", true},
        {"a \\above 1pt b", true},
        {"a \\overwithdelims() b", true},
        {"\\left( a \\right) \\over 2", true},
        {"\\{a\\} \\over b", true},           // escaped braces are no group
        {"a \\over b % c\n", true},
        {"{a \\over b}", false},
        {"\\frac{a}{b}", false},
        {"\\left( a \\over b \\right)", false},
        {"\\begin{matrix} a \\over b \\end{matrix}", false},
        {"\\bgroup a \\over b\\egroup", false},
        {"\\overline{a} \\overbrace{b} \\atopfoo", false},  // words that only start alike
        {"a % \\over b\n", false},               // in a comment
        {"a \\over b % no line end", false},      // a closing brace would be commented out
        {"a \\over b & c", false},                // rows
        {"a \\over b \\\\ c", false},
        {"a \\over b \\cr c", false},
        {"$a \\over b$", false},                  // maths of its own
        {"a \\over b}", false},                   // unbalanced: left for TeX to report
        {"{a \\over b", false},
        {"a \\right) \\over b", false},
        // Read only when the whole formula is set: braces would undo these.
        {"\\thickmuskip=30mu a=b \\over c", false},
        {"\\setlength{\\nulldelimiterspace}{20pt} a \\over b", false},
        {"\\textfont1=\\tenrm a \\over b", false},
        {"", false},
    };
    for (const auto& [formula, expected] : cases)
        EXPECT_EQ(fraction_takes_the_mark(formula), expected) << formula;
}

TEST(Document, FractionIsBracedWhereTheListIsTheFormulasAlone) {
    for (const char* environment : {"displaymath", "math", "equation", "equation*"})
        EXPECT_EQ(document_formula(environment, "a\\over b\n"), "{a\\over b\n}") << environment;
    // An alignment's cell or a text environment holds more than the formula.
    for (const char* environment : {"align*", "gather", "center"})
        EXPECT_EQ(document_formula(environment, "a\\over b\n"), "a\\over b\n") << environment;
    const std::string shared = shared_document("", {{"displaymath", "a\\over b"}});
    EXPECT_NE(shared.find("\\fi {a\\over b}\\end{displaymath}"), std::string::npos) << shared;
}

}  // namespace
