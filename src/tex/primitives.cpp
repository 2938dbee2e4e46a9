#include "primitives.h"

#include <map>

namespace {

// Maths and boxes: material of the job's own lists; parameters read when
// the job's formula is set.
const char* const typeset_primitives[] = {
    "relax", "mathchar", "char", "delimiter", "radical", "mathaccent", "accent", "mathord",
    "mathop", "mathbin", "mathrel", "mathopen", "mathclose", "mathpunct", "mathinner",
    "underline", "overline", "displaystyle", "textstyle", "scriptstyle", "scriptscriptstyle",
    "mathchoice", "left", "right", "middle", "over", "atop", "above", "overwithdelims",
    "atopwithdelims", "abovewithdelims", "limits", "nolimits", "displaylimits", "vcenter", "hbox",
    "vbox", "vtop", "raise", "lower", "moveleft", "moveright", "kern", "mkern", "hskip", "mskip",
    "vskip", "hfil", "hfill", "hss", "hfilneg", "vfil", "vfill", "vss", "vfilneg", "penalty",
    "nonscript", "unskip", "unkern", "unpenalty", "hrule", "vrule", "leaders", "cleaders",
    "xleaders", "noindent", "indent", "/", " ", "discretionary", "-", "fam", "noboundary",
    "ignorespaces", "copy", "unhcopy", "unvcopy", "lastbox", "lastskip", "lastkern",
    "lastpenalty", "lastnodetype", "badness", "nullfont",
    // alignments: rows and cells of the job's own alignments
    "cr", "crcr", "omit", "span", "noalign", "halign", "valign", "tabskip",
    // parameters, assigned in the job's group and read when its formula is set
    "thinmuskip", "medmuskip", "thickmuskip", "nulldelimiterspace", "scriptspace",
    "delimiterfactor", "delimitershortfall", "mathsurround", "binoppenalty", "relpenalty",
    "displaywidth", "displayindent", "predisplaysize", "predisplaypenalty", "postdisplaypenalty",
    "abovedisplayskip", "belowdisplayskip", "abovedisplayshortskip", "belowdisplayshortskip",
    "boxmaxdepth", "hsize", "parindent", "parskip", "baselineskip", "lineskip", "lineskiplimit",
    "spaceskip", "xspaceskip", "hbadness", "hfuzz", "tolerance", "pretolerance", "leftskip",
    "rightskip", "parfillskip", "hyphenpenalty", "exhyphenpenalty", "delcode", "sfcode",
    "numexpr", "dimexpr", "glueexpr", "muexpr", "gluestretch", "glueshrink", "gluestretchorder",
    "glueshrinkorder", "mutoglue", "gluetomu", "fontcharwd", "fontcharht", "fontchardp",
    "fontcharic", "textfont", "scriptfont", "scriptscriptfont", "parshape", "clubpenalty",
    "widowpenalty", "displaywidowpenalty", "brokenpenalty", "interlinepenalty", "linepenalty",
    "doublehyphendemerits", "finalhyphendemerits", "adjdemerits", "uchyph", "lefthyphenmin",
    "righthyphenmin", "language", "looseness", "emergencystretch", "hangindent", "hangafter",
    "vbadness", "vfuzz", "splittopskip", "topskip", "maxdepth", "splitmaxdepth", "vsize",
    "lastlinefit", "predisplaydirection"};

// Local assignments and expansion: a macro's own machinery. A formula may
// not spell them (it would define or build words the screen never saw);
// \mathcode among them, as a character made math-active runs the meaning
// of its active character, which was never asked.
const char* const body_only_primitives[] = {
    "def", "edef", "let", "futurelet", "chardef", "mathchardef", "countdef", "dimendef",
    "skipdef", "muskipdef", "advance", "multiply", "divide", "setbox", "long", "protected",
    "afterassignment", "expandafter", "noexpand", "the", "number", "romannumeral", "string",
    "meaning", "detokenize", "unexpanded", "endcsname", "fontname", "escapechar", "mathcode"};

const char* const conditional_primitives[] = {
    "if", "ifcat", "ifx", "ifnum", "ifdim", "ifodd", "ifvmode", "ifhmode", "ifmmode", "ifinner",
    "ifvoid", "ifhbox", "ifvbox", "iftrue", "iffalse", "ifcase", "ifdefined", "ifcsname",
    "iffontchar"};

// Named so that the table says why; every primitive not in the table is
// unsafe too.
const char* const unsafe_primitives[] = {
    // global assignments, whatever the grouping
    "global", "gdef", "xdef", "globaldefs", "fontdimen", "hyphenchar", "skewchar", "font",
    "hyphenation", "patterns", "wd", "ht", "dp", "prevgraf", "deadcycles", "insertpenalties",
    "pagegoal", "pagetotal", "pagestretch", "pagefilstretch", "pagefillstretch",
    "pagefilllstretch", "pageshrink", "pagedepth", "spacefactor", "prevdepth", "interactionmode",
    "batchmode", "nonstopmode", "scrollmode", "errorstopmode", "aftergroup",
    // reads of the run itself
    "inputlineno", "jobname", "time", "day", "month", "year", "mag", "pdfuniformdeviate",
    "pdfnormaldeviate", "pdfrandomseed", "pdfsetrandomseed", "pdfelapsedtime", "pdfresettimer",
    "pdfcreationdate", "pdffilemoddate", "pdffilesize", "pdfmdfivesum", "pdffiledump",
    "pdfshellescape", "pdflastxpos", "pdflastypos", "pdfsavepos", "currentgrouplevel",
    "currentgrouptype", "currentiflevel", "currentiftype", "currentifbranch", "outputpenalty",
    "topmark", "firstmark", "botmark", "splitfirstmark", "splitbotmark",
    // files, terminal, output
    "input", "endinput", "scantokens", "openin", "read", "readline", "closein", "ifeof",
    "openout", "write", "closeout", "immediate", "special", "shipout", "mark", "marks", "insert",
    "vadjust", "message", "errmessage", "show", "showbox", "showthe", "showlists", "showgroups",
    "showtokens", "showifs", "end", "dump", "everyeof",
    // how input becomes tokens, and words made from characters
    "catcode", "endlinechar", "lccode", "uccode", "lowercase", "uppercase", "csname",
    "newlinechar",
    // token lists stored elsewhere, run at other times
    "toks", "toksdef", "everypar", "everymath", "everydisplay", "everyhbox", "everyvbox",
    "everycr", "everyjob", "output", "errhelp",
    // registers by number (\count0 is the page)
    "count", "dimen", "skip", "muskip", "outer", "par",
    // using a box register voids it at the level it was set, which may be
    // outside the job
    "box", "unhbox", "unvbox"};

const std::map<std::string, primitive_class>& table() {
    static const std::map<std::string, primitive_class> t = [] {
        std::map<std::string, primitive_class> m;
        for (const char* n : typeset_primitives)
            m[n] = primitive_class::typeset;
        for (const char* n : body_only_primitives)
            m[n] = primitive_class::body_only;
        for (const char* n : conditional_primitives)
            m[n] = primitive_class::conditional;
        for (const char* n : unsafe_primitives)
            m[n] = primitive_class::unsafe;
        m["else"] = m["or"] = primitive_class::else_or;
        m["fi"] = primitive_class::fi;
        m["begingroup"] = primitive_class::group_open;
        m["endgroup"] = primitive_class::group_close;
        return m;
    }();
    return t;
}

}  // namespace

primitive_class classify_primitive(const std::string& name) {
    const auto it = table().find(name);
    return it == table().end() ? primitive_class::unsafe : it->second;
}

bool known_primitive(const std::string& name) {
    return table().count(name) > 0;
}
