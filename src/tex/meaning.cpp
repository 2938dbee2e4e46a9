#include "meaning.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// "the letter x" and its kin: what a \let to a character token prints.
bool parse_char_let(const std::string& text, tex_meaning& m) {
    static const char* const prefixes[] = {
        "the letter ",           "the character ",         "begin-group character ",
        "end-group character ",  "math shift character ",  "alignment tab character ",
        "macro parameter character ", "superscript character ", "subscript character ",
    };
    if (text == "blank space  ") {
        m.kind = meaning_kind::char_let;
        m.name = "blank space";
        m.number = ' ';
        return true;
    }
    for (const std::string prefix : prefixes) {
        if (starts_with(text, prefix) && text.size() == prefix.size() + 1) {
            m.kind = meaning_kind::char_let;
            m.name = prefix.substr(0, prefix.size() - 1);
            m.number = static_cast<unsigned char>(text.back());
            return true;
        }
    }
    return false;
}

// \long, \protected and \outer in any order, then "macro:".
bool parse_macro(const std::string& text, tex_meaning& m) {
    // Views, not copies: a meaning may be a long macro body, parsed often.
    std::string_view rest = text;
    for (bool more = true; more;) {
        more = false;
        for (const std::string_view p : {"\\long", "\\protected", "\\outer"}) {
            const std::string_view after = rest.substr(std::min(rest.size(), p.size()));
            if (rest.compare(0, p.size(), p) != 0 || after.empty() ||
                !(after[0] == '\\' || after[0] == ' ' || after.compare(0, 6, "macro:") == 0))
                continue;
            m.is_long = m.is_long || p == "\\long";
            m.is_protected = m.is_protected || p == "\\protected";
            m.is_outer = m.is_outer || p == "\\outer";
            rest = after.substr(std::min(after.size(), after.find_first_not_of(' ')));
            more = true;
        }
    }
    if (rest.compare(0, 6, "macro:") != 0) {
        m.is_long = m.is_protected = m.is_outer = false;
        return false;
    }
    const std::size_t arrow = rest.find("->", 6);
    m.kind = arrow == std::string_view::npos ? meaning_kind::other : meaning_kind::macro;
    if (arrow != std::string_view::npos) {
        m.parameters = std::string(rest.substr(6, arrow - 6));
        m.body = std::string(rest.substr(arrow + 2));
    }
    return true;
}

// \mathchar"..., \char"..., registers by number, or a primitive's name.
bool parse_primitive_or_register(const std::string& text, tex_meaning& m) {
    if (text.size() < 2 || text[0] != '\\')
        return false;
    const std::string name = text.substr(1);
    for (const std::string reg : {"mathchar\"", "char\""}) {
        if (starts_with(name, reg)) {
            m.kind = reg == "char\"" ? meaning_kind::character : meaning_kind::math_char;
            m.number = static_cast<int>(std::strtol(name.c_str() + reg.size(), nullptr, 16));
            return true;
        }
    }
    for (const std::string reg : {"count", "dimen", "skip", "muskip", "toks"}) {
        if (starts_with(name, reg) && name.size() > reg.size() &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(reg.size()), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            m.kind = meaning_kind::reg;
            m.name = reg;
            m.number = std::atoi(name.c_str() + reg.size());
            return true;
        }
    }
    if (name != " " && name.find(' ') != std::string::npos)
        return false;
    m.kind = meaning_kind::primitive;
    m.name = name;
    return true;
}

}  // namespace

tex_meaning parse_meaning(const std::string& text) {
    tex_meaning m;
    if (text == "undefined")
        return m;
    if (starts_with(text, "select font ")) {
        m.kind = meaning_kind::font;
        m.name = text.substr(12);
        return m;
    }
    if (parse_char_let(text, m) || parse_macro(text, m) || parse_primitive_or_register(text, m))
        return m;
    m.kind = meaning_kind::other;
    return m;
}

namespace {

// A control sequence printed at i (a backslash that starts a name): its
// spot, and where the reading goes on.
std::size_t scan_name(const std::string& text, std::size_t i, std::string& gap, printed_tokens& out) {
    const std::size_t n = text.size();
    // The name runs to the space TeX printed after it; a second space may
    // be a space token, or the name's own last character.
    std::size_t name_end = text[i + 1] == ' ' ? i + 2 : text.find(' ', i + 1);
    if (name_end == std::string::npos)
        name_end = n;
    const std::string name = text.substr(i + 1, name_end - i - 1);
    printed_spot s;
    s.gap.swap(gap);
    s.readings.push_back({"\\" + name});
    if (name_end + 1 < n && text[name_end] == ' ' && text[name_end + 1] == ' ')
        s.readings.push_back({"\\" + name + " "});
    out.spots.push_back(std::move(s));
    return name_end < n ? name_end + 1 : n;
}

// After "`" a control sequence is a character code (`\x): a number.
std::size_t skip_character_code(const std::string& text, std::size_t i, std::string& gap) {
    const std::size_t n = text.size();
    const std::size_t stop = text[i + 1] == ' ' ? i + 2 : std::min(n, text.find(' ', i + 1));
    gap += text.substr(i, stop - i);
    return stop < n ? stop + 1 : n;
}

}  // namespace

printed_tokens scan_printed_tokens(const std::string& text) {
    printed_tokens out;
    const std::size_t n = text.size();
    std::string gap;
    for (std::size_t i = 0; i < n;) {
        const char c = text[i];
        if (c == '#') {
            gap += c;
            const bool number = i + 1 < n && (std::isdigit(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '#');
            out.bad_parameter = out.bad_parameter || !number;
            i += number ? 2 : 1;
        } else if (c != '\\') {
            gap += c;
            out.dollars += c == '$';
            ++i;
        } else if (i + 1 >= n || text[i + 1] == '#') {
            // a backslash character (\string\\, \@backslashchar): every
            // control sequence prints with a name and a space
            gap += c;
            ++i;
        } else if (!gap.empty() && gap.back() == '`') {
            i = skip_character_code(text, i, gap);
        } else {
            i = scan_name(text, i, gap, out);
        }
    }
    out.tail = gap;
    return out;
}

namespace {

// The environment name in braces at the start of `after`, letters and
// stars; empty when it is not spelled out.
std::string spelled_environment(const std::string& after) {
    if (after.size() < 3 || after[0] != '{')
        return "";
    std::size_t i = 1;
    while (i < after.size() && (std::isalpha(static_cast<unsigned char>(after[i])) || after[i] == '*'))
        ++i;
    return i < after.size() && after[i] == '}' && i > 1 ? after.substr(1, i - 1) : "";
}

}  // namespace

void add_environment_words(printed_tokens& t) {
    for (std::size_t k = 0; k < t.spots.size(); ++k) {
        auto& readings = t.spots[k].readings;
        if (readings.empty() || readings.front().size() != 1)
            continue;
        const std::string w = readings.front().front();
        if (w != "\\begin" && w != "\\end")
            continue;
        const std::string& after = k + 1 < t.spots.size() ? t.spots[k + 1].gap : t.tail;
        // The robust wrapper of \begin itself, or a name given by a word
        // (followed on its own): nothing to add. A name given by a
        // parameter comes from the formula and cannot be checked here.
        const bool parameter = (!after.empty() && after[0] == '#') ||
                               (after.size() > 1 && after[0] == '{' && after[1] == '#');
        if (!parameter && (after.size() < 2 || after[0] != '{' ||
                           !std::isalpha(static_cast<unsigned char>(after[1]))))
            continue;
        const std::string name = parameter ? "" : spelled_environment(after);
        for (auto& r : readings)
            r.push_back(name.empty() ? "\\begin{?}" : w == "\\begin" ? "\\" + name : "\\end" + name);
    }
}
