#include <gtest/gtest.h>

#include "shared_stages.h"

namespace {

// latex's terminal output when it was stopped: the page it was setting.
TEST(SharedLatex, PageBeingSet) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"(./formula.tex LaTeX2e\\n(article.cls))", 1},  // none shipped yet
        {"(./formula.aux) [1] [2] [3]", 4},
        {"(./formula.aux) [1] [2] [3", 3},                  // stopped while shipping 3
        {"[1] [2]\\n[3] [4]\\n[5]", 6},                     // lines wrapped
        {"[9] Overfull \\\\hbox []\\\\OT1/cmr/m/n/12 x", 10},  // brackets without a number
        {"[12]", 13},
    };
    for (const auto& [terminal, page] : cases)
        EXPECT_EQ(page_being_set(terminal), page) << terminal;
}

}  // namespace
