// TeX's reading of a formula's characters into tokens, under LaTeX's
// category codes at the start of a document. Pure: no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

enum class token_kind {
    control_word,    // "\" and letters
    control_symbol,  // "\" and one other character (or nothing, at the end)
    begin_group,     // {
    end_group,       // }
    math_shift,      // $
    alignment,       // &
    parameter,       // #
    superscript,     // ^
    subscript,       // _
    active,          // ~
    comment,         // % up to the end of its line, the line feed not included
    space,           // blank or tab
    end_of_line,     // line feed or carriage return
    letter,          // a-z, A-Z
    other,           // every other printable ASCII character
    non_ascii,       // a byte of 128 or more (active under LaTeX's UTF-8 input)
    control_byte,    // a byte below 32 other than tab, line feed and carriage return; DEL
    caret_notation,  // "^^" and what it spells: a character other than it appears
};

struct tex_token {
    token_kind kind;
    std::size_t start;  // where it starts in the text
    std::size_t end;    // one past its last character
    // The control sequence's name (without "\"), or the token's text.
    std::string_view name;
};

// Reads one token after another: `next_token` gives the token at `at` and
// moves past it, none at the end of the text.
struct tex_scanner {
    std::string_view text;
    std::size_t at = 0;
};
std::optional<tex_token> next_token(tex_scanner& scanner);

bool is_tex_letter(char c);
