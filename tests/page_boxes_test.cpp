// Page boxes worked out as dvips -E works them out, from hand-made TFM and
// DVI files. Expected boxes are dvips's formula worked by hand: a position
// x (scaled points; 65781.76 to the big point) gives floor(x/65781.76 + 71.5)
// at a box's left and + 73.5 at its right, one inch and one big point of
// margin out; heights turn upright on a letter page first.
#include <gtest/gtest.h>

#include "page_boxes.h"
#include "tfm_metrics.h"

namespace {

std::string be(int64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i)
        out += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
    return out;
}

TEST(TfmMetrics, ScaleFixWordAsDvips) {
    struct scale_case {
        int32_t fix, size;
        std::optional<int32_t> scaled;
    };
    const scale_case cases[] = {
        {1 << 20, 655360, 655360},           // 1.0 at 10pt
        {1 << 19, 786432, 393216},           // 0.5 at 12pt
        {-(1 << 20), 655360, -655360},       // the sign kept
        {1 << 20, -655360, -655360},
        {1572864, 100, 150},                 // 1.5
        {1048575, 3, 2},                     // just under 1.0: rounded down
        {1, 1, 0},
        {INT32_MAX, INT32_MAX, std::nullopt},  // dvips's 32-bit sums overflow
        {INT32_MIN, 1, std::nullopt},
    };
    for (const scale_case& c : cases)
        EXPECT_EQ(scale_fix_word(c.fix, c.size), c.scaled) << c.fix << " x " << c.size;
}

// A TFM file of characters bc..: each info word given whole, with widths,
// heights and depths (fix_words, index 0 being 0) and the slant.
std::string tfm_with(int bc, const std::vector<uint32_t>& infos, const std::vector<int32_t>& widths,
                     const std::vector<int32_t>& heights, const std::vector<int32_t>& depths, int32_t slant,
                     int np = 7) {
    const int lh = 2, ec = bc + static_cast<int>(infos.size()) - 1;
    const int nw = static_cast<int>(widths.size()), nh = static_cast<int>(heights.size()),
              nd = static_cast<int>(depths.size());
    const int lf = 6 + lh + (ec - bc + 1) + nw + nh + nd + np;
    std::string t;
    for (int v : {lf, lh, bc, ec, nw, nh, nd, 0, 0, 0, 0, np})
        t += be(v, 2);
    t += be(0x12345678, 4) + be(10 << 20, 4);  // checksum, design size 10pt
    for (uint32_t info : infos)
        t += be(info, 4);
    for (const auto* list : {&widths, &heights, &depths})
        for (int32_t v : *list)
            t += be(v, 4);
    for (int i = 0; i < np; ++i)
        t += be(i == 0 ? slant : 0, 4);
    return t;
}

// 'A' 0.5 wide, 0.75 high, 0.25 deep; 'B' missing; 'C' 1.0 wide, no height.
std::string letters(int32_t slant, int np = 7) {
    return tfm_with(65, {0x01110000, 0, 0x02000000}, {0, 1 << 19, 1 << 20}, {0, 786432}, {0, 1 << 18}, slant, np);
}

TEST(TfmMetrics, CharacterBoxesLeanWithTheSlant) {
    struct lean_case {
        const char* name;
        int32_t slant;
        int32_t llx, urx;  // of 'A' at 10pt (its width 327680, height 491520, depth 163840)
    };
    const lean_case cases[] = {
        {"upright", 0, 0, 327680},
        // A quarter: the bottom 40960 to the left, the top 122880 to the right.
        {"slanted right", 1 << 18, -40960, 450560},
        {"slanted left", -(1 << 18), -122880, 368640},
    };
    for (const lean_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<font_metrics> m = read_tfm_metrics(letters(c.slant), 655360);
        ASSERT_TRUE(m);
        const char_metrics& a = m->chars['A'];
        EXPECT_TRUE(a.exists);
        EXPECT_EQ(a.width, 327680);
        EXPECT_EQ(a.llx, c.llx);
        EXPECT_EQ(a.urx, c.urx);
        EXPECT_EQ(a.ury, 491520);
        EXPECT_EQ(a.lly, -163840);
        EXPECT_FALSE(m->chars['B'].exists);
        EXPECT_FALSE(m->chars['D'].exists);
        EXPECT_TRUE(m->chars['C'].exists);
        EXPECT_EQ(m->chars['C'].width, 655360);
        EXPECT_EQ(m->chars['C'].ury, 0);
    }
}

TEST(TfmMetrics, FilesDvipsReadsOtherwiseAreNone) {
    const std::string good = letters(0);
    std::string omega = good, ptex = good, long_header = good, bad_index = good;
    omega[0] = omega[1] = 0;
    ptex[0] = 0, ptex[1] = 11;
    long_header[1] = static_cast<char>(good[1] + 1);     // lf no longer adds up
    bad_index[8 * 4 + 1] = static_cast<char>(0x31);       // 'A' height index 3 of 2
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 4)},
        {"Omega's", omega},
        {"pTeX's", ptex},
        {"lengths that do not add up", long_header},
        {"an index past its table", bad_index},
        {"no slant parameter", letters(0, 0)},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(read_tfm_metrics(bytes, 655360)) << name;
}

// A DVI file of the given pages (each its commands between bop and eop,
// count0 its number from 1), one font defined before them.
std::string dvi_of(const std::vector<std::string>& pages, const std::string& font = "cmr10") {
    std::string d = "\xf7\x02" + be(25400000, 4) + be(473628672, 4) + be(1000, 4) + std::string(1, '\0');
    d += "\xf3\x07" + be(0, 4) + be(655360, 4) + be(655360, 4) + std::string(1, '\0') +
         static_cast<char>(font.size()) + font;
    for (std::size_t i = 0; i < pages.size(); ++i)
        d += "\x8b" + be(static_cast<int64_t>(i + 1), 4) + std::string(40, '\0') + pages[i] + "\x8c";
    d += "\xf8" + std::string(28, '\0') + "\xf9" + be(0, 4) + "\x02\xdf\xdf\xdf\xdf";
    return d;
}

const int R = 657818;  // ten big points and a little
std::string rule(int height, int width, bool put = false) { return (put ? "\x89" : "\x84") + be(height, 4) + be(width, 4); }
std::string special(const std::string& s) { return "\xef" + be(static_cast<int64_t>(s.size()), 1) + s; }

TEST(PageBoxes, AsDvipsWorksThemOut) {
    const font_metrics slanted = *read_tfm_metrics(letters(1 << 18), 655360);
    const font_metrics_of metrics = [&](const dvi_font& f) { return f.name == "cmr10" ? &slanted : nullptr; };
    const std::string select = "\xb2";  // fnt_num 7
    struct box_case {
        const char* name;
        std::string page;
        std::optional<bounding_box> box;
    };
    const bounding_box ruled{71, 719, 83, 731};  // a rule R by R at the origin
    const box_case cases[] = {
        {"a rule", rule(R, R), ruled},
        // dvips moves past a rule only where it draws one.
        {"a rule of no height first", rule(0, R) + rule(R, R), ruled},
        {"a put rule first", rule(R, R, true) + rule(R, R), bounding_box{71, 719, 83, 731}},
        {"a pushed rule then one at the origin", "\x8d\x91" + be(R, 3) + "\xa0" + be(R, 4) + rule(R, R) + "\x8e" + rule(R, R),
         bounding_box{71, 709, 93, 731}},
        {"registers w and y, then y again", "\x96" + be(R, 3) + "\xa4" + be(R, 3) + rule(R, R) + "\xa1" + rule(R, R, true),
         bounding_box{81, 699, 103, 721}},
        // 'A' leans: -40960..450560 across, 163840 deep, 491520 high.
        {"a slanted character", select + "A", bounding_box{70, 717, 80, 728}},
        {"two, the second moved by the first's width", select + "AA", bounding_box{70, 717, 85, 728}},
        {"put, then set at the same place", select + "\x85" + "A" + "A", bounding_box{70, 717, 80, 728}},
        {"nothing drawn", "", bounding_box{72, 72, 72, 72}},
        {"colour and a portrait paper size", special("papersize=614.295pt,794.96999pt") + special("color push rgb 1 0 0") +
                                                rule(R, R) + special("color pop"),
         ruled},
        // dvips may turn a wider page, and then gives the paper's box.
        {"a landscape paper size", special("papersize=794.96999pt,614.295pt") + rule(R, R), std::nullopt},
        {"a special of the document's", special("ps: 1 0 0 setrgbcolor") + rule(R, R), std::nullopt},
        {"a character the font lacks", select + "B", std::nullopt},
        {"a character before any font", "A", std::nullopt},
        {"a pop without a push", "\x8e" + rule(R, R), std::nullopt},
        {"a two-byte character", select + "\x81" + be(65, 2), std::nullopt},
    };
    for (const box_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::vector<dvi_page_box>> pages = dvi_page_boxes(dvi_of({c.page}), metrics);
        ASSERT_EQ(pages.has_value(), c.box.has_value());
        if (!c.box)
            continue;
        ASSERT_EQ(pages->size(), 1u);
        EXPECT_EQ((*pages)[0].count0, 1);
        const bounding_box& b = (*pages)[0].box;
        EXPECT_EQ(std::vector<int32_t>({b.llx, b.lly, b.urx, b.ury}),
                  std::vector<int32_t>({c.box->llx, c.box->lly, c.box->urx, c.box->ury}));
    }
}

TEST(PageBoxes, PagesInOrderAndNoMoreThanAsked) {
    const font_metrics_of none = [](const dvi_font&) { return nullptr; };
    const std::string dvi = dvi_of({rule(R, R), "\x8f" + be(10, 1) + rule(R, R), "\xb2" "A"});
    // The third page's font has no metrics: it is never read when two are asked for.
    EXPECT_FALSE(dvi_page_boxes(dvi, none));
    const std::optional<std::vector<dvi_page_box>> two = dvi_page_boxes(dvi, none, 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].count0, 1);
    EXPECT_EQ((*two)[1].count0, 2);
    EXPECT_EQ((*two)[1].box.llx, 71);  // ten scaled points on: the same big point
}

TEST(PageBoxes, FontNames) {
    EXPECT_EQ(dvi_font_names(dvi_of({rule(R, R)})), std::vector<std::string>{"cmr10"});
    // A definition inside a page counts too; each name once.
    const std::string inside = "\xf3\x08" + be(0, 4) + be(655360, 4) + be(655360, 4) + std::string("\0\x05", 2) + "cmmi7";
    EXPECT_EQ(dvi_font_names(dvi_of({inside, inside})), (std::vector<std::string>{"cmr10", "cmmi7"}));
    // Names a lookup could take for something else are not read.
    for (const char* name : {"-all", "a b", "../x", ""})
        EXPECT_FALSE(dvi_font_names(dvi_of({rule(R, R)}, name))) << name;
}

}  // namespace
