#include <gtest/gtest.h>

#include "batch_screen.h"

namespace {

// What a formula may do is the meaning screen's (meaning_screen_test.cpp,
// and end to end in batch_test.cpp); here, the options alone.
TEST(BatchScreen, EnvironmentsThatShareARun) {
    struct row {
        const char* environment;
        int hidpi_scale;
        bool shares;
    };
    const row rows[] = {
        {"displaymath", 1, true},
        {"equation", 1, true},
        {"equation*", 1, true},
        {"math", 1, true},
        {"displaymath", 2, true},  // the n-times images are one more rendering of the run
        {"align*", 1, true},
        {"gather", 1, true},
        {"multline*", 1, true},  // the equation counter starts again on every page
        {"center", 1, false},
        {"verbatim", 1, false},
        {"document", 1, false},
        {"", 1, false},
    };
    for (const auto& r : rows) {
        job_settings s;
        s.environment = r.environment;
        s.hidpi_scale = r.hidpi_scale;
        EXPECT_EQ(options_may_share(s), r.shares) << r.environment;
    }
}

}  // namespace
