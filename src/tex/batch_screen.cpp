#include "batch_screen.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "tex_tokens.h"

namespace {

// Control words that typeset symbols, structures and fonts, with their
// effects confined to the current group. Nothing here defines, assigns
// globally, writes, reads files or state of the run (page, line, job name),
// changes catcodes or modes, or ships out.
const std::set<std::string>& safe_control_words() {
    static const std::set<std::string> words = {
        // Greek
        "alpha", "beta", "gamma", "delta", "epsilon", "varepsilon", "zeta", "eta", "theta",
        "vartheta", "iota", "kappa", "lambda", "mu", "nu", "xi", "pi", "varpi", "rho", "varrho",
        "sigma", "varsigma", "tau", "upsilon", "phi", "varphi", "chi", "psi", "omega", "Gamma",
        "Delta", "Theta", "Lambda", "Xi", "Pi", "Sigma", "Upsilon", "Phi", "Psi", "Omega",
        // structures
        "frac", "dfrac", "tfrac", "binom", "sqrt", "left", "right", "middle", "big", "Big", "bigg",
        "Bigg", "bigl", "bigr", "Bigl", "Bigr", "biggl", "biggr", "Biggl", "Biggr", "overline",
        "underline", "overbrace", "underbrace", "stackrel", "overset", "underset", "limits",
        "nolimits", "displaystyle", "textstyle", "scriptstyle", "scriptscriptstyle", "mathrm",
        "mathbf", "mathit", "mathsf", "mathtt", "mathcal", "mathbb", "mathfrak", "boldsymbol",
        "text", "textrm", "textbf", "textit", "mbox", "operatorname", "color", "textcolor",
        "substack", "pmod", "bmod", "mod", "not",
        // accents
        "hat", "widehat", "tilde", "widetilde", "bar", "vec", "dot", "ddot", "acute", "grave",
        "check", "breve",
        // operators and functions
        "sum", "prod", "coprod", "int", "iint", "iiint", "oint", "bigcup", "bigcap", "bigoplus",
        "bigotimes", "bigvee", "bigwedge", "lim", "liminf", "limsup", "sup", "inf", "max", "min",
        "sin", "cos", "tan", "cot", "sec", "csc", "arcsin", "arccos", "arctan", "sinh", "cosh",
        "tanh", "log", "ln", "lg", "exp", "det", "dim", "ker", "deg", "gcd", "arg", "Pr", "hom",
        // relations, binary operators, arrows
        "leq", "le", "geq", "ge", "neq", "ne", "approx", "equiv", "sim", "simeq", "cong", "propto",
        "ll", "gg", "subset", "supset", "subseteq", "supseteq", "in", "notin", "ni", "mid",
        "parallel", "perp", "pm", "mp", "times", "div", "cdot", "ast", "star", "circ", "bullet",
        "oplus", "ominus", "otimes", "oslash", "odot", "cup", "cap", "setminus", "wedge", "vee",
        "land", "lor", "neg", "lnot", "to", "gets", "mapsto", "rightarrow", "leftarrow",
        "Rightarrow", "Leftarrow", "leftrightarrow", "Leftrightarrow", "longrightarrow",
        "longleftarrow", "Longrightarrow", "Longleftarrow", "iff", "implies", "uparrow",
        "downarrow", "Uparrow", "Downarrow", "nearrow", "searrow", "hookrightarrow", "prec", "succ",
        "preceq", "succeq", "vdash", "models",
        // symbols and delimiters
        "infty", "partial", "nabla", "forall", "exists", "emptyset", "varnothing", "aleph", "hbar",
        "ell", "Re", "Im", "wp", "prime", "angle", "triangle", "ldots", "cdots", "vdots", "ddots",
        "dots", "langle", "rangle", "lfloor", "rfloor", "lceil", "rceil", "lbrace", "rbrace",
        "vert", "Vert", "lvert", "rvert", "lVert", "rVert", "backslash", "top", "bot", "dagger",
        "ddagger", "S", "P", "checkmark", "square", "Box", "diamond", "clubsuit", "heartsuit",
        "spadesuit",
        "cfrac", "boxed", "xrightarrow", "xleftarrow", "mathring", "imath", "jmath", "tag",
        "notag", "nonumber", "hline", "cline",
        // spacing
        "quad", "qquad",
    };
    return words;
}

// Environments whose page in a shared run is set as in a run of its own,
// and whether rows and columns (& and \\) belong in them.
const std::map<std::string, bool>& safe_environments() {
    static const std::map<std::string, bool> names = {
        {"displaymath", false}, {"equation", false}, {"equation*", false}, {"math", false},
        {"align", true},        {"align*", true},    {"gather", true},     {"gather*", true},
    };
    return names;
}

// Environments a formula may open and close itself; all set rows and columns.
const std::set<std::string>& safe_inner_environments() {
    static const std::set<std::string> names = {
        "array",   "matrix",   "pmatrix", "bmatrix",   "Bmatrix", "vmatrix",
        "Vmatrix", "cases",    "aligned", "gathered",  "split",   "smallmatrix",
    };
    return names;
}

bool safe_preamble(const std::string& preamble) {
    // Empty, or nothing but \usepackage of packages that only define
    // symbols and fonts.
    static const std::set<std::string> packages = {"amsmath", "amssymb", "amsfonts", "bm",
                                                   "color", "xcolor", "mathrsfs", "latexsym"};
    std::size_t at = 0;
    const auto skip_blanks = [&] {
        while (at < preamble.size() && std::isspace(static_cast<unsigned char>(preamble[at])))
            ++at;
    };
    const std::string command = "\\usepackage{";
    for (skip_blanks(); at < preamble.size(); skip_blanks()) {
        if (preamble.compare(at, command.size(), command) != 0)
            return false;
        at += command.size();
        const std::size_t close = preamble.find('}', at);
        if (close == std::string::npos)
            return false;
        const std::string list = preamble.substr(at, close - at);
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = list.find(',', start);
            std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
            name.erase(std::remove_if(name.begin(), name.end(),
                                      [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
                       name.end());
            if (!packages.count(name))
                return false;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        at = close + 1;
    }
    return true;
}

// A token that typesets as itself. Not: a comment (it would hide the
// environment's end), # ~ $ (parameters, ties, mode changes), an empty line
// or a category-5 character inside a line (the rest of TeX's line is lost),
// active characters (non-ASCII bytes under utf8 among them), anything
// written as a ^^ form (it is another character than it shows); & only
// where rows align.
bool ordinary_character(const tex_token& t, bool rows) {
    static const std::string_view punctuation = "+-=()[]|/*',.;:!?<>\"`@";
    if (t.via_carets)
        return false;
    if (t.kind == token_kind::space)
        return true;
    if (t.kind != token_kind::character)
        return false;
    switch (t.cat) {
    case tex_category::letter:
    case tex_category::superscript:
    case tex_category::subscript:
        return true;
    case tex_category::alignment:
        return rows;
    case tex_category::other:
        return t.name.size() == 1 && (std::isdigit(static_cast<unsigned char>(t.name[0])) ||
                                      punctuation.find(t.name[0]) != std::string_view::npos);
    default:
        return false;
    }
}

// The "{name}" right after \begin or \end at `at`, or none.
std::optional<std::string> environment_name(std::string_view formula, std::size_t at) {
    if (at >= formula.size() || formula[at] != '{')
        return std::nullopt;
    const std::size_t close = formula.find('}', at);
    if (close == std::string_view::npos)
        return std::nullopt;
    return std::string(formula.substr(at + 1, close - at - 1));
}

// An empty line is a paragraph break, an error inside maths.
bool has_empty_line(const std::string& formula) {
    for (std::size_t newline = formula.find('\n'); newline != std::string::npos;
         newline = formula.find('\n', newline + 1)) {
        const std::size_t next = formula.find_first_not_of(" \t", newline + 1);
        if (next != std::string::npos && formula[next] == '\n')
            return true;
    }
    return false;
}

// Checks \begin{name} or \end{name}, moving the scanner past the name;
// `open` keeps the environments the formula opened.
bool environment_ok(const tex_token& t, tex_scanner& scanner, std::vector<std::string>& open) {
    std::optional<std::string> name = environment_name(scanner.text, t.end);
    if (!name || !safe_inner_environments().count(*name))
        return false;
    // Past the name's tokens: letters, and one closing brace.
    std::size_t close = t.end + name->size() + 2;
    while (std::optional<tex_token> n = next_token(scanner))
        if (n->end >= close)
            break;
    if (t.name == "begin") {
        open.push_back(*name);
        return true;
    }
    if (open.empty() || open.back() != *name)
        return false;
    open.pop_back();
    return true;
}

// Checks one control sequence.
bool control_sequence_ok(const tex_token& t, tex_scanner& scanner, bool rows,
                         std::vector<std::string>& open) {
    if (t.via_carets)
        return false;  // a name spelled otherwise than it reads
    if (t.kind == token_kind::control_symbol) {
        // spacing, braces and the norm bar as symbols; a row break in rows
        static const std::string_view symbols = ",;:! {}|";
        return (t.name.size() == 1 && symbols.find(t.name[0]) != std::string_view::npos) ||
               (t.name == "\\" && rows);
    }
    if (t.name == "begin" || t.name == "end")
        return environment_ok(t, scanner, open);
    return safe_control_words().count(std::string(t.name)) > 0;
}

}  // namespace

bool formula_may_share(const std::string& formula, bool alignment_allowed) {
    // A carriage return ends TeX's line too; formulas come with line feeds.
    if (has_empty_line(formula) || formula.find('\r') != std::string::npos)
        return false;
    int depth = 0;
    std::vector<std::string> open;  // environments the formula opened
    tex_scanner scanner;
    scanner.text = formula;
    while (std::optional<tex_token> t = next_token(scanner)) {
        const bool rows = alignment_allowed || !open.empty();
        const bool group = t->kind == token_kind::character && !t->via_carets;
        if (group && t->cat == tex_category::begin_group)
            ++depth;
        else if (group && t->cat == tex_category::end_group) {
            if (--depth < 0)
                return false;  // would close a group of the document's
        } else if (is_control_sequence(*t)) {
            if (!control_sequence_ok(*t, scanner, rows, open))
                return false;
        } else if (!ordinary_character(*t, rows))
            return false;
    }
    return depth == 0 && open.empty();
}

bool may_share_run(const job_settings& settings, const std::string& formula) {
    const auto environment = safe_environments().find(settings.environment);
    return environment != safe_environments().end() &&
           safe_preamble(settings.preamble) && formula_may_share(formula, environment->second);
}
