// The tokenizer against what TeX does with the same input (tex.web's
// get_next and TeX Live's reading of lines; the expectations are worked out
// by hand from their rules).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tex_tokens.h"

namespace {

// One letter per token, for compact expectations: W word, S symbol,
// C character, _ space, P paragraph, R end-of-line character, % comment,
// I ignored; then the name, and * when a ^^ form made it.
std::string shape(const std::vector<tex_token>& tokens) {
    std::string out;
    for (const tex_token& t : tokens) {
        static const char* const letters[] = {"W", "S", "C", "_", "P", "R", "%", "I"};
        out += std::string(out.empty() ? "" : " ") + letters[static_cast<int>(t.kind)];
        if (is_control_sequence(t) || t.kind == token_kind::character)
            out += t.name == "\r" ? std::string("^^M") : t.name;
        if (t.via_carets)
            out += "*";
    }
    return out;
}

TEST(TexTokens, ReadAsTexReadsThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"\\alpha_1", "Walpha C_ C1"},
        {"\\alpha  x\\,y\\\\", "Walpha Cx S, Cy S\\"},  // a space after a word is skipped
        {"\\a1b", "Wa C1 Cb"},
        {"x\\", "Cx S"},  // a backslash at the end has no name yet
        {"\\  x", "S  Cx"},  // control space skips the blanks after it
        {"  x", "Cx"},       // leading blanks follow "\fi " in the document
        {"a \tb", "Ca _ Cb"},
        {"a\nb", "Ca _ Cb"},  // a line's end mid-line is a space
        {"a\n\nb", "Ca _ P Cb"},
        {"\nx", "Cx"},  // an empty first line: TeX is skipping blanks
        {"a  \nb\t\nc", "Ca _ Cb _ Cc"},  // trailing spaces dropped, tabs not
        {"a\r\nb", "Ca _ Cb"},           // CR LF is one line end
        {"a\rb\nc", "Ca _ Cb _ Cc"},     // and a lone CR one too
        {"a%b}\nc", "Ca % Cc"},          // a comment runs to its line's end
        {"a%b}\rc", "Ca % Cc"},
        {"%}", "%"},
        {"x^2", "Cx C^ C2"},
        {"x^{2}_1", "Cx C^ C{ C2 C} C_ C1"},
        // ^^ forms: two lowercase hexadecimal digits, or c+64 / c-64
        {"^^5cgdef^^5cdelta{D}", "Wgdef* Wdelta* C{ CD C}"},
        {"^^5cdef", "Wdef*"},
        {"\\de^^6cta x", "Wdelta* Cx"},
        {"^^4A", "Ct* CA"},  // upper case is no hexadecimal digit here
        {"^^5C", "Cu* CC"},
        {"^^?^^[", "C\x7f* C\x1b*"},
        {"x^^My", "Cx R*"},         // ^^M ends the line at once: y is lost
        {"x^^\ny", "Cx CM* Cy"},    // at a line's end: the end-of-line character
        {"x^^", std::string("Cx C\0*", 6)},  // runs into the document
        {"~\xc3\xa9", "C~ C\xc3 C\xa9"},
        {std::string("a\0b", 3), std::string("Ca C\0 Cb", 8)},
        {"\xc3\xa9\x01\x7f", "C\xc3 C\xa9 C\x01 C\x7f"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(shape(tokenize(text)), expected) << text;
}

TEST(TexTokens, CategoriesAndSpans) {
    const std::vector<tex_token> t = tokenize("a&$#~\\x{}\xc3\x7f");
    const tex_category expected[] = {tex_category::letter,      tex_category::alignment,
                                     tex_category::math_shift,  tex_category::parameter,
                                     tex_category::active,      tex_category::escape,
                                     tex_category::begin_group, tex_category::end_group,
                                     tex_category::active,      tex_category::invalid};
    ASSERT_EQ(t.size(), std::size(expected));
    for (std::size_t i = 0; i < t.size(); ++i)
        EXPECT_EQ(t[i].cat, expected[i]) << i;
    EXPECT_EQ(t[5].begin, 5u);
    EXPECT_EQ(t[5].end, 7u);
    const std::vector<tex_token> c = tokenize("x^^5cgdef y");
    EXPECT_EQ(c[1].begin, 1u);  // the word spans its ^^ spelling
    EXPECT_EQ(c[1].end, 9u);
    const std::vector<tex_token> lines = tokenize("a\nb\r\nc");
    EXPECT_EQ(lines.back().line, 3u);
}

TEST(TexTokens, FollowTheCategoriesTheyAreGiven) {
    // A preamble that makes " active (babel's shorthands) changes the tokens.
    catcode_table table = latex_document_catcodes();
    table['"'] = tex_category::active;
    EXPECT_EQ(tokenize("a\"b", table)[1].cat, tex_category::active);
    EXPECT_EQ(tokenize("a\"b")[1].cat, tex_category::other);
    // And a superscript character other than ^ makes its own ^^ forms.
    table['!'] = tex_category::superscript;
    EXPECT_EQ(shape(tokenize("!!5cx", table)), "Wx*");
}

TEST(TexTokens, OneAtATime) {
    tex_scanner scanner;
    scanner.text = "\\frac{a}{b}";
    std::vector<std::string> names;
    while (std::optional<tex_token> t = next_token(scanner))
        names.push_back(t->name);
    EXPECT_EQ(names, (std::vector<std::string>{"frac", "{", "a", "}", "{", "b", "}"}));
}

}  // namespace
