#include "hidpi.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "box_filter.h"

grey_bitmap hidpi_downsample(const grey_bitmap& rendered, const downsampled_image& one_x,
                             int32_t n, int32_t s, int32_t dx, int32_t dy) {
    return filter_blocks(rendered, one_x.crop_left * n + dx, rendered.width, s,
                         one_x.image.width * n, one_x.image.height * n, one_x.crop_top * n + dy);
}

namespace {

// The sum over the 1x image of |an n x n block of the n-times image, added
// up - the 1x pixel times n * n|, the n-times image read a row at a time
// (`row_at(r)`: its row r's first pixel); once the total reaches `enough`
// the rest cannot matter, and it stops there.
template <typename RowAt>
int64_t blocks_against(const grey_bitmap& one_x, int32_t n, RowAt row_at, int64_t enough) {
    const int64_t block = int64_t{n} * n;
    const auto width = static_cast<std::size_t>(one_x.width);
    const auto step = static_cast<std::size_t>(n);
    std::vector<int64_t> sums(width);
    int64_t total = 0;
    for (int32_t y = 0; y < one_x.height && total < enough; ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        // The n rows over this 1x row, added up block by block.
        for (int32_t j = 0; j < n; ++j) {
            const uint8_t* row = row_at(y * n + j);
            for (std::size_t x = 0; x < width; ++x)
                for (std::size_t i = 0; i < step; ++i)
                    sums[x] += row[x * step + i];
        }
        const uint8_t* mine = one_x.rows[static_cast<std::size_t>(y)].data();
        for (std::size_t x = 0; x < width; ++x)
            total += std::abs(sums[x] - int64_t{mine[x]} * block);
    }
    return total;
}

}  // namespace

double hidpi_difference(const grey_bitmap& one_x, const grey_bitmap& n_times, int32_t n) {
    const int64_t total = blocks_against(
        one_x, n, [&](int32_t r) { return n_times.rows[static_cast<std::size_t>(r)].data(); },
        std::numeric_limits<int64_t>::max());
    const int64_t pixels = int64_t{one_x.width} * one_x.height;
    const int64_t block = int64_t{n} * n;
    return pixels > 0 ? static_cast<double>(total) / static_cast<double>(pixels * block) : 0.0;
}

namespace {

// The sums of the rendering's samples over every rectangle of one region
// from its top left corner: one pass over the region, then any block's sum
// in four reads, so that trying several alignments costs little more than
// one. Samples outside the rendering count as paper, as in the box filter.
struct region_sums {
    int32_t left = 0, top = 0, width = 0, height = 0;  // the region, in rendering pixels
    std::vector<uint32_t> at;                          // (width + 1) x (height + 1), row by row
};

// Sums over the part of `region` (left, top, width, height) that lies in the
// rendering; none when they could overflow.
std::optional<region_sums> sums_over(const grey_bitmap& rendered, int64_t left, int64_t top,
                                     int64_t width, int64_t height) {
    region_sums t;
    const auto within = [](int64_t v, int32_t limit) {
        return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, 0), limit));
    };
    t.left = within(left, rendered.width);
    t.top = within(top, rendered.height);
    t.width = within(left + width, rendered.width) - t.left;
    t.height = within(top + height, rendered.height) - t.top;
    if (int64_t{t.width} * t.height > int64_t{UINT32_MAX} / 255)
        return std::nullopt;
    const std::size_t stride = static_cast<std::size_t>(t.width) + 1;
    t.at.assign(stride * (static_cast<std::size_t>(t.height) + 1), 0);
    for (int32_t y = 0; y < t.height; ++y) {
        const uint8_t* row = rendered.rows[static_cast<std::size_t>(t.top + y)].data() + t.left;
        uint32_t across = 0;
        uint32_t* above = &t.at[static_cast<std::size_t>(y) * stride];
        uint32_t* here = above + stride;
        for (int32_t x = 0; x < t.width; ++x) {
            across += row[x];
            here[x + 1] = above[x + 1] + across;
        }
    }
    return t;
}

// The rows of the n-times image as hidpi_downsample makes them, read from
// the region's sums: the block's sum in four reads, paper for what lies
// outside the rendering.
struct block_rows {
    const region_sums& t;
    int32_t top = 0, s = 0;
    uint32_t area = 0;
    int shift = -1;  // the usual blocks (s a power of two) divide by shifting: the same quotient, far sooner
    std::vector<std::size_t> xa, xb;  // column bounds as offsets into a row of sums, the same for every row

    static int32_t clamp(int64_t v, int32_t lo, int32_t hi) {
        return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, lo), hi));
    }

    block_rows(const region_sums& sums, int32_t left, int32_t top_row, int32_t s_, int32_t width)
        : t(sums), top(top_row), s(s_), area(static_cast<uint32_t>(s_ * s_)) {
        // Block sums stay below 2^32: a block holds s * s samples of at most 255.
        if ((area & (area - 1)) == 0)
            for (shift = 0; (1u << shift) < area; ++shift) {
            }
        xa.resize(static_cast<std::size_t>(width));
        xb.resize(static_cast<std::size_t>(width));
        for (int32_t c = 0; c < width; ++c) {
            const int64_t x0 = int64_t{left} + int64_t{c} * s;
            xa[static_cast<std::size_t>(c)] = static_cast<std::size_t>(clamp(x0, t.left, t.left + t.width) - t.left);
            xb[static_cast<std::size_t>(c)] =
                static_cast<std::size_t>(clamp(x0 + s, t.left, t.left + t.width) - t.left);
        }
    }

    void row(int32_t r, uint8_t* out) const {
        const std::size_t stride = static_cast<std::size_t>(t.width) + 1;
        const int64_t y0 = int64_t{top} + int64_t{r} * s;
        const int32_t ya = clamp(y0, t.top, t.top + t.height), yb = clamp(y0 + s, t.top, t.top + t.height);
        const uint32_t* above = t.at.data() + static_cast<std::size_t>(ya - t.top) * stride;
        const uint32_t* below = t.at.data() + static_cast<std::size_t>(yb - t.top) * stride;
        const auto rows_in = static_cast<uint32_t>(yb - ya);
        for (std::size_t c = 0; c < xa.size(); ++c) {
            const uint32_t inside = static_cast<uint32_t>(xb[c] - xa[c]) * rows_in;
            const uint32_t sum = below[xb[c]] - below[xa[c]] - above[xb[c]] + above[xa[c]];
            const uint32_t total = sum + (area - inside) * 255;
            out[c] = static_cast<uint8_t>(shift >= 0 ? total >> shift : total / area);
        }
    }
};

// The n-times image as hidpi_downsample makes it, from the region's sums.
grey_bitmap downsample_from(const region_sums& t, int32_t left, int32_t top, int32_t s,
                            int32_t width, int32_t height) {
    const block_rows blocks(t, left, top, s, width);
    grey_bitmap out;
    out.width = width;
    out.height = height;
    out.rows.resize(static_cast<std::size_t>(height));
    for (int32_t r = 0; r < height; ++r) {
        out.rows[static_cast<std::size_t>(r)].resize(static_cast<std::size_t>(width));
        blocks.row(r, out.rows[static_cast<std::size_t>(r)].data());
    }
    return out;
}

// hidpi_difference's total (before it is divided by the pixels) of the image
// downsample_from would make, without making it; once the total reaches
// `enough` the rest cannot matter, and it stops there.
int64_t difference_from(const region_sums& t, int32_t left, int32_t top, int32_t s, const grey_bitmap& one_x,
                        int32_t n, int64_t enough) {
    const block_rows blocks(t, left, top, s, one_x.width * n);
    std::vector<uint8_t> row(static_cast<std::size_t>(one_x.width) * static_cast<std::size_t>(n));
    return blocks_against(
        one_x, n,
        [&](int32_t r) {
            blocks.row(r, row.data());
            return row.data();
        },
        enough);
}

// The alignment within one rendering pixel whose image is closest to the
// 1x image: the straight one unless another is strictly closer, tried in
// reading order. `difference(dx, dy, enough)` may stop counting at `enough`.
template <typename Difference>
std::pair<int32_t, int32_t> closest_alignment(Difference difference) {
    auto best = difference(0, 0, std::numeric_limits<decltype(difference(0, 0, 0))>::max());
    std::pair<int32_t, int32_t> chosen{0, 0};
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0)
                continue;
            const auto d = difference(dx, dy, best);
            if (d < best) {
                best = d;
                chosen = {dx, dy};
            }
        }
    return chosen;
}

}  // namespace

grey_bitmap aligned_hidpi_image(const grey_bitmap& rendered, const downsampled_image& one_x,
                                int32_t n, int32_t s) {
    const int32_t left = one_x.crop_left * n, top = one_x.crop_top * n;
    const int32_t width = one_x.image.width * n, height = one_x.image.height * n;
    // Every candidate's blocks lie within one rendering pixel of the straight one's.
    // (sums in 32 bits: the filter's own way for blocks too large for them)
    const std::optional<region_sums> sums =
        int64_t{s} * s <= int64_t{UINT32_MAX} / 255
            ? sums_over(rendered, int64_t{left} - 1, int64_t{top} - 1, int64_t{width} * s + 2,
                        int64_t{height} * s + 2)
            : std::nullopt;
    if (!sums) {
        const auto [dx, dy] = closest_alignment([&](int32_t x, int32_t y, double) {
            return hidpi_difference(one_x.image, hidpi_downsample(rendered, one_x, n, s, x, y), n);
        });
        return hidpi_downsample(rendered, one_x, n, s, dx, dy);
    }
    // Only the chosen alignment's image is made.
    const auto [dx, dy] = closest_alignment([&](int32_t x, int32_t y, int64_t enough) {
        return difference_from(*sums, left + x, top + y, s, one_x.image, n, enough);
    });
    return downsample_from(*sums, left + dx, top + dy, s, width, height);
}
