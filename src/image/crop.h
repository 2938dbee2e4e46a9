// The baseline mark, the crop and the downsample: the output image from the
// two renderings of a page.
#pragma once

#include <cstdint>
#include <optional>

#include "records.h"
#include "row_source.h"

// Which sides of a page have ink (of either rendering) in their outermost
// row or column: there the page may have cut it off.
struct inked_edges {
    bool left = false, bottom = false, top = false, right = false;
    bool any() const { return left || bottom || top || right; }
};

// First and last inked rows and columns, inclusive.
struct ink_extent {
    int32_t left, top, right, bottom;
};

// What the crop needs of a rendering, found in one pass over its rows: its
// size, where its ink lies (none when it is paper), the sum of the rows of
// its inked samples and their number, and the edges its ink touches.
struct ink_summary {
    int32_t width = 0, height = 0;
    std::optional<ink_extent> extent;
    int64_t row_sum = 0, count = 0;
    inked_edges edges;
};

// None when the rows could not be read.
std::optional<ink_summary> summarize(const row_source& rows);

inked_edges edges_with_ink(const ink_summary& image, const ink_summary& mark);
inked_edges edges_with_ink(const grey_bitmap& image, const grey_bitmap& mark);

// The output image from the two renderings of one page: `image` without the
// baseline mark, `mark` with the mark alone (here only its summary). The
// offset comes from the mean row of the mark's pixels; the image starts right
// of the mark, or further left, by whole output pixels, where the formula's
// ink lies left of it, and ends at the last ink plus s. Rows added above and
// below the page (top_margin, bottom_margin render rows, multiples of s) are
// kept only as far as they hold ink, by whole output pixels. Fails when the
// mark has no ink, and (kind unexplained, without text) when the image's rows
// cannot be read again.
result<downsampled_image> crop_from_passes(const row_source& image, const ink_summary& image_ink,
                                           const ink_summary& mark, int32_t s,
                                           int32_t top_margin = 0, int32_t bottom_margin = 0);
result<downsampled_image> crop_from_passes(const grey_bitmap& image, const grey_bitmap& mark,
                                           int32_t s, int32_t top_margin = 0,
                                           int32_t bottom_margin = 0);
