#include "box_filter.h"

#include <algorithm>
#include <vector>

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

}  // namespace

grey_bitmap filter_blocks(const grey_bitmap& rendered, int32_t crop_left, int32_t bound,
                          int32_t s, int32_t width, int32_t height, int32_t top) {
    grey_bitmap out;
    out.width = width;
    out.height = height;
    // Summing a row of blocks at a time keeps it fast.
    const auto ow = static_cast<std::size_t>(out.width);
    const int64_t area = int64_t{s} * s;
    std::vector<int64_t> sums(ow);
    out.rows.resize(static_cast<std::size_t>(out.height));
    for (int32_t r = 0; r < out.height; ++r) {
        std::fill(sums.begin(), sums.end(), 0);
        for (int32_t dy = 0; dy < s; ++dy) {
            const int64_t y = int64_t{top} + int64_t{r} * s + dy;
            if (y >= 0 && y < rendered.height)
                add_row(rendered.rows[static_cast<std::size_t>(y)].data(), crop_left, bound, s,
                        sums);
            else
                for (auto& sum : sums)
                    sum += int64_t{255} * s;
        }
        auto& out_row = out.rows[static_cast<std::size_t>(r)];
        out_row.resize(ow);
        for (std::size_t c = 0; c < ow; ++c)
            out_row[c] = static_cast<uint8_t>(sums[c] / area);
    }
    return out;
}

int64_t ceil_div(int64_t a, int64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}
