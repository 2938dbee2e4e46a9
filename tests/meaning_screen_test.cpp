// The meaning screen's pure parts: what \meaning prints read back, and the
// probe's text and parser. Meanings are as TeX Live 2022 prints them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "meaning.h"
#include "meaning_screen.h"
#include "meaning_table.h"
#include "probe_document.h"
#include "vetted.h"

namespace {

// Register meanings name only the register kind, without its number. Fonts keep their "at" size,
// and character lets drop the character itself. A control space keeps the space as its name.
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
    // The \protected and \long prefixes become flags. Parameter text is what lies between "macro:"
    // and "->", and the body is what follows.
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
    // \frac followed by two spaces has two readings: \frac followed by a space token, or a name
    // that ends in its own space.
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
    // The second context nests pmatrix inside displaymath; the table later keys it as
    // "displaymath/pmatrix".
    r.contexts = {{"displaymath", {}}, {"displaymath", {"pmatrix"}}};
    r.words = {"\\alpha", "\\\\", "'"};
    const std::string doc = probe_document("\\usepackage{amsmath}", r);
    EXPECT_NE(doc.find("\\usepackage{amsmath}"), std::string::npos);
    // Each begin line ends in %, so no space token from the line end enters the context before the
    // codes are asked.
    EXPECT_NE(doc.find("\\begin{displaymath}%\n\\begin{pmatrix}%\n\\MRPROBEcodes"), std::string::npos);
    EXPECT_NE(doc.find("\\MRPROBEask{1}{92}"), std::string::npos) << "\\\\ by its character code";
    EXPECT_NE(doc.find("\\MRPROBEactive{2}{39}"), std::string::npos) << "' as an active character";

    // Answers come in C n ... E n blocks. Block 0 carries the preamble's items (S) and hooks (H,
    // where 1 means empty). Blocks 1 and 2 carry the two contexts, each with a 768-character K
    // line and W answers for word 1, \\. END closes the file.
    const std::string output = "C 0\nS @oddhead macro:->\nH shipout/background 1\nE 0\nC 1\nK" +
                               std::string(256 * 3, ' ') +
                               "\nW 1 \\protected macro:->\\math@cr \nE 1\nC 2\n"
                               "W 1 \\protected macro:->\\@arraycr \nE 2\nEND\n";
    // The lines between mrprobe:lists and mrprobe:lists:end become state.lists without the "! OK."
    // line. An error between mrprobe:context:2 and mrprobe:done:2 is charged to context 2 alone.
    const std::string log = "mrprobe:lists\n### vertical mode\n! OK.\nmrprobe:lists:end\n"
                            "mrprobe:context:1\nmrprobe:done:1\nmrprobe:context:2\n"
                            "! Undefined control sequence.\nmrprobe:done:2\n";
    meaning_table t;
    ASSERT_TRUE(merge_probe_output(r, output, log, t));
    EXPECT_EQ(t.contexts["displaymath"].meanings["\\\\"], "\\protected macro:->\\math@cr ");
    EXPECT_TRUE(t.contexts["displaymath/pmatrix"].failed) << "the error was in pmatrix";
    // Context 1 stays usable even though context 2 failed in the same run.
    EXPECT_TRUE(context_usable(t, {"displaymath", {}}));
    EXPECT_FALSE(context_usable(t, {"displaymath", {"pmatrix"}}));
    EXPECT_EQ(t.state.items["@oddhead"], "macro:->");
    EXPECT_TRUE(t.state.hooks_empty["shipout/background"]);
    EXPECT_EQ(t.state.lists, "### vertical mode\n");

    meaning_table cut;
    EXPECT_FALSE(merge_probe_output(r, "C 0\n", log, cut)) << "a probe cut short";
    // A log error before any marker, such as a missing package, fails the whole merge. Across both
    // failed merges, cut gains no context at all.
    EXPECT_FALSE(merge_probe_output(r, output, "! LaTeX Error: File `x.sty' not found.\n" + log, cut))
        << "an error in the preamble: nothing is known";
    EXPECT_TRUE(cut.contexts.empty());
}

// A table as the probe would fill it, for one job environment.
struct Screen : ::testing::Test {
    meaning_table table;
    // This points into table.contexts["displaymath"], so tests change meanings in place before
    // judging.
    context_meanings* dm = nullptr;

    void SetUp() override {
        // State and baseline are filled alike, so the preamble matches LaTeX's own state until a
        // test changes table.state.
        for (preamble_state* s : {&table.state, &table.baseline}) {
            s->known = true;
            s->items["@oddhead"] = s->items["@oddfoot"] = "macro:->";
            s->items["output"] = "\\let \\par \\@@par ...";
            for (const char* list : inserted_lists)
                s->items[list] = "";
            s->hooks_empty["shipout/background"] = true;
            s->hooks_empty["env/displaymath/begin"] = true;
            s->lists = "### vertical mode entered at line 0\nprevdepth ignored\n";
        }
        dm = &table.contexts["displaymath"];
        dm->seen = true;
        dm->catcodes = latex_document_catcodes();
        // Codes 0 to 127 map to themselves, so no ordinary character is math-active. The prime
        // alone gets 0x8000 and is judged through meanings["'"].
        for (int c = 0; c < 128; ++c)
            dm->mathcodes[static_cast<std::size_t>(c)] = c;
        dm->mathcodes['\''] = 0x8000;
        // primitives as \meaning prints them
        for (const char* p : {"\\relax", "\\def", "\\let", "\\global", "\\gdef", "\\ifx", "\\else",
                              "\\fi", "\\iftrue", "\\iffalse", "\\hbox", "\\begingroup", "\\endgroup",
                              "\\csname", "\\endcsname", "\\expandafter", "\\catcode", "\\write",
                              "\\special", "\\aftergroup", "\\kern", "\\mathop", "\\inputlineno",
                              "\\fontdimen", "\\batchmode", "\\jobname", "\\time"})
            dm->meanings[p] = p;
        // a project's notation: \inputReal -> \vect{x} -> \boldsymbol{x}
        dm->meanings["\\inputReal"] = "macro:->\\vect {x}";
        dm->meanings["\\vect"] = "macro:#1->\\boldsymbol {#1}";
        dm->meanings["\\boldsymbol"] = "\\long macro:#1->\\begingroup \\hbox {$#1$}\\endgroup ";
        dm->meanings["\\alpha"] = "\\mathchar\"10B";
        dm->meanings["\\cM"] = "macro:->\\mathcal {M}";
        dm->meanings["\\mathcal"] = "macro:#1->{\\fam 2 #1}";
        dm->meanings["\\fam"] = "\\fam";
        dm->meanings["'"] = "macro:->^\\bgroup \\prim@s ";
        dm->meanings["\\bgroup"] = "begin-group character {";
        dm->meanings["\\prim@s"] = "macro:->\\prime ";
        dm->meanings["\\prime"] = "\\mathchar\"230";
        dm->meanings["\\egroup"] = "end-group character }";
        // unsafe in one step or several
        dm->meanings["\\counted"] = "macro:->\\global \\advance \\c@foo 1 ";
        dm->meanings["\\deep"] = "macro:->\\vect {\\counted }";
        dm->meanings["\\hide"] = "macro:->\\iffalse ";
        dm->meanings["\\ifsafe"] = "macro:->\\ifx \\a \\b x\\else y\\fi ";
        // Both are undefined, yet \ifsafe passes because \ifx only compares them.
        dm->meanings["\\a"] = "undefined";
        dm->meanings["\\b"] = "undefined";
        dm->meanings["\\escape"] = "macro:->\\egroup \\def \\alpha {D}\\bgroup ";
        dm->meanings["\\letsit"] = "macro:->\\let \\next \\iftrue \\relax ";
        // \global here would refuse any job that ran \next. Because \letsit passes, the screen
        // does not follow \let's target.
        dm->meanings["\\next"] = "\\global";  // what a scratch name holds when asked
        dm->meanings["\\line"] = "macro:->\\the \\inputlineno ";
        dm->meanings["\\the"] = "\\the";
        // A count register; judging it gives the reason "the page number".
        dm->meanings["\\page"] = "\\count0";
        dm->meanings["\\undefinedword"] = "undefined";
        dm->meanings["\\tight"] = "macro:->\\fontdimen 2\\font =1pt";
        dm->meanings["\\font"] = "\\font";
        dm->meanings["\\quiet"] = "macro:->\\batchmode ";
        dm->meanings["\\stamp"] = "macro:->\\number \\time ";
        dm->meanings["\\number"] = "\\number";
    }

    // A new meaning_screen is built on each call, so edits made earlier in a test body count.
    verdict judge(const std::string& formula, const std::string& env = "displaymath") {
        return meaning_screen(table).judge({formula, env});
    }
};

TEST_F(Screen, ClosureThroughAProjectsNotation) {
    // The chain \inputReal -> \vect -> \boldsymbol ends in primitives from the list, \cM reaches
    // \fam through \mathcal, and \alpha is a math character.
    EXPECT_TRUE(judge("\\inputReal + \\cM_\\alpha").safe) << judge("\\inputReal + \\cM_\\alpha").reason;
    EXPECT_TRUE(judge("f'(x)").safe) << "the prime is math-active: its meaning is followed";
    // Through the prime's meaning, ^\bgroup \prim@s now reaches \counted and so \global.
    dm->meanings["\\prim@s"] = "macro:->\\prime \\counted ";
    EXPECT_FALSE(judge("f'(x)").safe) << "and an unsafe prime refuses the job";
    EXPECT_TRUE(judge("\\ifsafe").safe) << "\\ifx's operands are compared, not run";
    EXPECT_TRUE(judge("\\letsit").safe) << "\\let's target and source do not run here";
}

TEST_F(Screen, UnsafeThroughBodies) {
    struct c {
        const char* formula;
        const char* reason_part;
    } cases[] = {
        {"\\deep", "\\deep -> \\counted -> \\global: primitive \\global"},
        {"x\\hide", "a conditional it does not close"},
        {"\\escape", "an \\egroup it did not open"},
        {"\\line", "primitive \\inputlineno"},
        {"\\page", "the page number"},
        {"\\tight", "primitive \\fontdimen"},
        {"\\quiet", "primitive \\batchmode"},
        {"\\stamp", "primitive \\time"},
        {"\\undefinedword", "undefined"},
        {"\\notasked", "not asked"},
    };
    for (const c& x : cases) {
        const verdict v = judge(x.formula);
        EXPECT_FALSE(v.safe) << x.formula;
        EXPECT_NE(v.reason.find(x.reason_part), std::string::npos) << x.formula << ": " << v.reason;
    }
}

TEST_F(Screen, WhatAFormulaMayNotSpellItself) {
    // Primitives that are accepted deep inside a macro body are still refused when the formula
    // writes them itself. The same holds for an explicit group pair.
    for (const char* formula : {"\\def\\alpha{D}", "\\global x", "\\csname gdef\\endcsname",
                                "\\expandafter x", "\\catcode 1=1", "\\iffalse", "\\fi",
                                "\\write x", "\\special x", "\\aftergroup x", "\\begingroup x\\endgroup",
                                "\\bgroup x\\egroup", "\\jobname", "\\batchmode x"})
        EXPECT_FALSE(judge(formula).safe) << formula;
}

TEST_F(Screen, TokensThatRefuseAJob) {
    // Refused tokens include ^^ spellings of characters, bytes outside ASCII, dollar signs,
    // parameter characters, unbalanced braces, a blank line, a trailing comment, unfinished
    // arguments or scripts, a final backslash and a bare &.
    for (const char* formula :
         {"^^5cgdef^^5calpha{D}x", "\\de^^6cta", "\xc3\xa9", "x$y$", "$$x$$", "#1",
          "x}{", "{x", "a\n\nb", "x^^M\\def\\alpha{D}", "x % hides the end", "\\sqrt[3", "x^",
          "a_", "\\vect", "x\\", "a&b"})
        EXPECT_FALSE(judge(formula).safe) << formula;
    // A comment passes only when a line follows it; "x % hides the end" above has nothing after it
    // and is refused.
    EXPECT_TRUE(judge("x % a comment\n+ y").safe) << "a comment before the last line is harmless";
    EXPECT_TRUE(judge("\n\\alpha\n").safe) << "pandoc's line feeds around a formula";
}

// An active character is judged by what it means in the run, as a word
// is: LaTeX's ~ (\nobreakspace{}) passes, one the preamble made unsafe, or
// one not asked, does not.
TEST_F(Screen, ActiveCharactersByTheirMeaning) {
    // The fixture gives ~ no meaning, so it counts as not asked.
    EXPECT_FALSE(judge("a~b").safe) << "not asked";
    dm->meanings["~"] = "macro:->\\nobreakspace {}";
    dm->meanings["\\nobreakspace"] = "macro:->\\kern 1pt";
    EXPECT_TRUE(judge("a~b").safe) << judge("a~b").reason;
    dm->meanings["\\nobreakspace"] = "macro:->\\counted ";
    const verdict v = judge("a~b");
    EXPECT_FALSE(v.safe);
    // The reason reaches \global through ~ -> \nobreakspace -> \counted.
    EXPECT_NE(v.reason.find("\\global"), std::string::npos) << v.reason;
}

// Jobs refused because they will most likely fail alone too (they are run
// cold): an undefined word, display maths inside the formula's maths,
// unbalanced braces or environments, an & with no alignment around it.
// Other refusals may well succeed alone.
TEST_F(Screen, RefusalsThatFailAloneToo) {
    // Each formula is paired with the likely_fails value its refusal must carry.
    const std::pair<const char*, bool> cases[] = {
        {"\\undefinedword", true},
        {"x\\[y\\]", true},
        {"\\begin{equation}x\\end{equation}", true},
        {"\\begin{multline*}x\\end{multline*}", true},
        {"x}{", true},
        {"{x", true},
        {"\\begin{pmatrix}x", true},
        {"a & b", true},
        {"x &= y \\\\ &= z", true},
        {"\\matrix{a & b}", false},
        {"\\counted", false},
        {"\\def\\alpha{D}", false},
        {"a~b", false},
        {"\\notasked", false},
    };
    for (const auto& [formula, fails] : cases) {
        const verdict v = judge(formula);
        EXPECT_FALSE(v.safe) << formula;
        EXPECT_EQ(v.likely_fails, fails) << formula << ": " << v.reason;
    }
}

TEST_F(Screen, EnvironmentsAndThePreamblesState) {
    // "verbatim" has no context in the table, and \begin{document} inside a formula is refused.
    EXPECT_FALSE(judge("x", "verbatim").safe);
    EXPECT_FALSE(judge("\\begin{document}x").safe);
    EXPECT_TRUE(judge("x").safe);
    // A footer that prints \thepage differs from the baseline and refuses every job; setting it
    // back to "macro:->" restores the pass.
    table.state.items["@oddfoot"] = "macro:->\\thepage ";
    EXPECT_FALSE(judge("x").safe) << "a page style that prints the page number";
    table.state.items["@oddfoot"] = "macro:->";
    // A hook that is not empty has its code, kept under "hook:" plus the hook's name, judged.
    table.state.hooks_empty["shipout/background"] = false;
    table.state.items["hook:shipout/background"] = "macro:->\\put (0,0){x}";
    EXPECT_FALSE(judge("x").safe) << "code that runs on every page";
    table.state.hooks_empty["shipout/background"] = true;
    // The dvips graphics driver's paper size on the first page, as color,
    // graphicx and xcolor leave it: vetted there, and there only.
    const std::string papersize =
        "macro:->\\begingroup \\ifdim \\stockwidth >\\z@ \\ifdim \\stockheight >\\z@ "
        "\\special {papersize=\\the \\stockwidth ,\\the \\stockheight }\\else \\ifdim "
        "\\paperwidth >\\z@ \\ifdim \\paperheight >\\z@ \\special {papersize=\\the "
        "\\paperwidth ,\\the \\paperheight }\\fi \\fi \\fi \\else \\ifdim \\stockwidth "
        "=\\z@ \\ifdim \\paperwidth >\\z@ \\ifdim \\paperheight >\\z@ \\special "
        "{papersize=\\the \\paperwidth ,\\the \\paperheight }\\fi \\fi \\fi \\fi "
        "\\endgroup ";
    // Both states get empty hooktop items, so only the changes made next set the state apart from
    // the baseline.
    for (preamble_state* s : {&table.state, &table.baseline})
        s->items["hooktop:shipout/firstpage"] = s->items["hooktop:shipout/background"] = "macro:->";
    table.state.hooks_empty["shipout/firstpage"] = false;
    // The paper-size code passes on the first page only. Appending a special refuses it, and so
    // does putting the same code on the background hook, which runs on every page.
    table.state.items["hooktop:shipout/firstpage"] = papersize;
    EXPECT_TRUE(judge("x").safe) << "the paper size on the first page";
    table.state.items["hooktop:shipout/firstpage"] = papersize + "\\special {ps: 0 0 moveto}";
    EXPECT_FALSE(judge("x").safe) << "more code on the first page";
    table.state.items["hooktop:shipout/firstpage"] = "macro:->";
    table.state.hooks_empty["shipout/firstpage"] = true;
    table.state.hooks_empty["shipout/background"] = false;
    table.state.items["hooktop:shipout/background"] = papersize;
    EXPECT_FALSE(judge("x").safe) << "the same code on every page";
    table.state.items["hooktop:shipout/background"] = "macro:->";
    table.state.hooks_empty["shipout/background"] = true;
    table.state.hooks_empty["package/amsmath/after"] = false;
    EXPECT_TRUE(judge("x").safe) << "a package's hook has run with the preamble";
    // An extra box in state.lists, compared with baseline.lists, refuses the job; copying the
    // baseline back restores the pass.
    table.state.lists += "\\hbox(0.0+0.0)x0.0\n";
    EXPECT_FALSE(judge("x").safe) << "material the preamble left for the first page";
    table.state.lists = table.baseline.lists;
    // The \everymath text is judged like a macro body, so \counted reaches \global.
    table.state.items["everymath"] = "\\counted ";
    EXPECT_FALSE(judge("x").safe) << "\\everymath runs in every job";
    table.state.items["everymath"] = "\\alpha ";
    EXPECT_TRUE(judge("x").safe) << "and a safe one is judged as a macro";
    // Without a known baseline, nothing can be compared and every job is refused.
    table.baseline.known = false;
    EXPECT_FALSE(judge("x").safe) << "without LaTeX's own state to compare with";
    table.baseline.known = true;
    // A context marked failed refuses even "x".
    dm->failed = true;
    EXPECT_FALSE(judge("x").safe) << "an error while asking: nothing is trusted";
}

TEST_F(Screen, VettedByExactMeaning) {
    // \begin  is vetted as LaTeX 2022 prints it; another meaning is judged by the rules.
    const vetted_word* begin = nullptr;
    // The vetted key carries a trailing space after the name.
    for (const vetted_word& v : vetted_words())
        if (v.key == "\\begin ")
            begin = &v;
    ASSERT_NE(begin, nullptr);
    // Vetting goes by the meaning's text: \other, with the same text, passes, while \patched, with
    // code appended, fails.
    dm->meanings["\\begin "] = begin->meaning;
    dm->meanings["\\other"] = begin->meaning;  // \let\other=\begin  : the same code
    dm->meanings["\\patched"] = begin->meaning + "\\global \\advance \\c@foo 1 ";
    // Each of these gets a \relax meaning so that none is unasked when the screen judges the
    // vetted code.
    for (const char* w : {"\\UseHook", "\\@ifundefined", "\\reserved@a", "\\@latex@error", "\\@eha",
                          "\\@currenvir", "\\edef", "\\@currenvline", "\\on@line",
                          "\\@execute@begin@hook", "\\@ignorefalse", "\\@endpefalse"})
        dm->meanings[w] = "\\relax";
    const meaning_screen s(table);
    // judge_word judges a single word in a given context instead of a whole formula.
    EXPECT_TRUE(s.judge_word("\\begin ", {"displaymath", {}}).safe);
    EXPECT_TRUE(s.judge_word("\\other", {"displaymath", {}}).safe);
    EXPECT_FALSE(s.judge_word("\\patched", {"displaymath", {}}).safe);
}

// color.sty's \color and \textcolor, vetted: only with a { next (their
// optional model builds a name from the formula's text), and the colour
// they write out is set by vetted code only.
TEST_F(Screen, ColourWithABraceNextAndItsStateSetByVettedCodeOnly) {
    // The vetted meanings of the colour words are copied into the context, and the assertion after
    // the loop checks that each required word was found.
    for (const vetted_word& v : vetted_words())
        for (const char* k : {"\\color", "\\color ", "\\textcolor", "\\@declaredcolor", "\\set@color",
                              "\\reset@color"})
            if (v.key == k)
                dm->meanings[k] = v.meaning;
    for (const char* k : {"\\color", "\\color ", "\\textcolor", "\\@declaredcolor", "\\set@color"})
        ASSERT_TRUE(dm->meanings.count(k)) << k << " is vetted";
    // This one is not vetted, so it gets a meaning the rules can judge.
    dm->meanings["\\@textcolor"] = "macro:#1#2#3->\\protect \\leavevmode {\\color #1{#2}#3}";
    dm->meanings["\\current@color"] = "macro:-> Black";
    for (const char* w : {"\\protect", "\\leavevmode", "\\@ifnextchar", "\\@ifundefined", "\\@backslashchar",
                          "\\c@lor@error", "\\ignorespaces"})
        dm->meanings[w] = "\\relax";
    const char* const ok = "\\color{red}x+\\textcolor{blue}{y}";
    EXPECT_TRUE(judge(ok).safe) << judge(ok).reason;
    // Refused here: an optional model in brackets, \color or \textcolor not followed by a brace,
    // and \color at a group's end with nothing after it.
    for (const char* formula : {"\\color[rgb]{1,0,0}x", "\\textcolor[rgb]{1,0,0}{x}", "\\color\\alpha",
                                "\\textcolor x{y}", "{x\\color}"})
        EXPECT_FALSE(judge(formula).safe) << formula;
    // A macro that sets the colour itself: what it writes into the special
    // is the formula's.
    dm->meanings["\\mycolour"] = "macro:#1->\\def \\current@color {#1}\\set@color ";
    const verdict v = judge("\\mycolour{red}x");
    EXPECT_FALSE(v.safe);
    EXPECT_NE(v.reason.find("names \\current@color"), std::string::npos) << v.reason;
}

TEST(ProbeRounds, FirstQuestionsAskEveryContextAFormulaOpens) {
    probe_request r;
    meaning_screen::first_questions({{"\\begin{pmatrix} a \\\\ b \\end{pmatrix}'", "displaymath"}}, r);
    ASSERT_EQ(r.contexts.size(), 2u);
    EXPECT_EQ(r.contexts[1].key(), "displaymath/pmatrix");
    for (const char* w : {"\\\\", "\\pmatrix", "\\endpmatrix", "'"})
        EXPECT_NE(std::find(r.words.begin(), r.words.end(), w), r.words.end()) << w;
    // More jobs add their contexts and words, each once.
    const std::size_t words = r.words.size();
    // A second call appends to r. Only "math" is a new context, and \alpha is the only new word,
    // so words grows by one and \alpha comes last.
    meaning_screen::first_questions({{"a' \\alpha", "math"}, {"\\alpha \\\\", "displaymath"}}, r);
    ASSERT_EQ(r.contexts.size(), 3u);
    EXPECT_EQ(r.contexts[2].key(), "math");
    EXPECT_EQ(r.words.size(), words + 1);
    EXPECT_EQ(r.words.back(), "\\alpha");
}

}  // namespace
