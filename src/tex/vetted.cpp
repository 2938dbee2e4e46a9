#include "vetted.h"

#include <algorithm>

const vetted_word* find_vetted(const std::string& text) {
    static const std::map<std::string, const vetted_word*> by_meaning = [] {
        std::map<std::string, const vetted_word*> m;
        for (const vetted_word& v : vetted_words())
            m.emplace(v.meaning, &v);
        return m;
    }();
    const auto it = by_meaning.find(text);
    return it == by_meaning.end() ? nullptr : it->second;
}

bool excuses(const vetted_word* v, const std::string& what) {
    return v && std::find(v->excused.begin(), v->excused.end(), what) != v->excused.end();
}

std::string next_token_demanded(const vetted_word* v) {
    return excuses(v, "next:{") ? "{" : "";
}

const std::set<std::string>& trusted_words() {
    // The colour that color.sty's \set@color writes into a special: dvips
    // writes a colour it does not know into the PostScript as it stands.
    // Only \definecolor (in the preamble) and vetted code set it.
    static const std::set<std::string> names = {"\\current@color"};
    return names;
}

const std::set<std::string>& scratch_words() {
    // Each is assigned (\def, \let, \futurelet, \setbox, \edef) by the code
    // that then uses it, inside the job's group; what it held when the
    // probe asked is not what runs.
    static const std::set<std::string> names = {
        "\\reserved@a", "\\reserved@b", "\\reserved@c", "\\reserved@d", "\\reserved@e",
        "\\reserved@f", "\\@tempa", "\\@tempb", "\\@tempc", "\\@let@token", "\\next", "\\next@",
        "\\nextii@", "\\nextiii@", "\\nextiv@", "\\@tempboxa", "\\@tempdima", "\\@tempdimb",
        "\\@tempcnta", "\\@tempcntb", "\\@tempskipa", "\\@tempskipb", "\\@tempswatrue",
        "\\@tempswafalse", "\\@temptokena", "\\@gtempa",
        // array's column machinery, \let by \array before it builds the preamble
        "\\@acol", "\\@classz", "\\@classiv", "\\@halignto",
        // \mathchardef'ed by \macc@set@skewchar right before its use
        "\\macc@skewchar",
        // \let by \@ifnextchar-like scanners of array's preamble before use
        "\\@nextchar",
        // \let to # by \@array before the template is built
        "\\@sharp",
        // \edef'ed by amsmath's \smash right before \mathsm@sh uses it
        "\\finsm@sh",
        // sentinels: delimiters that parameter texts match, never run
        "\\@nil", "\\@nnil", "\\@@",
    };
    return names;
}

const std::set<std::string>& global_scratch_words() {
    // The flags and counters of one display (amsmath resets them when a
    // display or an alignment starts), and the scratch of one command (set
    // by the command that then reads it).
    static const std::set<std::string> names = {
        "\\thedots@", "\\meaning@", "\\meaning@@", "\\ifgtest@", "\\macc@tmp", "\\macc@nucleus",
        "\\bm@command", "\\@eqpen", "\\column@", "\\row@", "\\maxfields@", "\\DOTSCASE@",
        "\\tag@true", "\\tag@false", "\\iftag@", "\\@eqnswtrue", "\\@eqnswfalse", "\\if@eqnsw",
        "\\glb@currsize", "\\gtest@true", "\\gtest@false",
    };
    return names;
}

const std::map<std::string, bool>& job_environments() {
    static const std::map<std::string, bool> names = {
        {"displaymath", false}, {"equation", false}, {"equation*", false}, {"math", false},
        {"align", true},        {"align*", true},    {"gather", true},     {"gather*", true},
        {"multline", true},     {"multline*", true}, {"flalign", true},    {"flalign*", true},
    };
    return names;
}

const std::multimap<std::string, std::string>& vetted_hook_code() {
    // The graphics driver for dvips (loaded by color, graphicx, xcolor)
    // writes the paper size on the first page. The images are made from
    // encapsulated pages, whose box is their own: the special draws
    // nothing and moves nothing, and it depends on the preamble's paper
    // size only, which a formula's page cannot change (it is shipped out
    // after the formula's group has ended).
    static const std::multimap<std::string, std::string> code = {
        {"shipout/firstpage",
         "macro:->\\begingroup \\ifdim \\stockwidth >\\z@ \\ifdim \\stockheight >\\z@ "
         "\\special {papersize=\\the \\stockwidth ,\\the \\stockheight }\\else \\ifdim "
         "\\paperwidth >\\z@ \\ifdim \\paperheight >\\z@ \\special {papersize=\\the "
         "\\paperwidth ,\\the \\paperheight }\\fi \\fi \\fi \\else \\ifdim \\stockwidth "
         "=\\z@ \\ifdim \\paperwidth >\\z@ \\ifdim \\paperheight >\\z@ \\special "
         "{papersize=\\the \\paperwidth ,\\the \\paperheight }\\fi \\fi \\fi \\fi "
         "\\endgroup "},
    };
    return code;
}
