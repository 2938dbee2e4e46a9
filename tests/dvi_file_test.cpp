/*
 * Tests that read_dvi_summary takes the preamble comment and the specials, in order, from a
 * one-page DVI file built by hand, and gives nothing for malformed bytes. Tests that
 * dvips_own_specials accepts the listed colour, header and papersize specials and rejects the
 * others, alone or between accepted ones. be and dvi_with build the bytes that every test here
 * starts from.
 */
#include <gtest/gtest.h>

#include "dvi_file.h"

namespace {

// Writes the low n bytes of v, most significant first; for example, be(1000, 4) gives 00 00 03 E8.
std::string be(uint64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// A DVI file of one page, by hand: the preamble, a page with a font
// definition, characters, a rule, movements and the given specials (each as
// xxx1, or xxx4 when long), then the postamble.
std::string dvi_with(const std::vector<std::string>& specials) {
    const std::string comment = " TeX output 2026.12.13:0715";
    // The preamble holds the identification byte 2, then the numerator, denominator and
    // magnification in four bytes each, then the comment with a one-byte length in front.
    std::string d = "\xf7\x02" + be(25400000, 4) + be(473628672, 4) + be(1000, 4) +
                    static_cast<char>(comment.size()) + comment;
    // The 44 zero bytes fill bop's ten counters and its back pointer, four bytes each.
    d += "\x8b" + std::string(44, '\0');                                   // bop
    // After the font number come 12 bytes for the checksum, scale and design size, then an area
    // length of 0 and a name length of 6 for "cmmi12".
    d += "\xf3" + std::string("\x07") + std::string(12, '\x01') + std::string("\x00\x06", 2) +
         "cmmi12";                                                         // fnt_def1
    d += "\xbd";                                                           // fnt_num 18
    d += "xy";                                                             // set_char
    d += "\x8d\x8f" + be(5, 1) + "\x84" + be(1, 4) + be(2, 4) + "\x8e";    // push right1 set_rule pop
    d += "\x9e" + be(7000, 2) + "\x92" + be(70000, 4) + "\x8a";             // down2 right4 nop
    for (const std::string& s : specials)
        d += s.size() < 256 ? "\xef" + be(s.size(), 1) + s : "\xf2" + be(s.size(), 4) + s;
    d += "\x8c";                                                           // eop
    d += "\xf8" + std::string(28, '\0') + "\xf9" + be(0, 4) + "\x02\xdf\xdf\xdf\xdf";
    return d;
}

TEST(DviFile, CommentAndSpecialsInOrder) {
    const std::string long_one(300, 'x');
    std::optional<dvi_summary> s = read_dvi_summary(dvi_with({"color push rgb 1 0 0", long_one, "color pop"}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->comment, " TeX output 2026.12.13:0715");
    EXPECT_EQ(s->specials, (std::vector<std::string>{"color push rgb 1 0 0", long_one, "color pop"}));
}

TEST(DviFile, MalformedFilesAreNone) {
    const std::string good = dvi_with({"color pop"});
    // The postamble's offset, where the cases below cut the file or splice in a stray command.
    const std::size_t post = good.find('\xf8');
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"not a preamble", "\xf6" + good.substr(1)},
        {"cut in the page", good.substr(0, post - 3)},
        {"no postamble", good.substr(0, post)},
        {"special longer than the file", good.substr(0, good.find("\xef")) + "\xf2" + be(1u << 30, 4)},
        {"undefined command", good.substr(0, post) + "\xfb" + good.substr(post)},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(read_dvi_summary(bytes)) << name;
}

// The specials whose PostScript dvips makes itself, and a table of those
// that carry the document's own.
TEST(DviFile, DvipsOwnSpecials) {
    const char* own[] = {"header=l3backend-dvips.pro", "papersize=614.295pt,794.96999pt",
                         "color push  Black", "color pop", "color push rgb 1 0 0",
                         "color push cmyk 0 1 1 0", "color push gray 0.5", "color push hsb .1 .2 -.3",
                         "color rgb 0 0 1", "color push Turquoise"};
    for (const char* s : own)
        EXPECT_TRUE(dvips_own_specials({s})) << s;
    // An empty list counts as dvips's own.
    EXPECT_TRUE(dvips_own_specials({}));
    const char* theirs[] = {
        "color push true setglobal globaldict /foo 1 put",  // dvips copies a colour's words
        "color push gray 0.5 junk", "color push rgb 1 0", "color push rgb 1e3 0 0",
        "color push Blackx", "color push quit", "color push", "color", "color pop junk",
        "header=mine.pro", "header=l3backend-dvips.pro junk", "papersize=1pt 2pt",
        "papersize=(x)", "ps: 0 setgray", "\" newpath", "! /x 1 def", "psfile=a.eps", "landscape",
        "background rgb 1 0 0", ""};
    for (const char* s : theirs) {
        EXPECT_FALSE(dvips_own_specials({s})) << s;
        // One foreign special rejects the whole list, even between two accepted ones.
        EXPECT_FALSE(dvips_own_specials({"color pop", s, "color pop"})) << s;
    }
}

}  // namespace
