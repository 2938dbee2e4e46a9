// The box filter: s x s blocks of the rendering averaged into one output
// pixel, which is what antialiases the image.
#pragma once

#include <cstdint>

#include <optional>

#include "records.h"
#include "row_source.h"

// Averages s x s blocks into an image of the given size, starting at column
// crop_left and row top; columns from `bound` on count as paper, and so do
// rows and columns outside the rendering.
grey_bitmap filter_blocks(const grey_bitmap& rendered, int32_t crop_left, int32_t bound,
                          int32_t s, int32_t width, int32_t height, int32_t top = 0);

// The same from rows as they stream past, never holding the rendering;
// none when its rows could not be read.
std::optional<grey_bitmap> filter_rows(const row_source& rendered, int32_t crop_left, int32_t bound,
                                       int32_t s, int32_t width, int32_t height, int32_t top);

// a / b rounded up, for b > 0 and a >= 0 (rounded towards zero otherwise).
int64_t ceil_div(int64_t a, int64_t b);
