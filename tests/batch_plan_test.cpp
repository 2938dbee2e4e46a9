// How a round's jobs are cut into pieces for the workers: sizes worked out
// by hand from the rule (each worker about an equal share, a job alone
// counted as 15 jobs of a shared run, 40 when it runs cold, no piece under
// 20 jobs, the largest units first).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "batch_plan.h"

namespace {

struct round_fixture {
    std::deque<entry> entries;

    std::vector<entry*> group(std::size_t size) {
        std::vector<entry*> g;
        for (std::size_t i = 0; i < size; ++i) {
            entries.emplace_back();
            g.push_back(&entries.back());
        }
        return g;
    }
};

// A unit's size, "L" for a job alone.
std::vector<std::string> shape(const std::vector<work_unit>& units) {
    std::vector<std::string> out;
    for (const work_unit& u : units)
        out.push_back(u.shared ? std::to_string(u.entries.size()) : "L");
    return out;
}

TEST(CutIntoPieces, EachWorkerAboutAnEqualShare) {
    struct row {
        std::vector<std::size_t> groups;
        std::size_t alone;  // jobs alone, run warm
        unsigned workers;
        std::vector<std::string> expected;
        std::size_t cold = 0;  // jobs alone that run cold
    };
    const std::vector<row> rows = {
        // the benchmark's round: only the largest group is cut, to fill a worker
        {{320, 70, 10}, 0, 2, {"200", "120", "70", "10"}},
        {{400}, 0, 2, {"200", "200"}},
        // lone runs count: the piece beside them is smaller, the more so
        // when they run cold
        {{303}, 0, 2, {"212", "91", "L", "L", "L"}, 3},
        {{303}, 3, 2, {"174", "129", "L", "L", "L"}},
        {{1032}, 16, 2, {"636", "396", "L", "L", "L", "L", "L", "L", "L", "L", "L", "L", "L", "L", "L", "L", "L",
                         "L"}},
        // never a piece under 20 jobs: the rest joins the last piece
        {{41}, 0, 2, {"21", "20"}},
        {{39}, 0, 2, {"39"}},
        {{215}, 0, 1, {"215"}},
        {{30, 25}, 0, 2, {"30", "25"}},
        // a job alone outweighs a small piece
        {{12}, 1, 2, {"L", "12"}},
        {{}, 2, 2, {"L", "L"}},
    };
    for (const row& r : rows) {
        round_fixture f;
        std::vector<std::vector<entry*>> groups;
        for (std::size_t size : r.groups)
            groups.push_back(f.group(size));
        std::vector<work_unit> alone;
        for (entry* e : f.group(r.alone))
            alone.push_back({{e}, false, false});
        for (entry* e : f.group(r.cold))
            alone.push_back({{e}, false, true});
        const std::vector<work_unit> units = cut_into_pieces(groups, alone, r.workers);
        EXPECT_EQ(shape(units), r.expected);
        // every job once, each group's pieces in its order
        std::vector<entry*> seen;
        for (const work_unit& u : units)
            seen.insert(seen.end(), u.entries.begin(), u.entries.end());
        EXPECT_EQ(seen.size(), f.entries.size());
        for (const auto& g : groups)
            for (std::size_t i = 1; i < g.size(); ++i)
                EXPECT_LT(std::find(seen.begin(), seen.end(), g[i - 1]), std::find(seen.begin(), seen.end(), g[i]));
    }
}

}  // namespace
