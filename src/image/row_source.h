// A rendering's rows, top row first, as 8-bit grey (0 ink, 255 paper), given
// one at a time as often as they are wanted: from a bitmap in memory, or read
// again from its file, so that a large page is never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "records.h"

// Takes row y (width bytes), in order of y.
using row_taker = std::function<void(int32_t y, const uint8_t* row)>;

// Takes row y packed, a bit a sample (packed_rows.h).
using packed_row_taker = std::function<void(int32_t y, const uint8_t* bits)>;

struct row_source {
    int32_t width = 0, height = 0;
    // Gives every row to `take`; false when they could not all be read.
    std::function<bool(const row_taker& take)> read;
    // Where the rows are held a bit a sample (every sample ink or paper):
    // gives them so, the same rows as `read`; empty otherwise.
    std::function<bool(const packed_row_taker& take)> read_packed;
};

// The rows of a bitmap, which the source keeps.
row_source rows_of(grey_bitmap bitmap);
