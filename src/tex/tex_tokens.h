// TeX's reading of text into tokens, as pdfTeX reads a formula inside a
// LaTeX document. Pure: no I/O.
//
// The screen decides on the tokens TeX will see, not on the characters the
// formula shows, and the document finds the formula's braces, `&`, `$` and
// comments by the same rules (tex.web, "get_next", and TeX Live's reading
// of lines): a line ends at a line feed, a carriage return or both; its
// trailing spaces are dropped and the end-of-line character (^^M) put in
// their place; `^^` forms are reduced before a character's category is
// looked up, also inside control sequence names; a character of category 5
// ends the line wherever it stands.
//
// Nothing is expanded: a macro that changes categories would make the rest
// of the formula read differently, which is why the screen refuses them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class tex_category : unsigned char {
    escape = 0,
    begin_group = 1,
    end_group = 2,
    math_shift = 3,
    alignment = 4,
    end_of_line = 5,
    parameter = 6,
    superscript = 7,
    subscript = 8,
    ignored = 9,
    space = 10,
    letter = 11,
    other = 12,
    active = 13,
    comment = 14,
    invalid = 15,
};

using catcode_table = std::array<tex_category, 256>;

// LaTeX 2022's categories at document level, with its default utf8 input
// encoding: letters 11, `\ { } $ & # ^ _ %` as usual, `~`, the control
// bytes but tab, line feed and carriage return, and the bytes 128-255
// active, space and tab 10, ^^M 5, NUL and DEL invalid, all else 12.
const catcode_table& latex_document_catcodes();

enum class token_kind {
    control_word,    // \ and letters (one letter too): name holds the letters
    control_symbol,  // \ and one other character (\\, \{, \ ...); empty name at the text's end
    character,       // one character token, of category `cat`
    space,           // a space token, from blanks or a line's end
    paragraph,       // an empty line: TeX's \par
    end_of_line,     // a category-5 character inside a line: the rest of the line is lost
    comment,         // % up to the line's end (the line's end included)
    ignored,         // a character of category 9
};

// How the line was going where the text starts: in mathrast's documents
// the formula follows "\fi " on the same line, so TeX skips its leading
// blanks and an end of line there gives nothing.
enum class line_state { new_line, mid_line, skip_blanks };

struct tex_token {
    token_kind kind = token_kind::character;
    tex_category cat = tex_category::other;  // of a character; escape for control sequences
    std::string name;                         // control sequence name, or the character
    std::size_t begin = 0;                    // byte span in the text
    std::size_t end = 0;
    std::size_t line = 1;     // of `begin`, from 1
    bool via_carets = false;  // some character of it was written as a ^^ form
};

// One character of the line being read, its ^^ forms reduced.
struct line_cell {
    unsigned char ch = 0;
    std::size_t begin = 0, end = 0;  // its bytes in the text
    bool carets = false;             // written as a ^^ form
    bool line_end = false;           // the end-of-line character TeX puts at the line's end
};

// Where the reading of a text is. The text's last line, when no line end
// follows it, runs on into what follows it in the document: it gets no
// end-of-line character.
struct tex_scanner {
    std::string_view text;
    const catcode_table* table = &latex_document_catcodes();
    line_state state = line_state::skip_blanks;
    std::size_t next_line = 0;  // where the next line starts
    std::size_t line_number = 0;
    std::vector<line_cell> cells;  // the current line, as TeX holds it
    std::size_t at = 0;            // the next cell to read
    bool line_loaded = false;
    bool last_line = false;  // the current line has no line end
};

// The next token, and the scanner moved past it; none at the text's end.
std::optional<tex_token> next_token(tex_scanner& scanner);

std::vector<tex_token> tokenize(std::string_view text,
                                const catcode_table& table = latex_document_catcodes(),
                                line_state start = line_state::skip_blanks);

inline bool is_control_sequence(const tex_token& t) {
    return t.kind == token_kind::control_word || t.kind == token_kind::control_symbol;
}
