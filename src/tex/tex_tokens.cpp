#include "tex_tokens.h"

namespace {

// TeX turns "^^" and a character into another character before it reads
// tokens: two lowercase hexadecimal digits give that code, any other
// character below 128 its code plus or minus 64.
std::size_t caret_notation_length(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size() || text[at] != '^' || text[at + 1] != '^')
        return 0;
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (at + 3 < text.size() && is_hex(text[at + 2]) && is_hex(text[at + 3]))
        return 4;
    return static_cast<unsigned char>(text[at + 2]) < 128 ? 3 : 0;
}

token_kind kind_of(unsigned char c) {
    switch (c) {
    case '{': return token_kind::begin_group;
    case '}': return token_kind::end_group;
    case '$': return token_kind::math_shift;
    case '&': return token_kind::alignment;
    case '#': return token_kind::parameter;
    case '^': return token_kind::superscript;
    case '_': return token_kind::subscript;
    case '~': return token_kind::active;
    case ' ':
    case '\t': return token_kind::space;
    case '\n':
    case '\r': return token_kind::end_of_line;
    default: break;
    }
    if (is_tex_letter(static_cast<char>(c)))
        return token_kind::letter;
    if (c >= 128)
        return token_kind::non_ascii;
    if (c < 32 || c == 127)
        return token_kind::control_byte;
    return token_kind::other;
}

tex_token control_sequence(std::string_view text, std::size_t start) {
    std::size_t end = start + 1;
    while (end < text.size() && is_tex_letter(text[end]))
        ++end;
    if (end > start + 1)
        return {token_kind::control_word, start, end, text.substr(start + 1, end - start - 1)};
    // A control symbol: the one character after the backslash, if any.
    end = std::min(text.size(), start + 2);
    return {token_kind::control_symbol, start, end, text.substr(start + 1, end - start - 1)};
}

}  // namespace

bool is_tex_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<tex_token> next_token(tex_scanner& scanner) {
    const std::string_view text = scanner.text;
    const std::size_t at = scanner.at;
    if (at >= text.size())
        return std::nullopt;
    tex_token token{token_kind::other, at, at + 1, text.substr(at, 1)};
    if (std::size_t caret = caret_notation_length(text, at)) {
        token = {token_kind::caret_notation, at, at + caret, text.substr(at, caret)};
    } else if (text[at] == '\\') {
        token = control_sequence(text, at);
    } else if (text[at] == '%') {
        std::size_t end = text.find_first_of("\n\r", at);
        end = end == std::string_view::npos ? text.size() : end;
        token = {token_kind::comment, at, end, text.substr(at, end - at)};
    } else {
        token.kind = kind_of(static_cast<unsigned char>(text[at]));
    }
    scanner.at = token.end;
    return token;
}
