#include <gtest/gtest.h>

#include "recorder.h"

namespace {

using names = std::vector<std::string>;

TEST(Recorder, InputsAfterTheDocumentBegins) {
    const std::pair<const char*, names> cases[] = {
        // \begin{document} opens the main .aux for writing: what comes after
        // it is the body's.
        {"PWD /p\nINPUT /tex/article.cls\nINPUT ./macros.tex\nOUTPUT formula.log\nOUTPUT formula.aux\n"
         "INPUT ./pw.tex\nINPUT /out/x.tex\nOUTPUT formula.dvi\nINPUT formula.aux\n",
         {"./pw.tex", "/out/x.tex", "formula.aux"}},
        {"INPUT a.tex\nOUTPUT ./formula.aux\nINPUT b.tex\n", {"b.tex"}},
        // Another .aux, or one named alike, is not the marker.
        {"INPUT a.tex\nOUTPUT other.aux\nOUTPUT xformula.aux\nINPUT b.tex\n", {"a.tex", "b.tex"}},
        // A document that never began: everything it read.
        {"INPUT a.tex\nINPUT b.tex\n", {"a.tex", "b.tex"}},
        // latex stopped while writing a line: that line is not a name.
        {"OUTPUT formula.aux\nINPUT ./x.tex\nINPUT ./formu", {"./x.tex"}},
        {"", {}},
    };
    for (const auto& [fls, expected] : cases)
        EXPECT_EQ(inputs_after_document_start(fls, "formula.aux"), expected) << fls;
}

}  // namespace
