// What \meaning prints for a control sequence, read back: its kind, and for
// a macro the control sequences of its parameter text and body. Pure.
#pragma once

#include <string>
#include <vector>

enum class meaning_kind {
    undefined,
    macro,      // macro:<parameter text>-><body>
    primitive,  // \name of a TeX primitive (or a word \let to one)
    math_char,  // \mathchar"...
    character,  // \char"... (\chardef)
    font,       // select font ...
    reg,        // \count12, \dimen3, \skip4, \muskip5, \toks6 (from \countdef ...)
    char_let,   // the letter x, the character x, begin-group character {, ...
    other,      // anything else (end of template, ...)
};

struct tex_meaning {
    meaning_kind kind = meaning_kind::undefined;
    std::string name;  // primitive name, register kind, or char_let description
    int number = -1;   // register number, character code
    bool is_long = false, is_protected = false, is_outer = false;
    std::string parameters;  // a macro's parameter text
    std::string body;        // a macro's replacement text
};

tex_meaning parse_meaning(const std::string& text);

// Word keys: "\" + name for a control sequence (name as TeX stores it, a
// trailing space included: "\frac "), or the one character of an active
// character.
inline std::string cs_key(const std::string& name) {
    return "\\" + name;
}

// The control sequences of a printed token list (a macro's parameter text
// and body, or a token register's contents). The probe prints while every
// character is a letter, so TeX puts a space after every control sequence
// name; two spaces after a name are a space token or the name's own last
// character ("\frac  " is \frac and a space, or the robust command's inner
// "\frac "). Each place is a spot with its readings; a reading is the words
// it would make.
struct printed_spot {
    std::vector<std::vector<std::string>> readings;  // word keys
    std::string gap;  // the characters between the previous spot and this one
};

struct printed_tokens {
    std::vector<printed_spot> spots;
    std::string tail;            // the characters after the last spot
    int dollars = 0;             // $ characters (balanced in a safe body)
    bool bad_parameter = false;  // # not followed by a digit or #
};

printed_tokens scan_printed_tokens(const std::string& text);

// \begin{name} and \end{name} inside a body run \name and \endname: they
// join the readings of the \begin or \end. A name given by a parameter
// cannot be checked: its readings get a word that is never defined.
void add_environment_words(printed_tokens& tokens);
