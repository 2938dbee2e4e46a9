#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>

#include <random>

#include "crop.h"
#include "hidpi.h"
#include "packed_rows.h"
#include "file_ptr.h"
#include "pbm_reader.h"
#include "png_reader.h"
#include "support.h"

namespace {

// A W x H paper bitmap with ink rectangles [x0, x1] x [y0, y1].
struct rect {
    int x0, x1, y0, y1;
};
grey_bitmap paper_with(int w, int h, std::initializer_list<rect> inks) {
    grey_bitmap b;
    b.width = w;
    b.height = h;
    b.rows.assign(static_cast<std::size_t>(h), std::vector<uint8_t>(static_cast<std::size_t>(w), 255));
    for (const rect& r : inks)
        for (int y = r.y0; y <= r.y1; ++y)
            for (int x = r.x0; x <= r.x1; ++x)
                b.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = 0;
    return b;
}

// The box filter exactly as described: every sample inside columns
// [0, min(crop_right, W)) and rows [0, H) as it is, every other one paper.
grey_bitmap reference_filter(const grey_bitmap& erased, int crop_left, int crop_right, int s,
                             int out_w, int out_h) {
    grey_bitmap out;
    out.width = out_w;
    out.height = out_h;
    const int bound = std::min(crop_right, erased.width);
    for (int r = 0; r < out_h; ++r) {
        std::vector<uint8_t> row;
        for (int c = 0; c < out_w; ++c) {
            int64_t sum = 0;
            for (int y = r * s; y < r * s + s; ++y)
                for (int x = crop_left + c * s; x < crop_left + c * s + s; ++x)
                    sum += x < 0 || x >= bound || y < 0 || y >= erased.height
                               ? 255
                               : erased.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
            row.push_back(static_cast<uint8_t>(sum / (s * s)));
        }
        out.rows.push_back(row);
    }
    return out;
}

// The crop the reference gives a page whose mark ends at column dot + 1
// and whose formula's last ink is at column `last` (-1: none): it starts
// right of the mark and ends s past the last ink (at the page's edge
// without ink).
struct reference_crop {
    int crop_left;
    grey_bitmap image;
};
reference_crop crop_by_reference(const grey_bitmap& image, int dot, int last, int s) {
    const int crop_left = dot + 2, crop_right = last < 0 ? image.width : last + s;
    return {crop_left, reference_filter(image, crop_left, crop_right, s, (crop_right - crop_left + s - 1) / s,
                                        (image.height + s - 1) / s)};
}

// A page's two renderings: the image with the formula's ink, the mark alone.
struct passes {
    grey_bitmap image, mark;
};
passes page(int w, int h, rect mark, std::initializer_list<rect> ink) {
    return {paper_with(w, h, ink), paper_with(w, h, {mark})};
}

TEST(CropFromPasses, MarkAndFormula) {
    // Mark on columns 1-3, rows 14-16; formula on columns 8-30, rows 3-18.
    passes p = page(40, 20, {1, 3, 14, 16}, {{8, 30, 3, 18}});
    auto out = crop_from_passes(p.image, p.mark, 4);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->image.width, 8);  // crop 4..34
    EXPECT_EQ(out->image.height, 5);
    EXPECT_EQ(out->baseline_offset, 1);  // mean row 15: n = -3
    EXPECT_EQ(out->crop_left, 4);
    EXPECT_EQ(out->image.rows, reference_filter(p.image, 4, 34, 4, 8, 5).rows);
    // Block (r 1, c 1): columns 8-11, rows 4-7 all ink.
    EXPECT_EQ(out->image.rows[1][1], 0);
    // Block (r 0, c 1): rows 0-3, only row 3 inked: 12 white of 16.
    EXPECT_EQ(out->image.rows[0][1], 255 * 12 / 16);
}

TEST(CropFromPasses, EdgeCases) {
    {   // mark alone: crop to the bitmap's edge, all paper
        passes p = page(40, 20, {1, 3, 14, 16}, {});
        auto out = crop_from_passes(p.image, p.mark, 4);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->image.width, 9);
        EXPECT_EQ(out->image.height, 5);
        EXPECT_EQ(out->baseline_offset, 1);
        for (const auto& row : out->image.rows)
            for (uint8_t v : row)
                EXPECT_EQ(v, 255);
    }
    {   // white columns ahead of the mark change nothing
        passes a = page(40, 20, {1, 3, 14, 16}, {{8, 30, 3, 18}});
        passes b = page(46, 20, {7, 9, 14, 16}, {{14, 36, 3, 18}});
        auto oa = crop_from_passes(a.image, a.mark, 4);
        auto ob = crop_from_passes(b.image, b.mark, 4);
        ASSERT_TRUE(oa && ob);
        EXPECT_EQ(oa->image.rows, ob->image.rows);
        EXPECT_EQ(oa->baseline_offset, ob->baseline_offset);
    }
    {   // ink in the last column: crop_right = W + 3, paper beyond the edge
        passes p = page(20, 4, {0, 1, 0, 3}, {{4, 19, 0, 3}});
        auto out = crop_from_passes(p.image, p.mark, 4);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->image.width, 6);  // (23 - 2) / 4 rounded up
        EXPECT_EQ(out->image.rows[0][5], 255);
        EXPECT_EQ(out->image.rows[0][1], 0);
        EXPECT_EQ(out->image.rows[0][0], 255 * 8 / 16);  // columns 2-5: two white
    }
    {   // s = 1: the crop itself
        passes p{bitmap_from({"...#.", "....#", ".....", "....."}), bitmap_from({"#....", "#....", ".....", "....."})};
        auto out = crop_from_passes(p.image, p.mark, 1);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->image.rows, bitmap_from({"..#.", "...#", "....", "...."}).rows);
        EXPECT_EQ(out->baseline_offset, 4 - 0 - 2);
    }
    {   // 254 is ink; the mean row truncates (rows 2 and 3 give 2)
        passes p = page(6, 8, {0, 0, 3, 3}, {});
        p.mark.rows[2][0] = 254;
        auto out = crop_from_passes(p.image, p.mark, 1);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->baseline_offset, 8 - 2 - 2);
    }
}

// The formula's ink is never taken for the mark, wherever it lies.
TEST(CropFromPasses, FormulaInkInTheMarksColumns) {
    {   // ink in the mark's own columns (an accent over the dot, \llap{x})
        passes p = page(40, 20, {5, 7, 14, 16}, {{5, 7, 2, 6}, {10, 20, 3, 18}});
        auto out = crop_from_passes(p.image, p.mark, 4);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->baseline_offset, 1);  // the dot's mean row 15, as alone
        // The image starts a whole output pixel left of the dot's end (8),
        // at 4, so columns 5-7 of the formula are in it.
        EXPECT_EQ(out->crop_left, 4);
        EXPECT_EQ(out->image.width, 5);  // (24 - 4) / 4
        EXPECT_EQ(out->image.rows[1][0], 255 * 7 / 16);  // columns 4-7, rows 4-7: 9 of 16 inked
    }
    {   // a later line starting left of the dot (ink from column 1)
        passes p = page(40, 20, {9, 11, 6, 8}, {{14, 30, 2, 8}, {1, 20, 12, 18}});
        auto out = crop_from_passes(p.image, p.mark, 4);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->crop_left, 0);  // 12 - 4 * 3
        // Mean row 7 of 20: n = 20 - 7 - 8 = 5, which rounds up to 2.
        EXPECT_EQ(out->baseline_offset, 2);
        EXPECT_EQ(out->image.rows, reference_filter(p.image, 0, 34, 4, 9, 5).rows);
    }
    {   // the dot alone is a mark; no dot at all is none
        passes p = page(10, 10, {2, 3, 2, 3}, {});
        EXPECT_TRUE(crop_from_passes(p.image, p.mark, 4));
        grey_bitmap none = paper_with(10, 10, {});
        EXPECT_FALSE(crop_from_passes(p.image, none, 4));
        EXPECT_EQ(crop_from_passes(p.image, none, 4).error.message, "\nImage doesn't start with a dot\n");
    }
}

TEST(CropFromPasses, EdgesWithInk) {
    struct row {
        rect ink;
        bool left, bottom, top, right;
    };
    const row rows[] = {
        {{3, 5, 3, 5}, false, false, false, false},
        {{0, 2, 3, 5}, true, false, false, false},
        {{3, 5, 7, 7}, false, true, false, false},
        {{3, 5, 0, 1}, false, false, true, false},
        {{3, 9, 3, 5}, false, false, false, true},
        {{0, 9, 0, 7}, true, true, true, true},
    };
    for (const auto& r : rows) {
        const grey_bitmap image = paper_with(10, 8, {r.ink});
        const inked_edges e = edges_with_ink(image, paper_with(10, 8, {{4, 4, 4, 4}}));
        EXPECT_EQ(e.left, r.left);
        EXPECT_EQ(e.bottom, r.bottom);
        EXPECT_EQ(e.top, r.top);
        EXPECT_EQ(e.right, r.right);
    }
    // The mark counts too.
    EXPECT_TRUE(edges_with_ink(paper_with(10, 8, {}), paper_with(10, 8, {{0, 1, 4, 5}})).left);
}

// A page grown by 8 rows above and below (s = 4): the margins' rows stay only
// as far as ink reaches into them, by whole output pixels.
TEST(CropFromPasses, GrownPagesKeepOnlyTheRowsInkNeeds) {
    // The page proper is rows 8-27; the mark's mean row 23 (row 15 of it).
    passes p = page(40, 36, {1, 3, 22, 24}, {{8, 30, 6, 29}});
    auto out = crop_from_passes(p.image, p.mark, 4, 8, 8);
    ASSERT_TRUE(out);
    // Ink from row 6: one output row of the top margin stays (rows 4-7);
    // ink to row 29: one of the bottom margin (rows 28-31).
    EXPECT_EQ(out->crop_top, 4);
    EXPECT_EQ(out->image.height, 7);  // rows 4-31
    // As on the page proper (offset 1 for 20 rows), one output row lower.
    EXPECT_EQ(out->baseline_offset, 2);
    // Without ink in the margins they all go: the page proper's result.
    passes q = page(40, 36, {1, 3, 22, 24}, {{8, 30, 11, 26}});
    auto plain = crop_from_passes(q.image, q.mark, 4, 8, 8);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->crop_top, 8);
    EXPECT_EQ(plain->image.height, 5);
    EXPECT_EQ(plain->baseline_offset, 1);
}

TEST(CropFromPasses, BaselineOffsetRounding) {
    // n = H - mean - 2s with s = 4 and H = 100: n / 4 rounded towards zero,
    // then one more whenever it was not whole, as the offset always was.
    const std::pair<int, int> cases[] = {{12, 3}, {9, 3}, {0, 0}, {-3, 1}, {-4, -1}, {-5, 0}, {-7, 0}};
    for (auto [n, offset] : cases) {
        const int mean = 100 - 8 - n;
        passes p = page(10, 100, {0, 0, mean, mean}, {});
        auto out = crop_from_passes(p.image, p.mark, 4);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->baseline_offset, offset) << "n = " << n;
    }
}

TEST(CropFromPasses, SeventeenLevelsWithFactorFour) {
    // k white samples of 16 give floor(255 k / 16).
    for (int k = 0; k <= 16; ++k) {
        passes p = page(12, 4, {0, 0, 0, 0}, {{11, 11, 0, 0}});  // the crop starts at 1
        int placed = 16 - k;
        for (int i = 0; i < placed; ++i)
            p.image.rows[static_cast<std::size_t>(i / 4)][static_cast<std::size_t>(5 + i % 4)] = 0;
        auto out = crop_from_passes(p.image, p.mark, 4);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->image.rows[0][1], 255 * k / 16) << k;  // columns 5-8
    }
}

TEST(CropFromPasses, MatchesTheReferenceOnRandomBitmaps) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const int w = 4 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 30);
        const int s = 1 + static_cast<int>(rng() % 6);
        const int dot = static_cast<int>(rng() % static_cast<unsigned>(w - 2));
        passes p = page(w, h, {dot, dot + 1, 0, h - 1}, {});
        int first = w, last = -1;
        for (int y = 0; y < h; ++y)
            for (int x = dot + 2; x < w; ++x)
                if (rng() % 3 == 0) {
                    p.image.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
                        static_cast<uint8_t>(rng() % 255);
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
        auto out = crop_from_passes(p.image, p.mark, s);
        ASSERT_TRUE(out);
        const reference_crop expected = crop_by_reference(p.image, dot, last, s);
        ASSERT_EQ(out->crop_left, expected.crop_left);
        ASSERT_EQ(out->image.rows, expected.image.rows) << "trial " << trial;
    }
}

// A bitmap of ink (0) and paper (255) as a raw PBM file holds it, with
// the padding bits past each row's end set, which are no samples.
std::string packed_pbm(const grey_bitmap& b) {
    std::string bytes = "P4\n" + std::to_string(b.width) + " " + std::to_string(b.height) + "\n";
    for (const std::vector<uint8_t>& row : b.rows) {
        std::string packed(static_cast<std::size_t>((b.width + 7) / 8), '\0');
        for (int x = 0; x < b.width; ++x)
            if (row[static_cast<std::size_t>(x)] == 0)
                packed[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        if (b.width % 8)
            packed.back() |= static_cast<char>(0xFF >> (b.width % 8));
        bytes += packed;
    }
    return bytes;
}

TEST(PackedRows, InkOfARow) {
    // (width, inked samples, first, last); padding bits are set.
    struct row_case {
        int width;
        std::vector<int> ink;
        int first, last;
    };
    const std::vector<row_case> cases = {
        {70, {3, 66}, 3, 66},                   // across the word skips, both ways
        {70, {}, -1, -1},                       // paper: the padding's bits are no ink
        {70, {0, 69}, 0, 69},                   // the row's first and last samples
        {130, {64, 65, 70, 71, 72}, 64, 72},    // a word of paper before the ink
        {9, {8}, 8, 8},                         // the last, alone in its byte
        {5, {1, 2, 3}, 1, 3},
    };
    for (const row_case& c : cases) {
        grey_bitmap b = paper_with(c.width, 1, {});
        for (int x : c.ink)
            b.rows[0][static_cast<std::size_t>(x)] = 0;
        const std::string bytes = packed_pbm(b);
        const auto* bits = reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - (c.width + 7) / 8);
        const std::optional<packed_ink> found = ink_in_packed_row(bits, c.width);
        SCOPED_TRACE(c.width);
        ASSERT_EQ(found.has_value(), !c.ink.empty());
        if (found) {
            EXPECT_EQ(found->first, c.first);
            EXPECT_EQ(found->last, c.last);
            EXPECT_EQ(found->count, static_cast<int64_t>(c.ink.size()));
        }
    }
}

TEST(PackedRows, CropAndSummaryMatchTheReferenceOnRandomPages) {
    // A page read packed from a raw PBM file gives the crop and the ink
    // summary the reference gives its samples, wide rows and every
    // alignment of blocks to bytes included.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const int w = 4 + static_cast<int>(rng() % 200), h = 1 + static_cast<int>(rng() % 30);
        const int s = 1 + static_cast<int>(rng() % 8);
        const int dot = static_cast<int>(rng() % static_cast<unsigned>(w - 2));
        passes p = page(w, h, {dot, dot + 1, h / 2, h - 1}, {});
        int first = w, last = -1, top = h, bottom = -1;
        int64_t count = 0, row_sum = 0;
        const auto density = static_cast<unsigned>(2 + rng() % 20);
        for (int y = 0; y < h; ++y)
            for (int x = dot + 2; x < w; ++x)
                if (rng() % density == 0) {
                    p.image.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = 0;
                    first = std::min(first, x), last = std::max(last, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                    ++count, row_sum += y;
                }
        std::optional<row_source> image = raw_pbm_rows(packed_pbm(p.image), w, h);
        std::optional<row_source> mark = raw_pbm_rows(packed_pbm(p.mark), w, h);
        ASSERT_TRUE(image && mark && image->read_packed);
        std::optional<ink_summary> image_ink = summarize(*image), mark_ink = summarize(*mark);
        ASSERT_TRUE(image_ink && mark_ink);
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_EQ(image_ink->extent.has_value(), count > 0);
        if (count > 0) {
            EXPECT_EQ(image_ink->extent->left, first);
            EXPECT_EQ(image_ink->extent->right, last);
            EXPECT_EQ(image_ink->extent->top, top);
            EXPECT_EQ(image_ink->extent->bottom, bottom);
        }
        EXPECT_EQ(image_ink->count, count);
        EXPECT_EQ(image_ink->row_sum, row_sum);
        EXPECT_EQ(image_ink->edges.right, last == w - 1);
        auto out = crop_from_passes(*image, *image_ink, *mark_ink, s);
        ASSERT_TRUE(out);
        const reference_crop expected = crop_by_reference(p.image, dot, last, s);
        ASSERT_EQ(out->crop_left, expected.crop_left);
        ASSERT_EQ(out->image.rows, expected.image.rows);
    }
}

// Reads a PNG from memory; libpng must print nothing itself.
result<rendered_bitmap> read_bytes(const std::string& bytes, int64_t max_pixels = max_rendering_pixels) {
    std::string copy = bytes;
    std::FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    testing::internal::CaptureStderr();
    auto b = read_png_stream(f, max_pixels);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::fclose(f);
    return b;
}

TEST(ReadPng, GreyDepths) {
    struct row {
        int depth;
        std::vector<uint8_t> samples;
        std::vector<uint8_t> expected;
    };
    const row rows[] = {
        {1, {0, 255, 255, 0, 0, 255}, {0, 255, 255, 0, 0, 255}},
        {2, {0, 85, 170, 255, 0, 85}, {0, 85, 170, 255, 0, 85}},
        {4, {0, 17, 34, 255, 136, 238}, {0, 17, 34, 255, 136, 238}},
        {8, {0, 1, 37, 128, 254, 255}, {0, 1, 37, 128, 254, 255}},
        {16, {0, 1, 37, 128, 254, 255}, {0, 1, 37, 128, 254, 255}},  // high byte kept
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.depth);
        auto read = read_bytes(encode_test_png(3, 2, r.depth, PNG_COLOR_TYPE_GRAY, r.samples));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->warnings, "");
        const grey_bitmap* b = &read->bitmap;
        EXPECT_EQ(b->width, 3);
        EXPECT_EQ(b->height, 2);
        ASSERT_EQ(b->rows.size(), 2u);
        std::vector<uint8_t> flat;
        for (const auto& line : b->rows) {
            EXPECT_EQ(line.size(), 3u);
            flat.insert(flat.end(), line.begin(), line.end());
        }
        EXPECT_EQ(flat, r.expected);
    }
}

// One-bit rows are packed eight pixels a byte, the first in the high bit:
// a width that ends inside a byte, and one that fills whole bytes.
TEST(ReadPng, OneBitRowsAcrossBytes) {
    for (int width : {13, 16, 1}) {
        SCOPED_TRACE(width);
        const int height = 3;
        std::vector<uint8_t> samples;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                samples.push_back((x * 7 + y * 3) % 5 == 0 ? 0 : 255);
        auto read = read_bytes(encode_test_png(width, height, 1, PNG_COLOR_TYPE_GRAY, samples));
        ASSERT_TRUE(read) << read.error.message;
        ASSERT_EQ(read->bitmap.width, width);
        ASSERT_EQ(read->bitmap.height, height);
        std::vector<uint8_t> flat;
        for (const auto& line : read->bitmap.rows) {
            ASSERT_EQ(line.size(), static_cast<std::size_t>(width));
            flat.insert(flat.end(), line.begin(), line.end());
        }
        EXPECT_EQ(flat, samples);
    }
}

TEST(ReadPng, Rejections) {
    const std::vector<uint8_t> px = {0, 255, 0, 255};
    const std::string grey = encode_test_png(2, 2, 1, PNG_COLOR_TYPE_GRAY, px);
    struct row {
        const char* name;
        std::string bytes;
        const char* message;  // what the failure must say
    };
    const row rows[] = {
        {"palette", encode_test_png(2, 2, 1, PNG_COLOR_TYPE_PALETTE, px), "\nInput file is not grayscale.\n"},
        {"truecolour", encode_test_png(2, 2, 8, PNG_COLOR_TYPE_RGB, px), "\nInput file is not grayscale.\n"},
        {"grey alpha", encode_test_png(2, 2, 8, PNG_COLOR_TYPE_GRAY_ALPHA, px), "\nInput file is not grayscale.\n"},
        {"grey with tRNS", encode_test_png(2, 2, 1, PNG_COLOR_TYPE_GRAY, px, true), "transparency"},
        // libpng's own words, as its default handler would print them
        {"truncated", grey.substr(0, grey.size() - 20), "libpng error: "},
        {"empty", "", "libpng error: Read Error\n"},
        {"text", "not a png at all\n", "libpng error: Not a PNG file\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto b = read_bytes(r.bytes);
        ASSERT_FALSE(b);
        EXPECT_NE(b.error.message.find(r.message), std::string::npos) << b.error.message;
        EXPECT_EQ(b.error.message.back(), '\n');
    }
}

TEST(ReadPng, LimitIsCheckedBeforeAllocating) {
    const std::string big = encode_test_png(64, 64, 1, PNG_COLOR_TYPE_GRAY, std::vector<uint8_t>(64 * 64, 255));
    auto b = read_bytes(big, 64 * 63);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error.message, "\nInput file is too large: 64 x 64 pixels\n");
}

TEST(ReadPng, MissingFileSaysNothing) {
    auto b = read_rendered_png(AT_FDCWD, "/nonexistent/mathrast.ps.png");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error.message, "");
}

// Raw one-bit renderings: bits packed from the high bit, 1 for ink, rows
// padded to whole bytes (Ghostscript leaves the padding as it likes).
TEST(ReadRawPbm, PixelsAcrossBytes) {
    // 10 x 2: row 0 ink at 0, 7, 8; row 1 ink at 9; padding bits set on row 0.
    const std::string rows = std::string("\x81\xBF", 2) + std::string("\x00\x40", 2);
    const grey_bitmap expected = bitmap_from({"#......##.", ".........#"});
    for (const std::string& header :
         {std::string("P4\n10 2\n"), std::string("P4\n# Image generated by GPL Ghostscript\n10 2\n"),
          std::string("P4 10\t# a comment\n 2 ")}) {
        SCOPED_TRACE(header);
        std::optional<grey_bitmap> b = decode_raw_pbm(header + rows, 10, 2);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->width, 10);
        EXPECT_EQ(b->height, 2);
        EXPECT_EQ(b->rows, expected.rows);
    }
}

// Anything but the rendering asked for is no rendering: the page is in doubt.
TEST(ReadRawPbm, Rejections) {
    const std::string rows(4, '\0');
    const std::pair<const char*, std::string> cases[] = {
        {"another size", "P4\n9 2\n" + rows},
        {"another height", "P4\n10 1\n" + rows},
        {"a row short", "P4\n10 2\n" + rows.substr(1)},
        {"a byte over", "P4\n10 2\n" + rows + "x"},
        {"plain PBM", "P1\n10 2\n" + rows},
        {"no blank after the header", "P4\n10 2" + rows},
        {"sign", "P4\n+10 2\n" + rows},
        {"empty", ""},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(decode_raw_pbm(bytes, 10, 2)) << name;
}

// Pages one after another in one stream, as Ghostscript writes a document
// into one file: each comes out with its header, as a file of its own would
// hold it; a page of another size, or cut short, ends what can be read.
TEST(ReadRawPbm, PagesOneAfterAnother) {
    // 10 x 2: rows of two bytes; the first page's first pixel is ink.
    const std::string first = std::string("P4\n10 2\n") + '\x80' + std::string(3, '\0');
    const std::string second = std::string("P4 # a comment\n10\t2 ") + std::string(3, '\0') + '\x40';
    const auto pages_of = [](const std::string& bytes, int count, int32_t width = 10) {
        std::vector<std::string> out;
        file_ptr in(fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"));
        std::string rows;
        for (int k = 0; k < count; ++k)
            if (std::optional<std::string> page = next_raw_pbm_corner(in.get(), width, 2, width, 2, rows))
                out.push_back(*page);
        return out;
    };
    // Each page whole, under a header of its own.
    EXPECT_EQ(pages_of(first + second, 3),
              (std::vector<std::string>{first, "P4\n10 2\n" + second.substr(second.size() - 4)}));
    const std::optional<grey_bitmap> b = decode_raw_pbm(pages_of(first + second, 2).at(1), 10, 2);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rows[1][9], 0);  // 0x40 in the second byte of the second row
    EXPECT_EQ(b->rows[0][0], 255);
    EXPECT_EQ(pages_of(first + second.substr(0, second.size() - 1), 2), std::vector<std::string>{first})
        << "cut short";
    EXPECT_TRUE(pages_of(first, 1, 9).empty()) << "another size";
    EXPECT_TRUE(pages_of("P5\n10 2\n" + first.substr(8), 1).empty()) << "grey, not bits";
    EXPECT_TRUE(pages_of("", 1).empty());
    // Skipped as read: past both pages, or stopped at a header of another size.
    const std::string both = first + second;
    file_ptr in(fmemopen(const_cast<char*>(both.data()), both.size(), "rb"));
    EXPECT_TRUE(skip_raw_pbm_page(in.get(), 10, 2));
    EXPECT_TRUE(skip_raw_pbm_page(in.get(), 10, 2));
    EXPECT_EQ(std::ftell(in.get()), static_cast<long>(both.size()));
    std::rewind(in.get());
    EXPECT_FALSE(skip_raw_pbm_page(in.get(), 9, 2));
}

// A page drawn on a larger device, cut back to its own size: the corner's
// rows, the bits past its last pixel cleared, so that equal corners are
// equal bytes whatever lies beside them.
TEST(ReadRawPbm, TheCornerOfALargerPage) {
    // 12 x 3: row 0 ink at 0 and 11, row 1 at 8 and 9, row 2 everywhere.
    const std::string page = std::string("P4\n12 3\n") + std::string("\x80\x10\x00\xC0\xFF\xF0", 6);
    // The corner of one page of a stream, and of each page of a stream of several.
    const auto corners = [](std::string stream, int32_t w, int32_t h, std::vector<std::pair<int32_t, int32_t>> to) {
        std::vector<std::optional<std::string>> got;
        file_ptr in(fmemopen(stream.data(), stream.size(), "rb"));
        std::string rows;
        for (const auto& [to_w, to_h] : to)
            got.push_back(next_raw_pbm_corner(in.get(), w, h, to_w, to_h, rows));
        return got;
    };
    const std::optional<std::string> corner = corners(page, 12, 3, {{9, 2}})[0];
    ASSERT_TRUE(corner);
    EXPECT_EQ(*corner, std::string("P4\n9 2\n") + std::string("\x80\x00\x00\x80", 4));
    const std::optional<grey_bitmap> b = decode_raw_pbm(*corner, 9, 2);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rows, bitmap_from({"#........", "........#"}).rows);
    // The whole page: its own rows, the padding cleared.
    EXPECT_EQ(corners(page, 12, 3, {{12, 3}})[0], std::string("P4\n12 3\n") + std::string("\x80\x10\x00\xC0\xFF\xF0", 6));
    // Pages one after another, each cut to its own corner.
    EXPECT_EQ(corners(page + page + page, 12, 3, {{8, 1}, {12, 3}, {1, 3}}),
              (std::vector<std::optional<std::string>>{std::string("P4\n8 1\n\x80", 8),
                                                       std::string("P4\n12 3\n") + std::string("\x80\x10\x00\xC0\xFF\xF0", 6),
                                                       std::string("P4\n1 3\n\x80\x00\x80", 10)}));
    for (const auto& [w, h] : {std::pair{13, 3}, {12, 4}, {0, 1}, {1, 0}})
        EXPECT_FALSE(corners(page, 12, 3, {{w, h}})[0]) << w << " x " << h;
    EXPECT_FALSE(corners(page.substr(0, page.size() - 1), 12, 3, {{9, 2}})[0]) << "cut short";
    EXPECT_FALSE(corners(page, 11, 3, {{9, 2}})[0]) << "another size";
}

// Each pixel of `b` as an n x n block: the same page at n times the resolution.
grey_bitmap upscaled(const grey_bitmap& b, int n) {
    grey_bitmap out = paper_with(b.width * n, b.height * n, {});
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            out.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
                b.rows[static_cast<std::size_t>(y / n)][static_cast<std::size_t>(x / n)];
    return out;
}

TEST(HidpiImage, LiesOnTheOneTimesGrid) {
    // Mark on columns 1-3; formula ink on columns 8-30, rows 3-18.
    const passes p = page(40, 20, {1, 3, 14, 16}, {{8, 30, 3, 18}, {20, 22, 0, 1}});
    auto one_x = crop_from_passes(p.image, p.mark, 4);
    ASSERT_TRUE(one_x);
    for (int n : {2, 3, 4}) {
        SCOPED_TRACE(n);
        grey_bitmap twice = upscaled(p.image, n);
        grey_bitmap image = hidpi_downsample(twice, *one_x, n, 4);
        EXPECT_EQ(image.width, one_x->image.width * n);
        EXPECT_EQ(image.height, one_x->image.height * n);
        ASSERT_EQ(image.rows.size(), static_cast<std::size_t>(image.height));
        // n-times pixel (x, y) covers 1x pixel (x / n, y / n): ink and paper
        // land in the same 1x pixels, edges only round differently.
        EXPECT_LT(hidpi_difference(one_x->image, image, n), 2.0);
        // 1x block (r 1, c 1) is all ink, so are its n x n pixels.
        for (int y = n; y < 2 * n; ++y)
            for (int x = n; x < 2 * n; ++x)
                EXPECT_EQ(image.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], 0);
    }
}

// Whether `aligned` is the box filter's image of the rendering at one of the
// nine alignments (the filter sums blocks its own way, row by row).
bool one_of_the_box_filters_images(const grey_bitmap& rendered, const downsampled_image& one_x,
                                   const grey_bitmap& aligned, int32_t s = 4) {
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
            if (hidpi_downsample(rendered, one_x, 2, s, i, j).rows == aligned.rows)
                return true;
    return false;
}

TEST(HidpiImage, APageShortOfNTimesCountsAsPaperBeyondIt) {
    const passes p = page(20, 8, {0, 1, 5, 6}, {{4, 19, 0, 7}});
    auto one_x = crop_from_passes(p.image, p.mark, 4);
    ASSERT_TRUE(one_x);
    grey_bitmap twice = upscaled(p.image, 2);
    // Two columns and rows short of twice the page.
    twice.width -= 2;
    twice.rows.resize(static_cast<std::size_t>(twice.height - 2));
    twice.height -= 2;
    for (auto& row : twice.rows)
        row.resize(static_cast<std::size_t>(twice.width));
    grey_bitmap image = hidpi_downsample(twice, *one_x, 2, 4);
    EXPECT_EQ(image.width, one_x->image.width * 2);
    EXPECT_EQ(image.height, one_x->image.height * 2);
    // Block column 8 covers rendering columns 36-39, of which 38 and 39 are
    // gone; block row 3 covers rows 12-15, of which 14 and 15 are gone.
    EXPECT_EQ(image.rows[0][7], 0);
    EXPECT_EQ(image.rows[0][8], 255 * 8 / 16);
    EXPECT_EQ(image.rows[2][2], 0);
    EXPECT_EQ(image.rows[3][2], 255 * 8 / 16);
    EXPECT_TRUE(one_of_the_box_filters_images(twice, *one_x, aligned_hidpi_image(twice, *one_x, 2, 4)));
}

// Each alignment the n-times image may take is the box filter's image of the
// rendering moved by that much, however the blocks meet the rendering's
// edges: an ink pattern with no symmetry, cropped close to the page's edges.
TEST(HidpiImage, EveryAlignmentIsTheBoxFiltersImage) {
    const passes p = page(24, 10, {0, 1, 4, 5}, {{3, 23, 0, 9}});
    // Blocks of 4 x 4 (divided by shifting) and 3 x 3 (by dividing).
    for (const int32_t s : {4, 3}) {
        SCOPED_TRACE(s);
        auto one_x = crop_from_passes(p.image, p.mark, s);
        ASSERT_TRUE(one_x);
        grey_bitmap twice = upscaled(p.image, 2);
        for (int y = 0; y < twice.height; ++y)
            for (int x = 0; x < twice.width; ++x)
                if ((x * 7 + y * 3) % 5 == 0)
                    twice.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = 255;
        // Each shift, moved into the rendering itself: the aligned image is then
        // the straight one of the moved rendering, or better.
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
                grey_bitmap moved = paper_with(twice.width, twice.height, {});
                for (int y = 0; y < twice.height; ++y)
                    for (int x = 0; x < twice.width; ++x)
                        if (x - dx >= 0 && x - dx < twice.width && y - dy >= 0 && y - dy < twice.height)
                            moved.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
                                twice.rows[static_cast<std::size_t>(y - dy)][static_cast<std::size_t>(x - dx)];
                const grey_bitmap straight = hidpi_downsample(moved, *one_x, 2, s);
                const grey_bitmap aligned = aligned_hidpi_image(moved, *one_x, 2, s);
                EXPECT_LE(hidpi_difference(one_x->image, aligned, 2), hidpi_difference(one_x->image, straight, 2));
                EXPECT_TRUE(one_of_the_box_filters_images(moved, *one_x, aligned, s));
            }
    }
}

// The alignment chosen is the closest to the 1x image by hidpi_difference
// over the box filter's own images, the straight one first and another only
// when strictly closer: on renderings with random ink, ties included (an
// empty page ties everywhere), and with sparse ink, where most 1x pixels
// are paper and a stray sample at a block's edge must still count.
TEST(HidpiImage, TheClosestAlignmentWinsTheStraightOneOnTies) {
    const passes p = page(30, 14, {1, 3, 10, 12}, {{6, 26, 2, 12}});
    uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    // s = 17: block sums past 16 bits, made the filter's own way.
    for (const auto& [s, n] : {std::pair{4, 2}, {3, 2}, {16, 2}, {17, 2}, {2, 3}}) {
        auto one_x = crop_from_passes(p.image, p.mark, s);
        ASSERT_TRUE(one_x);
        for (int trial = 0; trial < 72; ++trial) {
            SCOPED_TRACE(std::to_string(s) + "/" + std::to_string(n) + "/" + std::to_string(trial));
            grey_bitmap twice = upscaled(p.image, n);
            const uint32_t one_in = trial < 12 ? 4 : trial < 42 ? 23 : 97;
            if (trial > 0)
                for (auto& row : twice.rows)
                    for (auto& v : row)
                        if ((next() >> 16) % one_in == 0)
                            v = static_cast<uint8_t>(255 - v);
            if (trial == 1)
                twice = paper_with(twice.width, twice.height, {});
            grey_bitmap expected = hidpi_downsample(twice, *one_x, n, s, 0, 0);
            double best = hidpi_difference(one_x->image, expected, n);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    grey_bitmap candidate = hidpi_downsample(twice, *one_x, n, s, dx, dy);
                    const double d = hidpi_difference(one_x->image, candidate, n);
                    if (d < best) {
                        best = d;
                        expected = std::move(candidate);
                    }
                }
            EXPECT_EQ(aligned_hidpi_image(twice, *one_x, n, s).rows, expected.rows);
        }
    }
}

// A stray sample just past the last 1x pixel's straight blocks, over paper
// in the 1x image, is seen by the alignments that reach it and must count
// for them. Here the 1x image is two paper pixels (n = 2, s = 2, the crop
// at (1, 1)); one ink column over the first pixel's straight blocks favours
// the alignments moved right, the column past the second pixel's penalises
// them by as much: every alignment ties, and the straight one is chosen.
TEST(HidpiImage, InkPastTheLastBlocksCounts) {
    downsampled_image one_x;
    one_x.image = paper_with(2, 1, {});
    one_x.crop_left = 1;
    one_x.crop_top = 1;
    // The candidates' region: rendering columns 1 to 10, rows 1 to 6.
    const grey_bitmap rendered = paper_with(12, 8, {{2, 2, 0, 7}, {10, 10, 0, 7}});
    const grey_bitmap straight = hidpi_downsample(rendered, one_x, 2, 2);
    EXPECT_EQ(straight.rows, std::vector<std::vector<uint8_t>>(2, std::vector<uint8_t>{127, 255, 255, 255}));
    EXPECT_EQ(aligned_hidpi_image(rendered, one_x, 2, 2).rows, straight.rows);
}

TEST(HidpiImage, AlignmentUndoesASubPixelShift) {
    const passes p = page(40, 20, {1, 3, 14, 16}, {{9, 13, 3, 18}, {18, 30, 8, 11}});
    auto one_x = crop_from_passes(p.image, p.mark, 4);
    ASSERT_TRUE(one_x);
    grey_bitmap twice = upscaled(p.image, 2);
    const grey_bitmap straight = hidpi_downsample(twice, *one_x, 2, 4);
    // The same page with everything one rendering pixel to the right and down.
    grey_bitmap moved = paper_with(twice.width, twice.height, {});
    for (int y = 1; y < twice.height; ++y)
        for (int x = 1; x < twice.width; ++x)
            moved.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
                twice.rows[static_cast<std::size_t>(y - 1)][static_cast<std::size_t>(x - 1)];
    EXPECT_GT(hidpi_difference(one_x->image, hidpi_downsample(moved, *one_x, 2, 4), 2),
              hidpi_difference(one_x->image, straight, 2));
    EXPECT_EQ(aligned_hidpi_image(moved, *one_x, 2, 4).rows, straight.rows);
}

}  // namespace
