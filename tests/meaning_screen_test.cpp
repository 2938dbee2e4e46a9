// The meaning screen's pure parts: what \meaning prints read back, and the
// probe's text and parser. Meanings are as TeX Live 2022 prints them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meaning.h"
#include "meaning_table.h"
#include "probe_document.h"

namespace {

TEST(Meanings, ParseWhatMeaningPrints) {
    struct c {
        const char* text;
        meaning_kind kind;
        const char* name;
    } cases[] = {
        {"undefined", meaning_kind::undefined, ""},
        {"\\mathchar\"10B", meaning_kind::math_char, ""},
        {"\\char\"41", meaning_kind::character, ""},
        {"select font cmr10 at 12.0pt", meaning_kind::font, "cmr10 at 12.0pt"},
        {"\\count22", meaning_kind::reg, "count"},
        {"\\toks12", meaning_kind::reg, "toks"},
        {"\\hbox", meaning_kind::primitive, "hbox"},
        {"\\ ", meaning_kind::primitive, " "},
        {"\\long", meaning_kind::primitive, "long"},
        {"begin-group character {", meaning_kind::char_let, "begin-group character"},
        {"macro parameter character #", meaning_kind::char_let, "macro parameter character"},
        {"blank space  ", meaning_kind::char_let, "blank space"},
    };
    for (const c& x : cases) {
        const tex_meaning m = parse_meaning(x.text);
        EXPECT_EQ(m.kind, x.kind) << x.text;
        EXPECT_EQ(m.name, x.name) << x.text;
    }
    const tex_meaning m = parse_meaning("\\protected\\long macro:#1#2->{#1\\over #2}");
    EXPECT_EQ(m.kind, meaning_kind::macro);
    EXPECT_TRUE(m.is_long);
    EXPECT_TRUE(m.is_protected);
    EXPECT_EQ(m.parameters, "#1#2");
    EXPECT_EQ(m.body, "{#1\\over #2}");
}

TEST(Meanings, ReadPrintedBodiesBackIntoWords) {
    // The probe prints with every character a letter: a space after every
    // control sequence. Two spaces: a space token, or the name's own.
    const printed_tokens p =
        scan_printed_tokens("\\protect \\frac  \\@tempa \\, x\\ifx \\#1\\mathcode `\\' 39$");
    ASSERT_EQ(p.spots.size(), 6u);
    EXPECT_EQ(p.spots[5].readings.front().front(), "\\mathcode");
    EXPECT_EQ(p.spots[0].readings, (std::vector<std::vector<std::string>>{{"\\protect"}}));
    EXPECT_EQ(p.spots[1].readings, (std::vector<std::vector<std::string>>{{"\\frac"}, {"\\frac "}}));
    EXPECT_EQ(p.spots[2].readings.front().front(), "\\@tempa");
    EXPECT_EQ(p.spots[3].readings.front().front(), "\\,");
    EXPECT_EQ(p.spots[4].readings.front().front(), "\\ifx");
    // "\#1" is a backslash character and #1; `\' is a number; one $.
    EXPECT_EQ(p.dollars, 1);
    EXPECT_FALSE(p.bad_parameter);
}

TEST(Probe, AsksInEveryContextAndReadsItsAnswers) {
    probe_request r;
    r.contexts = {{"displaymath", {}}, {"displaymath", {"pmatrix"}}};
    r.words = {"\\alpha", "\\\\", "'"};
    const std::string doc = probe_document("\\usepackage{amsmath}", r);
    EXPECT_NE(doc.find("\\usepackage{amsmath}"), std::string::npos);
    EXPECT_NE(doc.find("\\begin{displaymath}%\n\\begin{pmatrix}%\n\\MRPROBEcodes"), std::string::npos);
    EXPECT_NE(doc.find("\\MRPROBEask{1}{92}"), std::string::npos) << "\\\\ by its character code";
    EXPECT_NE(doc.find("\\MRPROBEactive{2}{39}"), std::string::npos) << "' as an active character";

    const std::string output = "C 0\nS @oddhead macro:->\nH shipout/background 1\nE 0\nC 1\nK" +
                               std::string(256 * 3, ' ') +
                               "\nW 1 \\protected macro:->\\math@cr \nE 1\nC 2\n"
                               "W 1 \\protected macro:->\\@arraycr \nE 2\nEND\n";
    const std::string log = "mrprobe:lists\n### vertical mode\n! OK.\nmrprobe:lists:end\n"
                            "mrprobe:context:1\nmrprobe:done:1\nmrprobe:context:2\n"
                            "! Undefined control sequence.\nmrprobe:done:2\n";
    meaning_table t;
    ASSERT_TRUE(merge_probe_output(r, output, log, t));
    EXPECT_EQ(t.contexts["displaymath"].meanings["\\\\"], "\\protected macro:->\\math@cr ");
    EXPECT_TRUE(t.contexts["displaymath/pmatrix"].failed) << "the error was in pmatrix";
    EXPECT_TRUE(context_usable(t, {"displaymath", {}}));
    EXPECT_FALSE(context_usable(t, {"displaymath", {"pmatrix"}}));
    EXPECT_EQ(t.state.items["@oddhead"], "macro:->");
    EXPECT_TRUE(t.state.hooks_empty["shipout/background"]);
    EXPECT_EQ(t.state.lists, "### vertical mode\n");

    meaning_table cut;
    EXPECT_FALSE(merge_probe_output(r, "C 0\n", log, cut)) << "a probe cut short";
    EXPECT_FALSE(merge_probe_output(r, output, "! LaTeX Error: File `x.sty' not found.\n" + log, cut))
        << "an error in the preamble: nothing is known";
    EXPECT_TRUE(cut.contexts.empty());
}

}  // namespace
