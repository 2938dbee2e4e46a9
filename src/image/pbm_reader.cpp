#include "pbm_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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

std::optional<grey_bitmap> decode_raw_pbm(const std::string& bytes, int32_t width,
                                          int32_t height) {
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '4' || width <= 0 || height <= 0)
        return std::nullopt;
    std::size_t at = 2;
    std::optional<int32_t> w = number_at(bytes, at);
    std::optional<int32_t> h = w ? number_at(bytes, at) : std::nullopt;
    // Exactly one blank ends the header; the rows fill the rest exactly.
    const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
    if (!h || *w != width || *h != height || at >= bytes.size() ||
        std::strchr(" \t\n\r\v\f", bytes[at]) == nullptr ||
        bytes.size() - at - 1 != row_bytes * static_cast<std::size_t>(height))
        return std::nullopt;
    const auto* bits = reinterpret_cast<const uint8_t*>(bytes.data()) + at + 1;
    // Each byte's eight pixels, looked up whole.
    static const auto spread = [] {
        std::array<std::array<uint8_t, 8>, 256> table{};
        for (std::size_t byte = 0; byte < 256; ++byte)
            for (std::size_t bit = 0; bit < 8; ++bit)
                table[byte][bit] = (byte >> (7 - bit)) & 1 ? 0 : 255;
        return table;
    }();
    grey_bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.rows.resize(static_cast<std::size_t>(height));
    const std::size_t whole = static_cast<std::size_t>(width) / 8;
    const std::size_t rest = static_cast<std::size_t>(width) % 8;
    for (auto& row : bitmap.rows) {
        row.resize(static_cast<std::size_t>(width));
        for (std::size_t i = 0; i < whole; ++i)
            std::memcpy(row.data() + 8 * i, spread[bits[i]].data(), 8);
        if (rest)
            std::memcpy(row.data() + 8 * whole, spread[bits[whole]].data(), rest);
        bits += row_bytes;
    }
    return bitmap;
}

std::optional<grey_bitmap> read_raw_pbm(int dir_fd, const std::string& name, int32_t width,
                                        int32_t height) {
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    std::string bytes;
    // No more than the header and rows of the rendering asked for.
    const int64_t most = 4096 + (int64_t{width} + 7) / 8 * height;
    bool read_all = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= most;
    if (read_all) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = read(fd, &bytes[done], bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        read_all = done == bytes.size();
    }
    close(fd);
    if (!read_all)
        return std::nullopt;
    return decode_raw_pbm(bytes, width, height);
}
