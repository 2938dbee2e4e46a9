// The documents that make a preamble's format, what a dump's trace and
// recorder file say it depended on, and the manifest kept beside it.
#include <gtest/gtest.h>

#include <algorithm>

#include "document.h"
#include "preamble_format.h"

namespace {

std::size_t lines_of(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The format reads the run's lines up to "\begin{document}" and checks that
// line's number: the dump document must keep every line where it is.
TEST(PreambleFormat, HeadAndDumpDocumentKeepTheLines) {
    struct row {
        std::string document;
        std::string head;  // expected
        std::size_t line;
    };
    const std::string start = "\\nonstopmode\n\\documentclass[12pt]{article}\n"
                              "\\pagestyle{empty}\\textheight=16000pt\n";
    const row rows[] = {
        {document_start("") + "x\n\\end{document}\n", start + "\n\\begin{document}\n", 5},
        {document_start("\\usepackage{a}\n\\usepackage{b}"),
         start + "\\usepackage{a}\n\\usepackage{b}\n\\begin{document}\n", 6},
        // TeX begins the document at the first such line: the head ends there.
        {document_start("\\def\\a{1}\n\\begin{document}\n\\def\\b{2}"),
         start + "\\def\\a{1}\n\\begin{document}\n", 5},
        // Not a line of its own, or with more on it: not the head's end.
        {start + "\\begin{document} x\n\\begin{document}\n", start + "\\begin{document} x\n\\begin{document}\n", 5},
        {"\\begin{document}\nx", "\\begin{document}\n", 1},
        {start + "no document", "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.document);
        const std::string head = format_head(r.document);
        EXPECT_EQ(head, r.head);
        if (head.empty())
            continue;
        EXPECT_EQ(begin_document_line(head), r.line);
        const std::string dump = dump_document(head);
        EXPECT_EQ(lines_of(dump), r.line);
        EXPECT_EQ(dump.substr(0, head.size() - 17), head.substr(0, head.size() - 17));
        EXPECT_EQ(dump.substr(head.size() - 17), "\\csname @@input\\endcsname mathrast-dump.tex\n");
        // The number the format checks at run time is that line's.
        const std::string code = dump_code(r.line);
        EXPECT_NE(code.find("\\inputlineno=" + std::to_string(r.line) + " "), std::string::npos);
        EXPECT_EQ(code.find("@LINE@"), std::string::npos);
    }
}

TEST(PreambleFormat, NamesLatexRefusesToOpenForAFormula) {
    const std::pair<const char*, bool> rows[] = {
        {"amsmath.sty", false},
        {"sub/notation.sty", false},
        {".tex", false},
        {"/home/me/notation.sty", true},
        {"../notation.sty", true},
        {"sub/../../x.tex", true},
        {".hidden.sty", true},
        {"sub/.hidden", true},
        {"", true},
    };
    for (const auto& [name, refused] : rows)
        EXPECT_EQ(paranoid_refuses(name), refused) << name;
}

// A trace as kpathsea writes it (paths shortened): its own texmf.cnf search
// is never said to return; a search finds one path (blanks and all) or,
// asked for all, several.
const char trace_fixture[] =
    "kdebug:start search(xname=texmf.cnf, must_exist=1, find_all=1, path=/etc/texmf/web2c:/usr/share/texmf/web2c).\n"
    "kdebug:start generic search(files=[ls-r ls-R], must_exist=1, find_all=1, path=/var/lib/texmf:/usr/share/texmf)\n"
    "kdebug:  dir_list_search_list(files=[ls-r ls-R], find_all=1, casefold=no)\n"
    "kdebug:returning from generic search([ls-r ls-R]) => /var/lib/texmf/ls-R /usr/share/texmf/ls-R\n"
    "kdebug:kpse_find_file: searching for article.cls of type tex (from TEXINPUTS environment variable)\n"
    "kdebug:start generic search(files=[article.cls], must_exist=0, find_all=0, "
    "path=.:/out:/home/me/tex//:!!/usr/share/texmf/tex/latex//:/caller dir)\n"
    "kdebug:returning from generic search([article.cls]) => /usr/share/texmf/tex/latex/base/article.cls\n"
    "kdebug:kpse_find_file: searching for mine.sty of type tex (from TEXINPUTS environment variable)\n"
    "kdebug:start generic search(files=[mine.sty], must_exist=0, find_all=0, "
    "path=.:/out:/home/me/tex//:!!/usr/share/texmf/tex/latex//:/caller dir)\n"
    "kdebug:returning from generic search([mine.sty]) => /out/mine.sty\n"
    "kdebug:kpse_find_file: searching for notation of type tex (from TEXINPUTS environment variable)\n"
    "kdebug:start generic search(files=[notation.tex notation], must_exist=0, find_all=0, "
    "path=.:/out:/home/me/tex//:!!/usr/share/texmf/tex/latex//:/caller dir)\n"
    "kdebug:returning from generic search([notation.tex notation]) => /caller dir/notation.tex\n"
    "kdebug:kpse_find_file: searching for later.sty of type tex (from TEXINPUTS environment variable)\n"
    "kdebug:start generic search(files=[later.sty], must_exist=0, find_all=0, "
    "path=.:/out:/home/me/tex//:!!/usr/share/texmf/tex/latex//:/caller dir)\n"
    "kdebug:returning from generic search([later.sty]) =>\n"
    "kdebug:kpse_find_file: searching for cmr12 of type tfm (from texmf.cnf)\n"
    "kdebug:start generic search(files=[cmr12.tfm], must_exist=0, find_all=0, path=.:/tmp/texfonts/tfm//)\n"
    "kdebug:returning from generic search([cmr12.tfm]) =>\n"
    "kdebug:kpse_find_file: searching for /abs/gone.sty of type tex (from TEXINPUTS environment variable)\n"
    "kdebug:start generic search(files=[/abs/gone.sty], must_exist=0, find_all=0, "
    "path=.:/out:/home/me/tex//:!!/usr/share/texmf/tex/latex//:/caller dir)\n"
    "kdebug:returning from generic search([/abs/gone.sty]) =>\n"
    "kdebug:start generic search(files=[formula.tex], must_exist=0, find_all=0, path=.:/out)\n"
    "kdebug:returning from generic search([formula.tex]) => ./formula.tex\n";

TEST(PreambleFormat, ReadsTheSearchTrace) {
    const kpathsea_trace trace = read_kpathsea_trace(trace_fixture);
    ASSERT_TRUE(trace.readable);
    ASSERT_EQ(trace.searches.size(), 8u);
    EXPECT_EQ(trace.searches[0].names, (std::vector<std::string>{"ls-r", "ls-R"}));
    EXPECT_EQ(trace.searches[0].found,
              (std::vector<std::string>{"/var/lib/texmf/ls-R", "/usr/share/texmf/ls-R"}));
    EXPECT_EQ(trace.searches[3].names, (std::vector<std::string>{"notation.tex", "notation"}));
    EXPECT_EQ(trace.searches[3].found, std::vector<std::string>{"/caller dir/notation.tex"});
    EXPECT_TRUE(trace.searches[4].found.empty());
    EXPECT_EQ(trace.paths.size(), 5u);
    EXPECT_EQ(trace.searches[1].path, trace.searches[4].path);
    // Every element once, in order of appearance.
    EXPECT_EQ(trace.path_elements,
              (std::vector<std::string>{"/etc/texmf/web2c", "/usr/share/texmf/web2c", "/var/lib/texmf",
                                        "/usr/share/texmf", ".", "/out", "/home/me/tex//",
                                        "!!/usr/share/texmf/tex/latex//", "/caller dir",
                                        "/tmp/texfonts/tfm//"}));
    EXPECT_EQ(unfound_names(trace), (std::vector<std::string>{"cmr12.tfm", "later.sty"}));

    // A name with a blank cannot be told apart in a list of names; a return
    // from a search never started is not kpathsea's.
    for (const char* bad : {"kdebug:kpse_find_file: searching for my file of type tex (from x)\n",
                            "kdebug:returning from generic search([x.sty]) => /x.sty\n"})
        EXPECT_FALSE(read_kpathsea_trace(std::string(trace_fixture) + bad).readable) << bad;
}

TEST(PreambleFormat, WhatADumpDependedOn) {
    const kpathsea_trace trace = read_kpathsea_trace(trace_fixture);
    const std::string fls =
        "PWD /cache/.mathrast-abc\n"
        "INPUT /etc/texmf/web2c/texmf.cnf\n"
        "INPUT /var/lib/texmf/web2c/pdftex/latex.fmt\n"
        "INPUT formula.tex\n"
        "OUTPUT formula.log\n"
        "INPUT /out/mine.sty\n"
        "INPUT ./mathrast-dump.tex\n"
        "OUTPUT formula.fmt\n";
    const dump_dependencies deps =
        read_dump_dependencies(trace, fls, "/out", std::optional<std::string>("/caller dir"));
    EXPECT_TRUE(deps.usable);
    EXPECT_TRUE(deps.trusted);  // an absolute name, and a file beside the caller
    EXPECT_EQ(deps.files, (std::vector<std::string>{
                              "/caller dir/notation.tex", "/etc/texmf/web2c/texmf.cnf", "/out/mine.sty",
                              "/usr/share/texmf/ls-R", "/usr/share/texmf/tex/latex/base/article.cls",
                              "/var/lib/texmf/ls-R", "/var/lib/texmf/web2c/pdftex/latex.fmt"}));
    EXPECT_EQ(deps.missing, std::vector<std::string>{"/abs/gone.sty"});
    // The font path has neither directory on it.
    EXPECT_EQ(deps.unfound_in_output, (std::vector<std::string>{"article.cls", "later.sty",
                                                                "notation", "notation.tex"}));
    EXPECT_EQ(deps.unfound_in_cwd, std::vector<std::string>{"later.sty"});
    EXPECT_EQ(deps.directories, (std::vector<std::string>{"/etc/texmf/web2c", "/usr/share/texmf",
                                                          "/usr/share/texmf/web2c", "/var/lib/texmf"}));
    EXPECT_EQ(deps.recursive, (std::vector<std::string>{"/home/me/tex", "/tmp/texfonts/tfm"}));

    // Without the absolute name and the caller's file: nothing a formula
    // could not read.
    kpathsea_trace plain = trace;
    plain.searches.erase(std::remove_if(plain.searches.begin(), plain.searches.end(),
                                        [](const kpathsea_search& s) {
                                            return s.names[0] == "notation.tex" || s.names[0] == "/abs/gone.sty";
                                        }),
                         plain.searches.end());
    EXPECT_FALSE(read_dump_dependencies(plain, fls, "/out", std::nullopt).trusted);

    // A \write stream left open, or a file read from the dump's own
    // directory: the preamble cannot be left out of a run.
    for (const char* extra : {"OUTPUT notes.idx\n", "INPUT ./other.tex\n", "INPUT other.tex\n"})
        EXPECT_FALSE(read_dump_dependencies(trace, fls + extra, "/out", std::nullopt).usable) << extra;
}

TEST(PreambleFormat, ManifestReadsBackWholeOrNotAtAll) {
    format_manifest m;
    m.key = "engine /usr/bin/latex\nhead\n\\begin{document}\n";  // line feeds inside
    m.trusted = true;
    m.format = {true, 2049, 77, 18116709, 1797145525744267533, -5};
    m.records = {{"/usr/share/texmf/ls-R", {true, 1, 2, 3, 4, 5}},
                 {"@OUT@/mine.sty", {true, 9, 8, 7, 6, 5}},
                 {"/root/texmf/tex/latex", {}},
                 {"/a path/with blanks", {true, 0, 0, 0, 0, 0}}};
    m.unfound_in_output = {"later.sty", "sub/x.tex"};
    m.unfound_in_cwd = {"later.sty"};
    const std::optional<std::string> text = manifest_text(m);
    ASSERT_TRUE(text);
    const std::optional<format_manifest> back = read_manifest(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, m.key);
    EXPECT_EQ(back->refused, false);
    EXPECT_EQ(back->trusted, true);
    EXPECT_EQ(back->format, m.format);
    ASSERT_EQ(back->records.size(), m.records.size());
    for (std::size_t i = 0; i < m.records.size(); ++i) {
        EXPECT_EQ(back->records[i].path, m.records[i].path);
        EXPECT_EQ(back->records[i].identity, m.records[i].identity);
    }
    EXPECT_EQ(back->unfound_in_output, m.unfound_in_output);
    EXPECT_EQ(back->unfound_in_cwd, m.unfound_in_cwd);

    // Cut short anywhere, or with more after its end: not a manifest.
    for (std::size_t cut = 0; cut < text->size(); cut += 7)
        EXPECT_FALSE(read_manifest(text->substr(0, cut))) << cut;
    EXPECT_FALSE(read_manifest(*text + "stat - /x\n"));
    EXPECT_FALSE(read_manifest("junk"));

    // A name with a line feed cannot be kept.
    format_manifest odd = m;
    odd.unfound_in_cwd.push_back("a\nb");
    EXPECT_FALSE(manifest_text(odd));
}

}  // namespace
