#include "box_filter.h"

#include <algorithm>
#include <vector>

#include "packed_rows.h"

namespace {

// Adds one input row's samples to the block sums of an output row; columns
// left of the rendering or from `bound` on count as paper.
void add_row(const uint8_t* row, int32_t crop_left, int32_t bound, int32_t s,
             std::vector<int64_t>& sums) {
    for (std::size_t c = 0; c < sums.size(); ++c) {
        const int64_t x0 = crop_left + static_cast<int64_t>(c) * s;
        const int64_t from = std::max<int64_t>(x0, 0);
        const int64_t to = std::min<int64_t>(x0 + s, bound);
        const int64_t inside = std::max<int64_t>(to - from, 0);
        int64_t sum = (s - inside) * 255;
        for (int64_t x = from; x < from + inside; ++x)
            sum += row[x];
        sums[c] += sum;
    }
}

// The output rows as the input rows stream past: one row of block sums at a
// time, input rows outside the rendering counted as paper.
struct block_rows {
    grey_bitmap out;
    int32_t s;
    int64_t area;
    std::vector<int64_t> sums;
    int32_t current = 0;     // the output row being summed
    int32_t rows_added = 0;  // input rows added to it

    void finish_through(int32_t last) {
        for (; current <= last && current < out.height; ++current) {
            auto& row = out.rows[static_cast<std::size_t>(current)];
            row.resize(sums.size());
            for (std::size_t c = 0; c < sums.size(); ++c)
                row[c] = static_cast<uint8_t>((sums[c] + int64_t{s - rows_added} * 255 * s) / area);
            std::fill(sums.begin(), sums.end(), 0);
            rows_added = 0;
        }
    }
};

// The same for rows held a bit a sample, whose samples are ink (0) or
// paper (255): a block of `inked` inked samples averages
// 255 (s² - inked) / s², so only the inked samples are counted.
std::optional<grey_bitmap> filter_packed_rows(const row_source& rendered, int32_t crop_left, int32_t bound,
                                              int32_t s, int32_t width, int32_t height, int32_t top) {
    grey_bitmap out;
    out.width = width;
    out.height = height;
    out.rows.resize(static_cast<std::size_t>(height));
    const int64_t area = int64_t{s} * s;
    std::vector<int64_t> inked(static_cast<std::size_t>(width), 0);
    // The grey of each count a block may hold, looked up rather than
    // divided for every output pixel (where the blocks are not huge).
    std::vector<uint8_t> grey;
    if (area <= 65536)
        for (int64_t k = 0; k <= area; ++k)
            grey.push_back(static_cast<uint8_t>(255 * (area - k) / area));
    int32_t current = 0;  // the output row being counted
    const auto finish_through = [&](int32_t last) {
        for (; current <= last && current < height; ++current) {
            auto& row = out.rows[static_cast<std::size_t>(current)];
            row.resize(inked.size());
            if (!grey.empty())
                for (std::size_t c = 0; c < inked.size(); ++c)
                    row[c] = grey[static_cast<std::size_t>(inked[c])];
            else
                for (std::size_t c = 0; c < inked.size(); ++c)
                    row[c] = static_cast<uint8_t>(255 * (area - inked[c]) / area);
            std::fill(inked.begin(), inked.end(), 0);
        }
    };
    const int64_t end = int64_t{top} + int64_t{height} * s;
    // Samples from `bound` on, or right of the last block, are not the image's.
    const auto right = static_cast<int32_t>(std::min<int64_t>(bound, int64_t{crop_left} + int64_t{width} * s));
    // The output column of each sample the blocks hold, looked up rather
    // than divided for every inked sample.
    const int32_t left = std::max(crop_left, 0);
    std::vector<int32_t> column(static_cast<std::size_t>(std::max(right - left, 0)));
    for (std::size_t i = 0; i < column.size(); ++i)
        column[i] = static_cast<int32_t>((int64_t{left} + static_cast<int64_t>(i) - crop_left) / s);
    const bool read = rendered.read_packed([&](int32_t y, const uint8_t* bits) {
        if (y < top || y >= end)
            return;
        finish_through(static_cast<int32_t>((int64_t{y} - top) / s) - 1);
        for_each_inked_sample(bits, left, right, [&](int32_t x) {
            ++inked[static_cast<std::size_t>(column[static_cast<std::size_t>(x - left)])];
        });
    });
    if (!read)
        return std::nullopt;
    finish_through(height - 1);
    return out;
}

}  // namespace

std::optional<grey_bitmap> filter_rows(const row_source& rendered, int32_t crop_left, int32_t bound,
                                       int32_t s, int32_t width, int32_t height, int32_t top) {
    if (rendered.read_packed)
        return filter_packed_rows(rendered, crop_left, bound, s, width, height, top);
    block_rows blocks;
    blocks.out.width = width;
    blocks.out.height = height;
    blocks.out.rows.resize(static_cast<std::size_t>(height));
    blocks.s = s;
    blocks.area = int64_t{s} * s;
    blocks.sums.assign(static_cast<std::size_t>(width), 0);
    const int64_t end = int64_t{top} + int64_t{height} * s;
    const bool read = rendered.read([&](int32_t y, const uint8_t* row) {
        if (y < top || y >= end)
            return;
        const auto r = static_cast<int32_t>((int64_t{y} - top) / s);
        blocks.finish_through(r - 1);
        add_row(row, crop_left, bound, s, blocks.sums);
        ++blocks.rows_added;
    });
    if (!read)
        return std::nullopt;
    blocks.finish_through(height - 1);
    return std::move(blocks.out);
}

grey_bitmap filter_blocks(const grey_bitmap& rendered, int32_t crop_left, int32_t bound,
                          int32_t s, int32_t width, int32_t height, int32_t top) {
    row_source rows;
    rows.width = rendered.width;
    rows.height = rendered.height;
    rows.read = [&rendered](const row_taker& take) {
        for (int32_t y = 0; y < rendered.height; ++y)
            take(y, rendered.rows[static_cast<std::size_t>(y)].data());
        return true;
    };
    return *filter_rows(rows, crop_left, bound, s, width, height, top);
}

int64_t ceil_div(int64_t a, int64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}
