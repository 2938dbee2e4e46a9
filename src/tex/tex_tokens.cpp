#include "tex_tokens.h"

const catcode_table& latex_document_catcodes() {
    static const catcode_table table = [] {
        catcode_table t{};
        for (std::size_t c = 0; c < 256; ++c)
            t[c] = c < 32 || c >= 128 ? tex_category::active : tex_category::other;
        for (std::size_t c = 'a'; c <= 'z'; ++c)
            t[c] = t[c - 'a' + 'A'] = tex_category::letter;
        t[0] = t[127] = tex_category::invalid;
        t['\t'] = t[' '] = tex_category::space;
        t['\n'] = tex_category::other;
        t['\r'] = tex_category::end_of_line;
        t['\\'] = tex_category::escape;
        t['{'] = tex_category::begin_group;
        t['}'] = tex_category::end_group;
        t['$'] = tex_category::math_shift;
        t['&'] = tex_category::alignment;
        t['#'] = tex_category::parameter;
        t['^'] = tex_category::superscript;
        t['_'] = tex_category::subscript;
        t['%'] = tex_category::comment;
        t['~'] = tex_category::active;
        return t;
    }();
    return table;
}

namespace {

constexpr unsigned char end_line_char = '\r';

bool is_lower_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

int hex_value(unsigned char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

tex_category category_at(const tex_scanner& s, std::size_t i) {
    return (*s.table)[s.cells[i].ch];
}

// Reads the next line into the cells, as TeX Live's input_line does: up to
// a line feed, a carriage return, or both; trailing spaces dropped (not
// tabs); the end-of-line character appended. False at the text's end.
bool load_line(tex_scanner& s) {
    const std::string_view text = s.text;
    if (s.last_line || s.next_line > text.size() || (s.next_line == text.size() && s.line_number > 0))
        return false;  // what follows the text is the document's
    const std::size_t start = s.next_line;
    const std::size_t stop = text.find_first_of("\r\n", start);
    s.cells.clear();
    s.at = 0;
    ++s.line_number;
    s.line_loaded = true;
    if (stop == std::string_view::npos) {
        s.last_line = true;
        for (std::size_t i = start; i < text.size(); ++i)
            s.cells.push_back({static_cast<unsigned char>(text[i]), i, i + 1, false, false});
        s.next_line = text.size() + 1;
        return true;
    }
    const std::size_t after = text.compare(stop, 2, "\r\n") == 0 ? stop + 2 : stop + 1;
    s.next_line = after;
    std::size_t last = stop;
    while (last > start && text[last - 1] == ' ')
        --last;
    for (std::size_t i = start; i < last; ++i)
        s.cells.push_back({static_cast<unsigned char>(text[i]), i, i + 1, false, false});
    s.cells.push_back({end_line_char, last, after, false, true});
    return true;
}

// Reduces a ^^ form starting at cell i (tex.web 355): a superscript
// character, the same again, and one more character (the end-of-line
// character counts), or two lowercase hexadecimal digits. False if none.
bool reduce_carets(tex_scanner& s, std::size_t i) {
    std::vector<line_cell>& cells = s.cells;
    if (category_at(s, i) != tex_category::superscript || i + 1 >= cells.size() ||
        cells[i + 1].ch != cells[i].ch)
        return false;
    const auto replace = [&](unsigned char value, std::size_t used) {
        cells[i] = {value, cells[i].begin, cells[i + used - 1].end, true, false};
        cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(i + 1),
                    cells.begin() + static_cast<std::ptrdiff_t>(i + used));
        return true;
    };
    if (i + 2 >= cells.size()) {
        // At the text's very end the document's own text comes next:
        // whatever it is, the pair does not stand for itself. An invalid
        // character stands in for it.
        return s.last_line && replace(0, 2);
    }
    const unsigned char c = cells[i + 2].ch;
    if (c >= 128)
        return false;
    if (is_lower_hex(c) && i + 3 < cells.size() && is_lower_hex(cells[i + 3].ch))
        return replace(static_cast<unsigned char>(hex_value(c) * 16 + hex_value(cells[i + 3].ch)), 4);
    return replace(static_cast<unsigned char>(c < 64 ? c + 64 : c - 64), 3);
}

tex_token make_token(const tex_scanner& s, token_kind kind, std::size_t first, std::size_t end,
                     tex_category cat, std::string name, bool carets) {
    tex_token t;
    t.kind = kind;
    t.cat = cat;
    t.name = std::move(name);
    t.begin = s.cells[first].begin;
    t.end = end;
    t.line = s.line_number;
    t.via_carets = carets;
    return t;
}

// A control sequence at cell i; none when a ^^ form was reduced and the
// name must be read again.
std::optional<tex_token> control_sequence(tex_scanner& s, std::size_t i) {
    const std::size_t j = i + 1;
    if (j >= s.cells.size()) {
        // Runs into the document's next text: a name nobody can know.
        s.at = j;
        s.state = line_state::mid_line;
        return make_token(s, token_kind::control_symbol, i, s.cells[i].end, tex_category::escape, "",
                          s.cells[i].carets);
    }
    if (category_at(s, j) != tex_category::letter) {
        if (reduce_carets(s, j))
            return std::nullopt;
        s.at = j + 1;
        s.state = category_at(s, j) == tex_category::space ? line_state::skip_blanks : line_state::mid_line;
        return make_token(s, token_kind::control_symbol, i, s.cells[j].end, tex_category::escape,
                          std::string(1, static_cast<char>(s.cells[j].ch)),
                          s.cells[i].carets || s.cells[j].carets);
    }
    std::size_t k = j;
    while (k < s.cells.size() && category_at(s, k) == tex_category::letter)
        ++k;
    if (k < s.cells.size() && reduce_carets(s, k))
        return std::nullopt;  // the name goes on with the reduced character, maybe
    std::string name;
    bool carets = s.cells[i].carets;
    for (std::size_t m = j; m < k; ++m) {
        name += static_cast<char>(s.cells[m].ch);
        carets = carets || s.cells[m].carets;
    }
    s.at = k;
    s.state = line_state::skip_blanks;
    return make_token(s, token_kind::control_word, i, s.cells[k - 1].end, tex_category::escape, name,
                      carets);
}

// A category-5 character: the end of the line TeX appended, or one inside
// the line (the rest of the line is lost). None when it gives no token.
std::optional<tex_token> line_end(tex_scanner& s, std::size_t i) {
    const std::size_t end = s.cells.back().end;
    const line_state before = s.state;
    s.at = s.cells.size();
    if (!s.cells[i].line_end)
        return make_token(s, token_kind::end_of_line, i, end, tex_category::end_of_line,
                          std::string(1, '\r'), s.cells[i].carets);
    s.state = line_state::new_line;
    if (before == line_state::new_line)
        return make_token(s, token_kind::paragraph, i, end, tex_category::end_of_line, "par", false);
    if (before == line_state::mid_line)
        return make_token(s, token_kind::space, i, end, tex_category::space, " ", false);
    return std::nullopt;
}

// The token at cell i, by its category; none when the cell gives none (a
// skipped blank, a ^^ form reduced).
std::optional<tex_token> token_at(tex_scanner& s, std::size_t i) {
    const line_cell& c = s.cells[i];
    const tex_category cat = category_at(s, i);
    switch (cat) {
    case tex_category::escape:
        return control_sequence(s, i);
    case tex_category::end_of_line:
        return line_end(s, i);
    case tex_category::superscript:
        if (reduce_carets(s, i))
            return std::nullopt;
        break;
    case tex_category::space:
        ++s.at;
        if (s.state != line_state::mid_line)
            return std::nullopt;
        s.state = line_state::skip_blanks;
        return make_token(s, token_kind::space, i, c.end, cat, " ", c.carets);
    case tex_category::comment:
        s.at = s.cells.size();
        return make_token(s, token_kind::comment, i, s.cells.back().end, cat, "%", c.carets);
    case tex_category::ignored:
        ++s.at;
        return make_token(s, token_kind::ignored, i, c.end, cat, std::string(1, static_cast<char>(c.ch)),
                          c.carets);
    default:
        break;
    }
    ++s.at;
    s.state = line_state::mid_line;
    return make_token(s, token_kind::character, i, c.end, cat, std::string(1, static_cast<char>(c.ch)),
                      c.carets);
}

}  // namespace

std::optional<tex_token> next_token(tex_scanner& s) {
    for (;;) {
        if (!s.line_loaded || s.at >= s.cells.size()) {
            s.line_loaded = false;
            if (!load_line(s))
                return std::nullopt;
            if (s.line_number > 1)
                s.state = line_state::new_line;
            continue;
        }
        if (std::optional<tex_token> t = token_at(s, s.at))
            return t;
    }
}

std::vector<tex_token> tokenize(std::string_view text, const catcode_table& table, line_state start) {
    std::vector<tex_token> out;
    tex_scanner s;
    s.text = text;
    s.table = &table;
    s.state = start;
    while (std::optional<tex_token> t = next_token(s))
        out.push_back(std::move(*t));
    return out;
}
