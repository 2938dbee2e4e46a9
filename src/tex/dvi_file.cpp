/*
 * Reads a DVI file far enough to judge its specials, then sorts those specials by whether dvips
 * makes their PostScript itself. read_dvi_summary keeps the preamble's comment and walks each
 * command up to the postamble, collecting every special's text and stepping over font definitions
 * and, through dvi_parameter_bytes, commands of fixed length. dvips_own_specials then passes the
 * collected texts one by one to dvips_own_special, which accepts a small set of shapes: the
 * l3backend header, a paper size, and colour changes.
 */
#include "dvi_file.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace {

// Big-endian unsigned value of n bytes at `at`.
uint64_t value_at(const std::string& bytes, std::size_t at, std::size_t n) {
    // The caller checks that n bytes remain at `at`; for example the bytes 0x01 0x02 with n = 2
    // give 258.
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// The names dvips's color.pro defines (its DC entries).
bool named_colour(const std::string& word) {
    // A name counts only when it matches one of these exactly, case included.
    static const char* const names[] = {
        "GreenYellow", "Yellow", "Goldenrod", "Dandelion", "Apricot", "Peach", "Melon",
        "YellowOrange", "Orange", "BurntOrange", "Bittersweet", "RedOrange", "Mahogany", "Maroon",
        "BrickRed", "Red", "OrangeRed", "RubineRed", "WildStrawberry", "Salmon", "CarnationPink",
        "Magenta", "VioletRed", "Rhodamine", "Mulberry", "RedViolet", "Fuchsia", "Lavender",
        "Thistle", "Orchid", "DarkOrchid", "Purple", "Plum", "Violet", "RoyalPurple",
        "BlueViolet", "Periwinkle", "CadetBlue", "CornflowerBlue", "MidnightBlue", "NavyBlue",
        "RoyalBlue", "Blue", "Cerulean", "Cyan", "ProcessBlue", "SkyBlue", "Turquoise", "TealBlue",
        "Aquamarine", "BlueGreen", "Emerald", "JungleGreen", "SeaGreen", "Green", "ForestGreen",
        "PineGreen", "LimeGreen", "YellowGreen", "SpringGreen", "OliveGreen", "RawSienna", "Sepia",
        "Brown", "Tan", "Gray", "Black", "White"};
    for (const char* name : names)
        if (word == name)
            return true;
    return false;
}

// A plain decimal number: an optional minus, digits with at most one point.
bool plain_number(const std::string& word) {
    // A lone "-" keeps i at 0, so its minus fails as a non-digit: "-", "." and "" are refused,
    // while "-.5", "5." and "1.25" pass.
    std::size_t i = word.size() > 1 && word[0] == '-' ? 1 : 0, digits = 0, points = 0;
    // A second point makes ++points equal 2, so the test fails and the else refuses the word
    // ("1.2.3").
    for (; i < word.size(); ++i) {
        if (word[i] >= '0' && word[i] <= '9')
            ++digits;
        else if (word[i] == '.' && ++points == 1)
            continue;
        else
            return false;
    }
    return digits > 0;
}

// A colour after "color" or "color push": a model and its numbers, or a name.
bool plain_colour(const std::vector<std::string>& words, std::size_t from) {
    // A single word after "color" or "push" must be a colour name; any longer tail must be a model
    // and its numbers.
    if (from + 1 == words.size())
        return named_colour(words[from]);
    const std::string& model = words[from];
    const std::size_t values = model == "rgb" || model == "hsb"    ? 3
                               : model == "cmyk"                   ? 4
                               : model == "gray" || model == "grey" ? 1
                                                                     : 0;
    // The count must be exact: "color rgb 1 0 0" has words.size() 5 and from 1, leaving 3 numbers
    // for rgb's 3.
    if (values == 0 || words.size() - from - 1 != values)
        return false;
    for (std::size_t i = from + 1; i < words.size(); ++i)
        if (!plain_number(words[i]))
            return false;
    return true;
}

}  // namespace

bool dvips_own_special(const std::string& text) {
    // Only this exact header name; any other header= special is refused below.
    if (text == "header=l3backend-dvips.pro")
        return true;
    static const char paper[] = "papersize=";
    if (text.compare(0, sizeof paper - 1, paper) == 0)
        return text.find_first_not_of("0123456789.,abcdefghijklmnopqrstuvwxyz", sizeof paper - 1) ==
               std::string::npos;
    // Splitting on whitespace makes "color  push   Red" and "color push Red" the same.
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty() || words[0] != "color")
        return false;
    if (words.size() == 2 && words[1] == "pop")
        return true;
    // "color" alone or "color push" alone leaves no word at `from`, and is refused.
    const std::size_t from = words.size() > 1 && words[1] == "push" ? 2 : 1;
    return from < words.size() && plain_colour(words, from);
}

int dvi_parameter_bytes(int op) {
    // These opcode ranges carry their parameter in the code itself.
    if (op <= 127 || (op >= 171 && op <= 234))
        return 0;  // set_char, fnt_num
    // set, put, right, w, x, down, y, z, fnt: one to four bytes.
    for (int first : {128, 133, 143, 148, 153, 157, 162, 167, 235})
        if (op >= first && op < first + 4)
            return op - first + 1;
    switch (op) {
    case 132:
    case 137:
        return 8;  // set_rule, put_rule
    case 138:
    case 140:
    case 141:
    case 142:
    case 147:
    case 152:
    case 161:
    case 166:
        return 0;  // nop, eop, push, pop, w0, x0, y0, z0
    case 139:
        // bop's ten counters and its previous-page pointer, 4 bytes each.
        return 44;  // bop
    default:
        // The specials (239 to 242) and font definitions (243 to 246) end up here as well as pre,
        // post, post_post and undefined codes; read_dvi_summary handles the first two kinds itself
        // before asking.
        return -1;
    }
}

std::optional<dvi_summary> read_dvi_summary(const std::string& bytes) {
    // The preamble: pre, i, num[4], den[4], mag[4], k, comment[k].
    if (bytes.size() < 15 || static_cast<uint8_t>(bytes[0]) != 247)
        return std::nullopt;
    dvi_summary summary;
    // The preamble's fixed part is 15 bytes (1 + 1 + 4 + 4 + 4 + 1), so k, the comment's length,
    // is at index 14.
    const std::size_t k = static_cast<uint8_t>(bytes[14]);
    if (bytes.size() < 15 + k)
        return std::nullopt;
    summary.comment = bytes.substr(15, k);
    std::size_t at = 15 + k;
    while (at < bytes.size()) {
        const int op = static_cast<uint8_t>(bytes[at++]);
        if (op >= 239 && op <= 242) {  // xxx1..4: k[n], then k bytes
            // xxx1 to xxx4 give a length field of 1 to 4 bytes.
            const std::size_t n = static_cast<std::size_t>(op - 238);
            // Every bound check subtracts `at` from the size, which cannot wrap because `at` never
            // passes the size.
            if (bytes.size() - at < n)
                return std::nullopt;
            const uint64_t length = value_at(bytes, at, n);
            at += n;
            if (bytes.size() - at < length)
                return std::nullopt;
            summary.specials.push_back(bytes.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
        } else if (op >= 243 && op <= 246) {  // fnt_def1..4: k, c[4], s[4], d[4], a, l, n[a+l]
            // fnt_def1 to fnt_def4 have k in 1 to 4 bytes plus 12 bytes of c, s and d: fnt_def1
            // needs 13 bytes, then the 2 length bytes a and l.
            const std::size_t n = static_cast<std::size_t>(op - 242) + 12;
            if (bytes.size() - at < n + 2)
                return std::nullopt;
            at += n;
            // The area and the name lengths together give how many name bytes to skip.
            const std::size_t names = static_cast<uint8_t>(bytes[at]) + static_cast<uint8_t>(bytes[at + 1]);
            at += 2;
            if (bytes.size() - at < names)
                return std::nullopt;
            at += names;
        } else if (op == 248) {  // post: what follows repeats the font definitions
            // The postamble is not read; the summary holds what came before it.
            return summary;
        } else if (const int fixed = dvi_parameter_bytes(op); fixed >= 0) {
            const std::size_t n = static_cast<std::size_t>(fixed);
            if (bytes.size() - at < n)
                return std::nullopt;
            at += n;
        } else {
            return std::nullopt;  // pre again, post_post, or undefined
        }
    }
    // Bytes that end without a post command give none, even when every command read was well
    // formed.
    return std::nullopt;  // no postamble
}

bool dvips_own_specials(const std::vector<std::string>& specials) {
    // An empty list passes, so a DVI file with no specials counts as dvips's own.
    for (const std::string& s : specials)
        if (!dvips_own_special(s))
            return false;
    return true;
}
