#include "hidpi.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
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

// The part of the rendering that every candidate alignment's blocks lie in,
// one rendering pixel around the straight image's blocks: its pixel (0, 0)
// is the rendering's (left, top). Samples outside the rendering are paper,
// as the box filter counts them.
struct region {
    const grey_bitmap* rendered = nullptr;
    int64_t left = 0, top = 0;
    std::size_t width = 0;
};

// Of region row y's columns [from, end), those in the rendering, [a, b),
// and its samples from column a on; paper elsewhere.
struct row_part {
    std::size_t a = 0, b = 0;
    const uint8_t* samples = nullptr;
};

row_part part_of_row(const region& g, std::size_t y, std::size_t from, std::size_t end) {
    row_part p{end, end, nullptr};
    const int64_t ry = g.top + static_cast<int64_t>(y);
    if (ry < 0 || ry >= g.rendered->height || from >= end)
        return p;
    const int64_t first = std::clamp<int64_t>(-g.left, static_cast<int64_t>(from), static_cast<int64_t>(end));
    const int64_t last = std::clamp<int64_t>(g.rendered->width - g.left, first, static_cast<int64_t>(end));
    if (first == last)
        return p;
    p.a = static_cast<std::size_t>(first);
    p.b = static_cast<std::size_t>(last);
    p.samples = g.rendered->rows[static_cast<std::size_t>(ry)].data() + (g.left + first);
    return p;
}

// Adds region row y's samples in columns [from, end) to `into`'s.
void add_row(const region& g, std::size_t y, std::size_t from, std::size_t end, uint16_t* __restrict into) {
    const row_part p = part_of_row(g, y, from, end);
    for (std::size_t x = from; x < p.a; ++x)
        into[x] = static_cast<uint16_t>(into[x] + 255);
    const uint8_t* __restrict samples = p.samples;
    for (std::size_t x = p.a; x < p.b; ++x)
        into[x] = static_cast<uint16_t>(into[x] + samples[x - p.a]);
    for (std::size_t x = p.b; x < end; ++x)
        into[x] = static_cast<uint16_t>(into[x] + 255);
}

// The sums of the s x s blocks whose top row is region row `top`, for the
// blocks starting at columns [from, end): `blocks[x]` for the one starting
// at x (through `columns`, the sums of its s rows per column). Sums fit 16
// bits while s * s * 255 does.
void block_sums(const region& g, std::size_t top, std::size_t s, std::size_t from, std::size_t end,
                std::vector<uint16_t>& columns, std::vector<uint16_t>& blocks) {
    std::fill(columns.begin() + static_cast<std::ptrdiff_t>(from),
              columns.begin() + static_cast<std::ptrdiff_t>(end + s - 1), uint16_t{0});
    for (std::size_t r = 0; r < s; ++r)
        add_row(g, top + r, from, end + s - 1, columns.data());
    const uint16_t* __restrict c = columns.data();
    uint16_t* __restrict out = blocks.data();
    for (std::size_t x = from; x < end; ++x)
        out[x] = c[x];
    for (std::size_t k = 1; k < s; ++k)
        for (std::size_t x = from; x < end; ++x)
            out[x] = static_cast<uint16_t>(out[x] + c[x + k]);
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
    uint8_t operator()(uint32_t sum) const {
        return static_cast<uint8_t>(shift >= 0 ? sum >> shift : sum / area);
    }
};

// Runs of 1x columns, [first, end).
using spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Of each 1x row, the runs of columns where an alignment could differ from
// the 1x image: a paper pixel over a region that is paper for every
// alignment's blocks (its n x n blocks moved by up to one rendering pixel
// each way) adds nothing to any total, and most of a formula's image is
// such paper.
std::vector<spans> columns_that_count(const region& g, const grey_bitmap& one_x, int32_t n, int32_t s) {
    const auto side = static_cast<std::size_t>(n) * static_cast<std::size_t>(s);  // a 1x pixel's blocks
    std::vector<spans> rows(static_cast<std::size_t>(one_x.height));
    std::vector<uint8_t> darkest(g.width);
    for (std::size_t y = 0; y < rows.size(); ++y) {
        // The darkest sample of each column over the rows the pixel's blocks may take.
        std::fill(darkest.begin(), darkest.end(), uint8_t{255});
        for (std::size_t r = y * side; r < y * side + side + 2; ++r) {
            const row_part p = part_of_row(g, r, 0, g.width);
            uint8_t* __restrict l = darkest.data();
            const uint8_t* __restrict samples = p.samples;
            for (std::size_t x = p.a; x < p.b; ++x)
                l[x] = std::min(l[x], samples[x - p.a]);
        }
        const uint8_t* mine = one_x.rows[y].data();
        for (std::size_t x = 0; x < static_cast<std::size_t>(one_x.width); ++x) {
            const uint8_t* a = darkest.data() + x * side;
            if (mine[x] == 255 && std::all_of(a, a + side + 2, [](uint8_t v) { return v == 255; }))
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
grey_bitmap downsample_from(const region& g, std::size_t x0, std::size_t y0, int32_t s, int32_t width,
                            int32_t height) {
    const block_mean mean(s);
    const auto size = static_cast<std::size_t>(s), count = static_cast<std::size_t>(width);
    std::vector<uint16_t> columns(g.width + size);
    grey_bitmap out;
    out.width = width;
    out.height = height;
    out.rows.resize(static_cast<std::size_t>(height));
    const std::size_t end = x0 + count * size;
    for (std::size_t r = 0; r < out.rows.size(); ++r) {
        // Each block once: its columns' sums added up where it starts.
        std::fill(columns.begin() + static_cast<std::ptrdiff_t>(x0), columns.begin() + static_cast<std::ptrdiff_t>(end),
                  uint16_t{0});
        for (std::size_t k = 0; k < size; ++k)
            add_row(g, y0 + r * size + k, x0, end, columns.data());
        auto& row = out.rows[r];
        row.resize(count);
        const uint16_t* c = columns.data() + x0;
        for (std::size_t i = 0; i < count; ++i, c += size) {
            uint32_t sum = 0;
            for (std::size_t k = 0; k < size; ++k)
                sum += c[k];
            row[i] = mean(sum);
        }
    }
    return out;
}

// hidpi_difference's totals (before they are divided by the pixels) of the
// images of the alignments dx = -1, 0, 1 (those `wanted`) at one dy, from
// the region whose pixel (1, 1) is where the straight image's blocks start,
// each stopping once it reaches its bound (the rest cannot matter then);
// made together, since they share each row's block sums.
std::array<int64_t, 3> differences_at(const region& g, const std::vector<spans>& counting, int32_t dy,
                                      std::array<bool, 3> wanted, std::array<int64_t, 3> bound,
                                      const grey_bitmap& one_x, int32_t n, int32_t s) {
    const block_mean mean(s);
    const int64_t block = int64_t{n} * n;
    const auto width = static_cast<std::size_t>(one_x.width);
    const auto step = static_cast<std::size_t>(n), size = static_cast<std::size_t>(s);
    const std::size_t side = step * size;
    std::array<int64_t, 3> total{0, 0, 0};
    std::array<std::vector<int64_t>, 3> sums;
    for (auto& v : sums)
        v.resize(width);
    std::vector<uint16_t> columns(g.width + size), blocks(g.width + size);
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
            const auto top = static_cast<std::size_t>(1 + dy + (y * n + j) * s);
            // Alignment dx's blocks over 1x columns [first, end) start at
            // (dx + 1) + first * side, ..., (dx + 1) + end * side - s.
            for (const auto& [first, end] : runs)
                block_sums(g, top, size, first * side, end * side - size + 3, columns, blocks);
            for (std::size_t k = 0; k < 3; ++k) {
                if (!wanted[k])
                    continue;
                for (const auto& [first, end] : runs) {
                    const uint16_t* from = blocks.data() + k + first * side;
                    for (std::size_t x = first; x < end; ++x)
                        for (std::size_t i = 0; i < step; ++i, from += size)
                            sums[k][x] += mean(*from);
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
std::pair<int32_t, int32_t> closest_alignment(const region& g, const grey_bitmap& one_x, int32_t n,
                                              int32_t s) {
    constexpr int64_t none = std::numeric_limits<int64_t>::max();
    const std::vector<spans> counting = columns_that_count(g, one_x, n, s);
    int64_t best = differences_at(g, counting, 0, {false, true, false}, {none, none, none}, one_x, n, s)[1];
    std::pair<int32_t, int32_t> chosen{0, 0};
    for (int32_t dy = -1; dy <= 1; ++dy) {
        // Each is bounded by the best of those before it in reading order
        // (those of the same row by the best before the row: looser, still
        // exact where it matters).
        const std::array<int64_t, 3> d =
            differences_at(g, counting, dy, {true, dy != 0, true}, {best, best, best}, one_x, n, s);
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
    const int64_t width = int64_t{one_x.image.width} * n, height = int64_t{one_x.image.height} * n;
    // Every candidate's blocks lie within one rendering pixel of the
    // straight one's. Block sums are kept in 16 bits: past that (s > 16),
    // or with no image, the filter's own way, trying each image.
    if (s < 1 || s > 16 || width <= 0 || height <= 0) {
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
    region g;
    g.rendered = &rendered;
    g.left = int64_t{one_x.crop_left} * n - 1;
    g.top = int64_t{one_x.crop_top} * n - 1;
    g.width = static_cast<std::size_t>(width * s + 2);
    // Only the chosen alignment's image is made.
    const auto [dx, dy] = closest_alignment(g, one_x.image, n, s);
    return downsample_from(g, static_cast<std::size_t>(1 + dx), static_cast<std::size_t>(1 + dy), s,
                           static_cast<int32_t>(width), static_cast<int32_t>(height));
}
