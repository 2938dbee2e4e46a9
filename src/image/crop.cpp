#include "crop.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "box_filter.h"

namespace {

// n = input rows between the mark's mean row and the bottom, less 2s,
// divided by s and rounded as the offset has always been rounded.
int32_t baseline_offset_for(int32_t height, int32_t mark_mean_row, int32_t s) {
    const int64_t n = int64_t{height} - mark_mean_row - 2 * int64_t{s};
    const int64_t q = n / s;
    return static_cast<int32_t>(n - q * s != 0 ? q + 1 : q);
}

bool column_has_ink(const grey_bitmap& b, int32_t x) {
    for (const auto& row : b.rows)
        if (row[static_cast<std::size_t>(x)] != 255)
            return true;
    return false;
}

bool row_has_ink(const grey_bitmap& b, int32_t y) {
    const auto& row = b.rows[static_cast<std::size_t>(y)];
    return std::any_of(row.begin(), row.end(), [](uint8_t v) { return v != 255; });
}

// First and last inked rows and columns; none when the bitmap is paper.
struct ink_extent {
    int32_t left, top, right, bottom;  // inclusive
};

std::optional<ink_extent> extent_of(const grey_bitmap& b) {
    std::optional<ink_extent> e;
    const auto ink = [](uint8_t v) { return v != 255; };
    for (int32_t y = 0; y < b.height; ++y) {
        const auto begin = b.rows[static_cast<std::size_t>(y)].begin();
        const auto end = begin + b.width;
        const auto first = std::find_if(begin, end, ink);
        if (first == end)
            continue;
        const auto last = std::find_if(std::make_reverse_iterator(end),
                                       std::make_reverse_iterator(first), ink);
        const auto left = static_cast<int32_t>(first - begin);
        const auto right = static_cast<int32_t>(last.base() - begin) - 1;
        if (!e)
            e = ink_extent{left, y, right, y};
        e->left = std::min(e->left, left);
        e->right = std::max(e->right, right);
        e->bottom = y;
    }
    return e;
}

// The mean row of the ink inside `box`, rounded down.
int32_t mean_ink_row(const grey_bitmap& b, const ink_extent& box) {
    int64_t row_sum = 0, count = 0;
    for (int32_t y = box.top; y <= box.bottom; ++y) {
        const auto& row = b.rows[static_cast<std::size_t>(y)];
        for (int32_t x = box.left; x <= box.right; ++x) {
            if (row[static_cast<std::size_t>(x)] != 255) {
                row_sum += y;
                ++count;
            }
        }
    }
    return static_cast<int32_t>(row_sum / count);
}

}  // namespace

inked_edges edges_with_ink(const grey_bitmap& image, const grey_bitmap& mark) {
    inked_edges edges;
    for (const grey_bitmap* b : {&image, &mark}) {
        if (b->width <= 0 || b->height <= 0)
            continue;
        edges.left = edges.left || column_has_ink(*b, 0);
        edges.right = edges.right || column_has_ink(*b, b->width - 1);
        edges.top = edges.top || row_has_ink(*b, 0);
        edges.bottom = edges.bottom || row_has_ink(*b, b->height - 1);
    }
    return edges;
}

result<downsampled_image> crop_from_passes(const grey_bitmap& image, const grey_bitmap& mark,
                                           int32_t s, int32_t top_margin, int32_t bottom_margin) {
    const failure no_mark{"\nImage doesn't start with a dot\n"};
    std::optional<ink_extent> dot = extent_of(mark);
    if (!dot || s < 1 || mark.width != image.width || mark.height != image.height)
        return no_mark;
    const std::optional<ink_extent> ink = extent_of(image);
    const int32_t h = image.height;

    // Rows of the margins, kept by whole output pixels as far as ink needs.
    int32_t first_row = 0, end_row = h;
    if (top_margin > 0 || bottom_margin > 0) {
        const int32_t top = ink ? std::min(ink->top, dot->top) : dot->top;
        const int32_t bottom = ink ? std::max(ink->bottom, dot->bottom) : dot->bottom;
        first_row = top_margin - s * static_cast<int32_t>(ceil_div(std::max(0, top_margin - top), s));
        const int32_t below = std::max(0, bottom - (h - 1 - bottom_margin));
        end_row = h - bottom_margin + s * static_cast<int32_t>(ceil_div(below, s));
    }

    // The offset of the page proper, lowered by the output rows kept below it.
    const int32_t mean_row = mean_ink_row(mark, *dot) - top_margin;
    const int32_t proper_height = h - top_margin - bottom_margin;
    const int32_t rows_below = (end_row - (h - bottom_margin)) / s;
    const int32_t dot_end = dot->right + 1;
    int32_t crop_left = dot_end;
    if (ink && ink->left < dot_end)
        crop_left = dot_end - s * static_cast<int32_t>(ceil_div(dot_end - ink->left, s));
    const int32_t crop_right =
        ink ? static_cast<int32_t>(std::min<int64_t>(int64_t{ink->right} + s, INT32_MAX))
            : image.width;

    downsampled_image out;
    const int32_t height = end_row - first_row;
    out.image = filter_blocks(image, crop_left, std::min(crop_right, image.width), s,
                              static_cast<int32_t>(ceil_div(int64_t{crop_right} - crop_left, s)),
                              static_cast<int32_t>(ceil_div(height, s)), first_row);
    out.baseline_offset =
        baseline_offset_for(proper_height, mean_row, s) + rows_below;
    out.crop_left = crop_left;
    out.crop_top = first_row;
    return out;
}
