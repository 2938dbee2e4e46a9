#include "hidpi.h"

#include <algorithm>
#include <array>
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
// from its top left corner, samples outside the rendering counted as paper
// (as the box filter counts them): one pass over the region, then any
// block's sum in four reads, so that trying several alignments costs little
// more than one.
struct region_sums {
    int32_t width = 0;             // the region's, in rendering pixels
    const uint32_t* at = nullptr;  // (width + 1) x (its height + 1), row by row
};

// Sums over `region` (left, top, width, height), kept in `store`; none when
// they could overflow.
std::optional<region_sums> sums_over(const grey_bitmap& rendered, int64_t left, int64_t top,
                                     int64_t width, int64_t height, std::vector<uint32_t>& store) {
    if (width <= 0 || height <= 0 || width * height > int64_t{UINT32_MAX} / 255)
        return std::nullopt;
    region_sums t;
    t.width = static_cast<int32_t>(width);
    const std::size_t stride = static_cast<std::size_t>(width) + 1;
    // Every entry is written below but the first row and column's, zeros:
    // the store only grows (a vector zeroes what it grows by).
    store.resize(std::max(store.size(), stride * (static_cast<std::size_t>(height) + 1)));
    std::fill(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(stride), 0);
    t.at = store.data();
    std::vector<uint8_t> samples(static_cast<std::size_t>(width));
    for (int64_t y = 0; y < height; ++y) {
        // The row's samples, paper where it lies outside the rendering.
        std::fill(samples.begin(), samples.end(), uint8_t{255});
        const int64_t ry = top + y;
        if (ry >= 0 && ry < rendered.height) {
            const int64_t from = std::max<int64_t>(left, 0), to = std::min<int64_t>(left + width, rendered.width);
            if (from < to)
                std::copy(rendered.rows[static_cast<std::size_t>(ry)].begin() + from,
                          rendered.rows[static_cast<std::size_t>(ry)].begin() + to,
                          samples.begin() + (from - left));
        }
        uint32_t across = 0;
        const uint32_t* above = &store[static_cast<std::size_t>(y) * stride];
        uint32_t* here = &store[static_cast<std::size_t>(y + 1) * stride];
        here[0] = 0;
        for (std::size_t x = 0; x < samples.size(); ++x) {
            across += samples[x];
            here[x + 1] = above[x + 1] + across;
        }
    }
    return t;
}

// A block sum (at most s * s * 255) as the box filter turns it into a pixel:
// divided by the block's area, by shifting where that is a power of two (the
// same quotient, far sooner).
struct block_mean {
    uint32_t area;
    int shift = -1;
    explicit block_mean(int32_t s) : area(static_cast<uint32_t>(s * s)) {
        if ((area & (area - 1)) == 0)
            for (shift = 0; (1u << shift) < area; ++shift) {
            }
    }
};

// Calls `each(pixel)` for the pixels of one row of an n-times image from
// `strip` (the sums over the block's rows of every column before x, for
// every x), the first block starting at column `first`.
template <typename Each>
void strip_pixels(const uint32_t* strip, std::size_t first, std::size_t s, std::size_t count,
                  const block_mean& mean, Each each) {
    if (mean.shift >= 0)
        for (std::size_t c = 0, x = first; c < count; ++c, x += s)
            each(static_cast<uint8_t>((strip[x + s] - strip[x]) >> mean.shift));
    else
        for (std::size_t c = 0, x = first; c < count; ++c, x += s)
            each(static_cast<uint8_t>((strip[x + s] - strip[x]) / mean.area));
}

// The strip of the blocks whose top row is region row `y`, at columns
// from to end: the table's row y + s less its row y.
void strip_at(const region_sums& t, int32_t y, int32_t s, std::vector<uint32_t>& strip, std::size_t from = 0,
              std::size_t end = SIZE_MAX) {
    const std::size_t stride = static_cast<std::size_t>(t.width) + 1;
    const uint32_t* above = t.at + static_cast<std::size_t>(y) * stride;
    const uint32_t* below = above + static_cast<std::size_t>(s) * stride;
    for (std::size_t x = from; x < std::min(end, stride); ++x)
        strip[x] = below[x] - above[x];
}

// Runs of 1x columns, [first, end).
using spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Of each 1x row, the runs of columns where an alignment could differ from
// the 1x image: a paper pixel over a region that is paper for every
// alignment's blocks adds nothing to any total, and most of a formula's
// image is such paper.
std::vector<spans> columns_that_count(const region_sums& t, const grey_bitmap& one_x, int32_t n, int32_t s) {
    const std::size_t stride = static_cast<std::size_t>(t.width) + 1;
    const auto side = static_cast<std::size_t>(n) * static_cast<std::size_t>(s);  // a 1x pixel's blocks
    const auto paper = static_cast<uint32_t>((side + 2) * (side + 2) * 255);
    std::vector<spans> rows(static_cast<std::size_t>(one_x.height));
    for (std::size_t y = 0; y < rows.size(); ++y) {
        const uint32_t* above = t.at + y * side * stride;
        const uint32_t* below = above + (side + 2) * stride;
        const uint8_t* mine = one_x.rows[y].data();
        for (std::size_t x = 0; x < static_cast<std::size_t>(one_x.width); ++x) {
            const std::size_t a = x * side, b = a + side + 2;
            const bool quiet = mine[x] == 255 && below[b] - below[a] - above[b] + above[a] == paper;
            if (quiet)
                continue;
            if (!rows[y].empty() && rows[y].back().second == x)
                rows[y].back().second = x + 1;
            else
                rows[y].push_back({x, x + 1});
        }
    }
    return rows;
}

// The n-times image whose blocks start at region pixel (x0, y0).
grey_bitmap downsample_from(const region_sums& t, int32_t x0, int32_t y0, int32_t s, int32_t width,
                            int32_t height) {
    const block_mean mean(s);
    std::vector<uint32_t> strip(static_cast<std::size_t>(t.width) + 1);
    grey_bitmap out;
    out.width = width;
    out.height = height;
    out.rows.resize(static_cast<std::size_t>(height));
    for (int32_t r = 0; r < height; ++r) {
        strip_at(t, y0 + r * s, s, strip);
        auto& row = out.rows[static_cast<std::size_t>(r)];
        row.reserve(static_cast<std::size_t>(width));
        strip_pixels(strip.data(), static_cast<std::size_t>(x0), static_cast<std::size_t>(s),
                     static_cast<std::size_t>(width), mean, [&](uint8_t v) { row.push_back(v); });
    }
    return out;
}

// hidpi_difference's totals (before they are divided by the pixels) of the
// images of the alignments dx = -1, 0, 1 (those `wanted`) at one dy, from
// the region whose pixel (1, 1) is where the straight image's blocks start,
// each stopping once it reaches its bound (the rest cannot matter then);
// made together, since they share each row's strip.
std::array<int64_t, 3> differences_at(const region_sums& t, const std::vector<spans>& counting, int32_t dy,
                                      std::array<bool, 3> wanted, std::array<int64_t, 3> bound,
                                      const grey_bitmap& one_x, int32_t n, int32_t s) {
    const block_mean mean(s);
    const int64_t block = int64_t{n} * n;
    const auto width = static_cast<std::size_t>(one_x.width);
    const auto step = static_cast<std::size_t>(n), size = static_cast<std::size_t>(s);
    std::array<int64_t, 3> total{0, 0, 0};
    std::array<std::vector<int64_t>, 3> sums;
    for (auto& v : sums)
        v.resize(width);
    std::vector<uint32_t> strip(static_cast<std::size_t>(t.width) + 1);
    for (int32_t y = 0; y < one_x.height; ++y) {
        bool any = false;
        for (std::size_t k = 0; k < 3; ++k) {
            wanted[k] = wanted[k] && total[k] < bound[k];
            any = any || wanted[k];
            std::fill(sums[k].begin(), sums[k].end(), 0);
        }
        if (!any)
            break;
        const spans& runs = counting[static_cast<std::size_t>(y)];
        // The n rows over this 1x row, added up block by block.
        for (int32_t j = 0; j < n; ++j) {
            const int32_t top_row = 1 + dy + (y * n + j) * s;
            // Alignment dx reads columns from (dx + 1) + first * n * s to
            // (dx + 1) + end * n * s.
            for (const auto& [first, end] : runs)
                strip_at(t, top_row, s, strip, first * step * size, end * step * size + 3);
            for (std::size_t k = 0; k < 3; ++k) {
                if (!wanted[k])
                    continue;
                for (const auto& [first, end] : runs) {
                    int64_t* into = sums[k].data() + first;
                    std::size_t i = 0;
                    strip_pixels(strip.data(), k + first * step * size, size, (end - first) * step, mean,
                                 [&](uint8_t v) {
                                     *into += v;
                                     if (++i == step) {
                                         i = 0;
                                         ++into;
                                     }
                                 });
                }
            }
        }
        const uint8_t* mine = one_x.rows[static_cast<std::size_t>(y)].data();
        for (std::size_t k = 0; k < 3; ++k)
            if (wanted[k])
                for (const auto& [first, end] : runs)
                    for (std::size_t x = first; x < end; ++x)
                        total[k] += std::abs(sums[k][x] - int64_t{mine[x]} * block);
    }
    return total;
}

// The alignment within one rendering pixel whose image is closest to the
// 1x image: the straight one unless another is strictly closer, tried in
// reading order.
std::pair<int32_t, int32_t> closest_alignment(const region_sums& t, const grey_bitmap& one_x, int32_t n,
                                              int32_t s) {
    constexpr int64_t none = std::numeric_limits<int64_t>::max();
    const std::vector<spans> counting = columns_that_count(t, one_x, n, s);
    int64_t best = differences_at(t, counting, 0, {false, true, false}, {none, none, none}, one_x, n, s)[1];
    std::pair<int32_t, int32_t> chosen{0, 0};
    for (int32_t dy = -1; dy <= 1; ++dy) {
        // Each is bounded by the best of those before it in reading order
        // (those of the same row by the best before the row: looser, still
        // exact where it matters).
        const std::array<int64_t, 3> d =
            differences_at(t, counting, dy, {true, dy != 0, true}, {best, best, best}, one_x, n, s);
        for (int32_t dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0)
                continue;
            if (d[static_cast<std::size_t>(dx + 1)] < best) {
                best = d[static_cast<std::size_t>(dx + 1)];
                chosen = {dx, dy};
            }
        }
    }
    return chosen;
}

}  // namespace

grey_bitmap aligned_hidpi_image(const grey_bitmap& rendered, const downsampled_image& one_x,
                                int32_t n, int32_t s) {
    const int32_t left = one_x.crop_left * n, top = one_x.crop_top * n;
    const int32_t width = one_x.image.width * n, height = one_x.image.height * n;
    // Every candidate's blocks lie within one rendering pixel of the
    // straight one's. (Sums in 32 bits: the filter's own way, trying each
    // image, where the region is too large for them.) The table's memory is
    // kept from one image to the next, its pages not asked of the system
    // and zeroed again every time; a large one is given back.
    thread_local std::vector<uint32_t> store;
    const std::optional<region_sums> sums = sums_over(rendered, int64_t{left} - 1, int64_t{top} - 1,
                                                      int64_t{width} * s + 2, int64_t{height} * s + 2, store);
    struct give_back_large {
        std::vector<uint32_t>& v;
        ~give_back_large() {
            if (v.capacity() > (std::size_t{1} << 22))
                std::vector<uint32_t>().swap(v);
        }
    } large{store};
    if (!sums) {
        std::pair<int32_t, int32_t> chosen{0, 0};
        double best = hidpi_difference(one_x.image, hidpi_downsample(rendered, one_x, n, s), n);
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const double d = dx == 0 && dy == 0
                                     ? best
                                     : hidpi_difference(one_x.image, hidpi_downsample(rendered, one_x, n, s, dx, dy), n);
                if (d < best) {
                    best = d;
                    chosen = {dx, dy};
                }
            }
        return hidpi_downsample(rendered, one_x, n, s, chosen.first, chosen.second);
    }
    // Only the chosen alignment's image is made.
    const auto [dx, dy] = closest_alignment(*sums, one_x.image, n, s);
    return downsample_from(*sums, 1 + dx, 1 + dy, s, width, height);
}
