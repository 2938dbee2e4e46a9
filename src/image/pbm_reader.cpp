#include "pbm_reader.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Skips blanks and "#" comments (to the line's end) from `at`.
void skip_blanks(const std::string& bytes, std::size_t& at) {
    while (at < bytes.size()) {
        const char c = bytes[at];
        if (c == '#') {
            while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r')
                ++at;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            ++at;
        } else {
            return;
        }
    }
}

// A header number: decimal digits only, at most nine of them.
std::optional<int32_t> number_at(const std::string& bytes, std::size_t& at) {
    skip_blanks(bytes, at);
    int32_t value = 0;
    std::size_t digits = 0;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && digits < 10) {
        value = value * 10 + (bytes[at++] - '0');
        ++digits;
    }
    if (digits == 0 || digits > 9)
        return std::nullopt;
    return value;
}

}  // namespace

namespace {

// The bytes of a width x height page's packed rows.
std::size_t rows_size(int32_t width, int32_t height) {
    return (static_cast<std::size_t>(width) + 7) / 8 * static_cast<std::size_t>(height);
}

// Where a raw PBM header for exactly width x height ends (after the one
// blank that ends it); none unless `bytes` starts with one.
std::optional<std::size_t> header_end(const std::string& bytes, int32_t width, int32_t height) {
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '4' || width <= 0 || height <= 0)
        return std::nullopt;
    std::size_t at = 2;
    std::optional<int32_t> w = number_at(bytes, at);
    std::optional<int32_t> h = w ? number_at(bytes, at) : std::nullopt;
    if (!h || *w != width || *h != height || at >= bytes.size() ||
        std::strchr(" \t\n\r\v\f", bytes[at]) == nullptr)
        return std::nullopt;
    return at + 1;
}

// Where the rows of a raw PBM file of exactly width x height start; none
// unless it is one, its rows filling the rest exactly.
std::optional<std::size_t> rows_start(const std::string& bytes, int32_t width, int32_t height) {
    const std::optional<std::size_t> start = header_end(bytes, width, height);
    if (!start || bytes.size() - *start != rows_size(width, height))
        return std::nullopt;
    return start;
}

// The next page's header from a stream of pages, as it comes: "P4", two
// numbers among blanks and comments, then one blank; never more than a
// page's header could take. None unless it is one for width x height.
std::optional<std::string> next_header(std::FILE* in, int32_t width, int32_t height) {
    std::string header;
    int numbers = 0;
    bool in_number = false, in_comment = false;
    while (header.size() < 4096) {
        const int c = std::getc(in);
        if (c == EOF)
            return std::nullopt;
        header.push_back(static_cast<char>(c));
        if (header.size() <= 2)
            continue;
        const bool blank = std::strchr(" \t\n\r\v\f", c) != nullptr && c != 0;
        if (in_comment) {
            in_comment = c != '\n' && c != '\r';
        } else if (c == '#' && !in_number) {
            in_comment = true;
        } else if (c >= '0' && c <= '9') {
            in_number = true;
        } else if (blank) {
            if (in_number && ++numbers == 2)
                break;
            in_number = false;
        } else {
            return std::nullopt;
        }
    }
    if (numbers != 2 || header_end(header, width, height) != header.size())
        return std::nullopt;
    return header;
}

// One row of packed bits as 8-bit grey, each byte's eight pixels looked up whole.
void unpack_row(const uint8_t* bits, int32_t width, uint8_t* row) {
    static const auto spread = [] {
        std::array<std::array<uint8_t, 8>, 256> table{};
        for (std::size_t byte = 0; byte < 256; ++byte)
            for (std::size_t bit = 0; bit < 8; ++bit)
                table[byte][bit] = (byte >> (7 - bit)) & 1 ? 0 : 255;
        return table;
    }();
    const std::size_t whole = static_cast<std::size_t>(width) / 8;
    const std::size_t rest = static_cast<std::size_t>(width) % 8;
    for (std::size_t i = 0; i < whole; ++i)
        std::memcpy(row + 8 * i, spread[bits[i]].data(), 8);
    if (rest)
        std::memcpy(row + 8 * whole, spread[bits[whole]].data(), rest);
}

}  // namespace

std::optional<grey_bitmap> decode_raw_pbm(const std::string& bytes, int32_t width,
                                          int32_t height) {
    const std::optional<std::size_t> start = rows_start(bytes, width, height);
    if (!start)
        return std::nullopt;
    const auto* bits = reinterpret_cast<const uint8_t*>(bytes.data()) + *start;
    const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
    grey_bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.rows.resize(static_cast<std::size_t>(height));
    for (auto& row : bitmap.rows) {
        row.resize(static_cast<std::size_t>(width));
        unpack_row(bits, width, row.data());
        bits += row_bytes;
    }
    return bitmap;
}

std::optional<row_source> raw_pbm_rows(std::string bytes, int32_t width, int32_t height) {
    const std::optional<std::size_t> start = rows_start(bytes, width, height);
    if (!start)
        return std::nullopt;
    // Kept packed, an eighth of the grey page, and unpacked a row at a time.
    auto packed = std::make_shared<const std::string>(std::move(bytes));
    const std::size_t first = *start;
    row_source rows;
    rows.width = width;
    rows.height = height;
    rows.read = [packed, first, width, height](const row_taker& take) {
        const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
        std::vector<uint8_t> row(static_cast<std::size_t>(width));
        const auto* bits = reinterpret_cast<const uint8_t*>(packed->data()) + first;
        for (int32_t y = 0; y < height; ++y, bits += row_bytes) {
            unpack_row(bits, width, row.data());
            take(y, row.data());
        }
        return true;
    };
    rows.read_packed = [packed, first, width, height](const packed_row_taker& take) {
        const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
        const auto* bits = reinterpret_cast<const uint8_t*>(packed->data()) + first;
        for (int32_t y = 0; y < height; ++y, bits += row_bytes)
            take(y, bits);
        return true;
    };
    return rows;
}

bool skip_raw_pbm_page(std::FILE* in, int32_t width, int32_t height) {
    return next_header(in, width, height) &&
           std::fseek(in, static_cast<long>(rows_size(width, height)), SEEK_CUR) == 0;
}

std::optional<std::string> next_raw_pbm_corner(std::FILE* in, int32_t width, int32_t height,
                                               int32_t to_width, int32_t to_height, std::string& rows) {
    if (to_width <= 0 || to_height <= 0 || to_width > width || to_height > height ||
        !next_header(in, width, height))
        return std::nullopt;
    const std::size_t size = rows_size(width, height);
    if (rows.size() < size)
        rows.resize(size);
    if (std::fread(rows.data(), 1, size, in) != size)
        return std::nullopt;
    const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
    const std::size_t to_row_bytes = (static_cast<std::size_t>(to_width) + 7) / 8;
    const auto last = static_cast<unsigned char>(0xff00u >> (to_width % 8 ? to_width % 8 : 8));
    std::string corner = "P4\n" + std::to_string(to_width) + " " + std::to_string(to_height) + "\n";
    corner.reserve(corner.size() + rows_size(to_width, to_height));
    for (std::size_t y = 0; y < static_cast<std::size_t>(to_height); ++y) {
        corner.append(rows, y * row_bytes, to_row_bytes);
        corner.back() = static_cast<char>(static_cast<unsigned char>(corner.back()) & last);
    }
    return corner;
}
