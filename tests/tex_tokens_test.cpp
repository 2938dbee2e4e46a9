#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tex_tokens.h"

namespace {

// The tokens of a text as "kind:text" words.
std::vector<std::string> tokens_of(const std::string& text) {
    static const char* const names[] = {"cw", "cs", "{", "}", "$", "&", "#", "^", "_", "~",
                                        "%", "sp", "eol", "l", "o", "na", "cb", "^^"};
    std::vector<std::string> out;
    tex_scanner scanner{text};
    while (std::optional<tex_token> t = next_token(scanner)) {
        EXPECT_EQ(text.substr(t->start, t->end - t->start).size(), t->end - t->start);
        out.push_back(std::string(names[static_cast<int>(t->kind)]) + ":" + std::string(t->name));
    }
    return out;
}

using words = std::vector<std::string>;

TEST(TexTokens, ReadsAsTexReads) {
    const std::pair<std::string, words> cases[] = {
        {"\\alpha_1", {"cw:alpha", "_:_", "o:1"}},
        {"\\\\\\,\\", {"cs:\\", "cs:,", "cs:"}},
        {"\\a1b", {"cw:a", "o:1", "l:b"}},
        {"{x}$&#~", {"{:{", "l:x", "}:}", "$:$", "&:&", "#:#", "~:~"}},
        {"a%b}\nc", {"l:a", "%:%b}", "eol:\n", "l:c"}},
        {"a%b}\rc", {"l:a", "%:%b}", "eol:\r", "l:c"}},
        {"%}", {"%:%}"}},
        {" \t", {"sp: ", "sp:\t"}},
        // "^^" spells another character: two hex digits, or any other
        // ASCII character; at the very end it spells nothing.
        {"^^5cdef", {"^^:^^5c", "l:d", "l:e", "l:f"}},
        {"^^5C", {"^^:^^5", "l:C"}},
        {"^^M", {"^^:^^M"}},
        {"x^^", {"l:x", "^:^", "^:^"}},
        {"x^2", {"l:x", "^:^", "o:2"}},
        {std::string("\xc3\xa9\x01\x7f"), {"na:\xc3", "na:\xa9", "cb:\x01", "cb:\x7f"}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(tokens_of(text), expected) << text;
}

}  // namespace
