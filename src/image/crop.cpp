/*
 * Measures the ink in two renderings of one size, the formula and a mark pass whose ink is the
 * dot, then crops and box-filters the formula into the output image with its baseline offset. Each
 * pass is read once into an ink_summary: extent, inked-sample count, sum of inked rows and the
 * borders ink touches. crop_from_passes places the crop grid against the dot, keeps margin rows
 * only as far as ink reaches, and streams the formula again through filter_rows.
 */
#include "crop.h"

#include <algorithm>
#include <iterator>

#include "box_filter.h"
#include "packed_rows.h"

namespace {

// n = input rows between the mark's mean row and the bottom, less 2s,
// divided by s and rounded as the offset has always been rounded.
int32_t baseline_offset_for(int32_t height, int32_t mark_mean_row, int32_t s) {
    // Height 100, mean row 61, s 4: n = 31, q = 7, remainder 3, so 8. A negative n with a
    // remainder is raised by one past its truncated quotient: n = -5, s = 4 gives 0.
    const int64_t n = int64_t{height} - mark_mean_row - 2 * int64_t{s};
    const int64_t q = n / s;
    return static_cast<int32_t>(n - q * s != 0 ? q + 1 : q);
}

// Adds one row to the summary.
// Row y's inked samples, from `left` to `right`, `samples` of them.
void note_row(ink_summary& ink, int32_t y, int32_t left, int32_t right, int64_t samples) {
    // The first inked row opens the extent; bottom is simply the latest inked row, so rows must
    // arrive top first.
    if (!ink.extent)
        ink.extent = ink_extent{left, y, right, y};
    ink.extent->left = std::min(ink.extent->left, left);
    ink.extent->right = std::max(ink.extent->right, right);
    ink.extent->bottom = y;
    ink.row_sum += int64_t{y} * samples;
    ink.count += samples;
    ink.edges.left = ink.edges.left || left == 0;
    ink.edges.right = ink.edges.right || right == ink.width - 1;
    ink.edges.top = ink.edges.top || y == 0;
    ink.edges.bottom = ink.edges.bottom || y == ink.height - 1;
}

void take_row(ink_summary& ink, int32_t y, const uint8_t* row) {
    // Anything short of full paper counts as ink: the row 255, 0, 128, 255 gives left 1, right 2
    // and 2 samples.
    const auto is_ink = [](uint8_t v) { return v != 255; };
    const uint8_t* end = row + ink.width;
    const uint8_t* first = std::find_if(row, end, is_ink);
    if (first == end)
        return;
    const uint8_t* last = std::find_if(std::make_reverse_iterator(end),
                                       std::make_reverse_iterator(first), is_ink).base() - 1;
    note_row(ink, y, static_cast<int32_t>(first - row), static_cast<int32_t>(last - row),
             std::count_if(first, last + 1, is_ink));
}

void take_packed_row(ink_summary& ink, int32_t y, const uint8_t* bits) {
    if (const std::optional<packed_ink> found = ink_in_packed_row(bits, ink.width))
        note_row(ink, y, found->first, found->last, found->count);
}

ink_summary summary_of(const grey_bitmap& b) {
    ink_summary ink;
    ink.width = b.width;
    ink.height = b.height;
    for (int32_t y = 0; y < b.height; ++y)
        take_row(ink, y, b.rows[static_cast<std::size_t>(y)].data());
    return ink;
}

// The rows kept: from first_row to end_row (render rows), and the output
// rows kept below the page proper.
struct kept_rows {
    int32_t first_row, end_row;
};

kept_rows rows_kept(const ink_summary& image, const ink_extent& dot, int32_t s, int32_t top_margin,
                    int32_t bottom_margin) {
    const int32_t h = image.height;
    if (top_margin <= 0 && bottom_margin <= 0)
        return {0, h};
    // Rows of the margins, kept by whole output pixels as far as ink needs.
    const std::optional<ink_extent>& ink = image.extent;
    const int32_t top = ink ? std::min(ink->top, dot.top) : dot.top;
    const int32_t bottom = ink ? std::max(ink->bottom, dot.bottom) : dot.bottom;
    // The top margin is kept in whole blocks up to the highest ink or dot: margin 40, top 33, s 4
    // gives two blocks and first row 32; ink no higher than the margin keeps none of it.
    const int32_t first_row =
        top_margin - s * static_cast<int32_t>(ceil_div(std::max(0, top_margin - top), s));
    const int32_t below = std::max(0, bottom - (h - 1 - bottom_margin));
    // Likewise below: h 200, bottom margin 40 and lowest ink 165, six rows past row 159, keep two
    // blocks of 4, so rows end at 168.
    return {first_row, h - bottom_margin + s * static_cast<int32_t>(ceil_div(below, s))};
}

}  // namespace

std::optional<ink_summary> summarize(const row_source& rows) {
    ink_summary ink;
    ink.width = rows.width;
    ink.height = rows.height;
    const bool read = rows.read_packed
                          ? rows.read_packed([&](int32_t y, const uint8_t* bits) { take_packed_row(ink, y, bits); })
                          : rows.read([&](int32_t y, const uint8_t* row) { take_row(ink, y, row); });
    if (!read)
        return std::nullopt;
    return ink;
}

inked_edges edges_with_ink(const ink_summary& image, const ink_summary& mark) {
    inked_edges edges = image.edges;
    edges.left = edges.left || mark.edges.left;
    edges.right = edges.right || mark.edges.right;
    edges.top = edges.top || mark.edges.top;
    edges.bottom = edges.bottom || mark.edges.bottom;
    return edges;
}

inked_edges edges_with_ink(const grey_bitmap& image, const grey_bitmap& mark) {
    return edges_with_ink(summary_of(image), summary_of(mark));
}

result<downsampled_image> crop_from_passes(const row_source& image, const ink_summary& image_ink,
                                           const ink_summary& mark, int32_t s, int32_t top_margin,
                                           int32_t bottom_margin) {
    // Both passes must match in size, since their columns and rows are compared directly.
    if (!mark.extent || s < 1 || mark.width != image_ink.width || mark.height != image_ink.height)
        return failure{"\nImage doesn't start with a dot\n"};
    const ink_extent& dot = *mark.extent;
    const std::optional<ink_extent>& ink = image_ink.extent;
    const int32_t h = image_ink.height;
    const kept_rows kept = rows_kept(image_ink, dot, s, top_margin, bottom_margin);
    // The offset of the page proper, lowered by the output rows kept below it.
    const auto mean_row = static_cast<int32_t>(mark.row_sum / mark.count) - top_margin;
    const int32_t proper_height = h - top_margin - bottom_margin;
    const int32_t rows_below = (kept.end_row - (h - bottom_margin)) / s;
    const int32_t dot_end = dot.right + 1;
    int32_t crop_left = dot_end;
    // Ink left of the dot's end moves the crop left in whole blocks, keeping the grid aligned to
    // the column after the dot: dot end 20, ink left 13, s 4 gives 12.
    if (ink && ink->left < dot_end)
        crop_left = dot_end - s * static_cast<int32_t>(ceil_div(dot_end - ink->left, s));
    // One block past the rightmost ink, saturated; from crop_left 12, ink right 50 gives 54 and an
    // output width of 11.
    const int32_t crop_right =
        ink ? static_cast<int32_t>(std::min<int64_t>(int64_t{ink->right} + s, INT32_MAX))
            : image_ink.width;
    std::optional<grey_bitmap> filtered = filter_rows(
        image, crop_left, std::min(crop_right, image_ink.width), s,
        static_cast<int32_t>(ceil_div(int64_t{crop_right} - crop_left, s)),
        static_cast<int32_t>(ceil_div(kept.end_row - kept.first_row, s)), kept.first_row);
    if (!filtered)
        return failure{{}, failure_kind::unexplained};
    downsampled_image out;
    out.image = std::move(*filtered);
    out.baseline_offset = baseline_offset_for(proper_height, mean_row, s) + rows_below;
    out.crop_left = crop_left;
    out.crop_top = kept.first_row;
    return out;
}

result<downsampled_image> crop_from_passes(const grey_bitmap& image, const grey_bitmap& mark,
                                           int32_t s, int32_t top_margin, int32_t bottom_margin) {
    // Both bitmaps are summarized in memory, then the image is read again as a row source.
    const ink_summary image_ink = summary_of(image), mark_ink = summary_of(mark);
    return crop_from_passes(rows_of(image), image_ink, mark_ink, s, top_margin, bottom_margin);
}
