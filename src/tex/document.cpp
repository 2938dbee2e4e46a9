#include "document.h"

#include <string_view>

#include "tex_tokens.h"

std::string document_start(const std::string& preamble) {
    return "\\nonstopmode\n"
           "\\documentclass[12pt]{article}\n"
           "\\pagestyle{empty}\\textheight=16000pt\n" +
           preamble + "\n\\begin{document}\n";
}

namespace {

// The environment's opening and the baseline mark. The empty opening atom
// after the mark makes TeX space the formula's first atom as at the start of
// a formula (a leading minus is unary); in a text environment it is nothing.
std::string formula_opening(const std::string& environment) {
    return "\\begin{" + environment + "}\n.\\ifmmode\\mathopen{}\\fi ";
}

// The environment's end, on the formula's last line.
std::string formula_closing(const std::string& environment) {
    return "\\end{" + environment + "}\n";
}

// Environments whose maths is the formula's own list and nothing else, so
// that braces around the formula change only where the mark goes.
bool is_single_list(const std::string& environment) {
    return environment == "displaymath" || environment == "math" || environment == "equation" ||
           environment == "equation*";
}

}  // namespace

namespace {

// Parameters that TeX reads only when the whole formula is set: braces
// would undo an assignment to them before it is used.
bool read_at_the_end(std::string_view word) {
    static const char* const parameters[] = {
        "nulldelimiterspace", "scriptspace", "thinmuskip", "medmuskip", "thickmuskip",
        "delimiterfactor", "delimitershortfall", "mathsurround", "binoppenalty", "relpenalty",
        "textfont", "scriptfont", "scriptscriptfont"};
    for (const char* parameter : parameters)
        if (word == parameter)
            return true;
    return false;
}

bool is_fraction(std::string_view word) {
    static const char* const fractions[] = {"over",  "atop",  "above",          "choose",
                                            "brace", "brack", "overwithdelims", "atopwithdelims",
                                            "abovewithdelims"};
    for (const char* f : fractions)
        if (word == f)
            return true;
    return false;
}

// What one token tells about the formula's top level.
enum class top_level { goes_on, fraction, not_one_list };

top_level judge_control_word(const std::string& name, int& depth) {
    if (read_at_the_end(name))
        return top_level::not_one_list;
    if (name == "left" || name == "begin" || name == "bgroup")
        ++depth;
    else if (name == "right" || name == "end" || name == "egroup")
        --depth;
    else if (depth == 0 && (name == "cr" || name == "crcr"))
        return top_level::not_one_list;
    else if (depth == 0 && is_fraction(name))
        return top_level::fraction;
    return top_level::goes_on;
}

top_level judge_token(const tex_token& t, const std::string& text, int& depth) {
    switch (t.kind) {
    case token_kind::comment: {
        // Without a line end a closing brace would be commented out.
        const bool last_line = t.end == text.size() && text.back() != '\n' && text.back() != '\r';
        return last_line ? top_level::not_one_list : top_level::goes_on;
    }
    case token_kind::character:
        if (t.cat == tex_category::begin_group || t.cat == tex_category::end_group)
            depth += t.cat == tex_category::begin_group ? 1 : -1;
        // Rows or maths of their own: not one list.
        else if (depth == 0 && (t.cat == tex_category::alignment || t.cat == tex_category::math_shift))
            return top_level::not_one_list;
        break;
    case token_kind::control_symbol:
        return depth == 0 && t.name == "\\" ? top_level::not_one_list : top_level::goes_on;
    case token_kind::control_word:
        return judge_control_word(t.name, depth);
    default:
        break;
    }
    return top_level::goes_on;
}

}  // namespace

bool fraction_takes_the_mark(const std::string& formula) {
    tex_scanner scanner;
    scanner.text = formula;
    int depth = 0;
    bool fraction = false;
    while (std::optional<tex_token> t = next_token(scanner)) {
        const top_level seen = judge_token(*t, formula, depth);
        if (seen == top_level::not_one_list || depth < 0)
            return false;
        fraction = fraction || seen == top_level::fraction;
    }
    return fraction && depth == 0;
}

std::string document_formula(const std::string& environment, const std::string& formula) {
    if (is_single_list(environment) && fraction_takes_the_mark(formula))
        return "{" + formula + "}";
    return formula;
}

std::string document_head(const std::string& preamble, const std::string& environment) {
    return document_start(preamble) + formula_opening(environment);
}

std::string document_tail(const std::string& environment) {
    return formula_closing(environment) + "\\end{document}\n";
}

std::string document_text(const std::string& preamble, const std::string& environment,
                          const std::string& formula) {
    return document_head(preamble, environment) + document_formula(environment, formula) +
           document_tail(environment);
}

std::string shared_document(const std::string& preamble, const std::vector<document_page>& pages) {
    // color.sty's \color[model]{...} builds the name \color@<model> from the
    // formula's text, and a name such as \color@endgroup closes a group the
    // job did not open. Jobs that write [ after \color go alone; any other
    // way to it is an error here, which sends the job alone too.
    std::string text = document_start(preamble) +
                       "\\ifcsname @undeclaredcolor\\endcsname\\expandafter\\def"
                       "\\csname @undeclaredcolor\\endcsname[#1]#2{\\errmessage{a colour model "
                       "in a shared run}}\\fi\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        text += "\\setcounter{page}{" + std::to_string(i + 1) + "}\\setcounter{equation}{0}\n";
        text += formula_opening(pages[i].environment) +
                document_formula(pages[i].environment, pages[i].formula) +
                formula_closing(pages[i].environment) + "\\clearpage\n";
    }
    return text + "\\end{document}\n";
}
