// The probe's rounds with a stand-in for latex, and the kept tables' text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "meaning_cache.h"
#include "meaning_probe.h"

namespace {

TEST(MeaningProbe, AnyFailureLeavesNothingToShareOn) {
    // The screen judges jobs[1], the plain "x", after each failed probe.
    const std::vector<screen_job> jobs = {{"\\alpha", "displaymath"}, {"x", "displaymath"}};
    // Each case is one failed round: latex not running, an empty answer file, answers with no END
    // line, or a log whose error comes before the lists marker.
    struct c {
        const char* what;
        probe_files files;
    } cases[] = {
        {"latex did not run", {false, "", "", {}, false}},
        {"no answers", {true, "", "mrprobe:lists\n! OK.\nmrprobe:lists:end\n", {}, false}},
        {"answers cut short", {true, "C 0\nE 0\n", "mrprobe:lists\n! OK.\nmrprobe:lists:end\n", {}, false}},
        {"an error in the preamble",
         {true, "C 0\nE 0\nEND\n", "! Undefined control sequence.\nmrprobe:lists\n! OK.\nmrprobe:lists:end\n", {}, false}},
    };
    for (const c& x : cases) {
        int runs = 0;
        // The runner counts its calls and checks that each document it receives ends with
        // \MRPROBEend.
        const probe_runner run = [&](const std::string& document) {
            ++runs;
            EXPECT_NE(document.find("\\MRPROBEend"), std::string::npos);
            return x.files;
        };
        meaning_table table;
        probe_stats stats;
        EXPECT_FALSE(probe_meanings("\\usepackage{amsmath}", jobs, run, table, stats)) << x.what;
        // A count of exactly one shows probe_meanings stops after the first failed round instead
        // of retrying.
        EXPECT_EQ(runs, 1) << x.what << ": no more rounds after a failed one";
        // A plain "x" must still be refused, so a failed probe leaves no context the screen would
        // accept.
        EXPECT_FALSE(meaning_screen(table).judge(jobs[1]).safe) << x.what;
    }
}

TEST(MeaningProbe, KeptTableReadBackOnlyWhole) {
    // mkstemp rewrites the XXXXXX in place, so this must be a writable char array. Afterwards it
    // holds the created file's name, which becomes the entry's only input.
    char format[] = "/tmp/meaning-probe-test-XXXXXX";
    const int fd = mkstemp(format);
    ASSERT_GE(fd, 0);
    close(fd);
    meaning_entry entry;
    entry.inputs = {format};
    context_meanings& dm = entry.table.contexts["displaymath"];
    dm.seen = true;
    dm.catcodes = latex_document_catcodes();
    // Mathcode 0x8000 makes the prime math-active in TeX, so the table must carry that value
    // through the round trip.
    dm.mathcodes['\''] = 0x8000;
    dm.meanings["\\alpha"] = "\\mathchar\"10B";
    entry.table.state.known = true;
    entry.table.state.items["everymath"] = "";
    entry.table.state.hooks_empty["shipout/background"] = true;
    entry.table.baseline.lists = "### vertical mode\n";
    // The entry is turned into text under "key" and read back; every filled field is then compared
    // one by one.
    const std::string text = meaning_entry_text("key", entry);
    const std::optional<meaning_entry> back = read_meaning_entry(text, "key", false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->inputs, entry.inputs);
    const context_meanings& b = back->table.contexts.at("displaymath");
    EXPECT_TRUE(b.seen);
    EXPECT_EQ(b.catcodes, dm.catcodes);
    EXPECT_EQ(b.mathcodes, dm.mathcodes);
    EXPECT_EQ(b.meanings, dm.meanings);
    EXPECT_EQ(back->table.state.items, entry.table.state.items);
    EXPECT_EQ(back->table.state.hooks_empty, entry.table.state.hooks_empty);
    EXPECT_EQ(back->table.baseline.lists, entry.table.baseline.lists);

    // The key is part of the text, so an entry written for one key is refused under another.
    EXPECT_FALSE(read_meaning_entry(text, "another key", false)) << "made for another preamble";
    // Half of the text must be refused, so a truncated file is never taken for a smaller table.
    EXPECT_FALSE(read_meaning_entry(text.substr(0, text.size() / 2), "key", false)) << "cut short";
    EXPECT_FALSE(read_meaning_entry("", "key", false));
    // With true, the reader also checks that the listed inputs are unchanged. Unlinking the only
    // input turns the same text into a refusal.
    EXPECT_TRUE(read_meaning_entry(text, "key", true)) << "the file it depends on as it was";
    unlink(format);
    EXPECT_FALSE(read_meaning_entry(text, "key", true)) << "the file it depends on is gone";
}

}  // namespace
