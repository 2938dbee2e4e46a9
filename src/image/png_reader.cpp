#include "png_reader.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <csetjmp>
#include <string>
#include <memory>
#include <vector>

#include "file_ptr.h"
#include "png_messages.h"

namespace {

// Owns libpng's read structures.
struct png_read_guard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_read_guard() = default;
    png_read_guard(const png_read_guard&) = delete;
    png_read_guard& operator=(const png_read_guard&) = delete;
    ~png_read_guard() {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

enum class header_status { ok, failed, not_grey };

struct png_layout {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    png_size_t row_bytes = 0;
    bool one_bit = false;  // rows as packed bits, 1 for paper, first pixel high
};

// libpng's error recovery lives in this function and read_pixels alone; no
// local here has a destructor, so the longjmp skips nothing that needs one.
header_status read_header(png_structp png, png_infop info, std::FILE* stream,
                          png_layout* layout) {
    std::jmp_buf* jump = png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf));
    if (!jump || setjmp(*jump))
        return header_status::failed;
    png_init_io(png, stream);
    png_read_info(png, info);
    const int colour_type = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    // Ghostscript's one-bit pages are unpacked here, much faster than by
    // libpng's general expansion; the values are the same (0 and 255).
    layout->one_bit = depth == 1 && colour_type == PNG_COLOR_TYPE_GRAY &&
                      !png_get_valid(png, info, PNG_INFO_tRNS);
    if (depth < 8 && !layout->one_bit)
        png_set_packing(png);
    else if (depth == 16)
        png_set_strip_16(png);
    if (colour_type != PNG_COLOR_TYPE_GRAY)
        return header_status::not_grey;
    if (depth < 8 && !layout->one_bit)
        png_set_expand(png);
    png_read_update_info(png, info);
    layout->width = png_get_image_width(png, info);
    layout->height = png_get_image_height(png, info);
    layout->row_bytes = png_get_rowbytes(png, info);
    return header_status::ok;
}

bool read_pixels(png_structp png, png_bytepp rows) {
    std::jmp_buf* jump = png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf));
    if (!jump || setjmp(*jump))
        return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

bool read_one_row(png_structp png, png_bytep row) {
    std::jmp_buf* jump = png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf));
    if (!jump || setjmp(*jump))
        return false;
    png_read_row(png, row, nullptr);
    return true;
}

bool read_end(png_structp png) {
    std::jmp_buf* jump = png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf));
    if (!jump || setjmp(*jump))
        return false;
    png_read_end(png, nullptr);
    return true;
}

// Spreads packed one-bit pixels over bytes: 255 for a set bit (paper), 0
// for a clear one (ink); each byte's eight pixels looked up whole.
void spread_bits(const uint8_t* bits, std::size_t width, uint8_t* row) {
    static const auto spread = [] {
        std::array<std::array<uint8_t, 8>, 256> table{};
        for (std::size_t byte = 0; byte < 256; ++byte)
            for (std::size_t bit = 0; bit < 8; ++bit)
                table[byte][bit] = (byte >> (7 - bit)) & 1 ? 255 : 0;
        return table;
    }();
    const std::size_t whole = width / 8, rest = width % 8;
    for (std::size_t i = 0; i < whole; ++i)
        std::memcpy(row + 8 * i, spread[bits[i]].data(), 8);
    if (rest)
        std::memcpy(row + 8 * whole, spread[bits[whole]].data(), rest);
}

// What of the header's layout we cannot read; none when it fits.
std::optional<std::string> layout_problem(const png_layout& layout, int64_t max_pixels) {
    // A grey image with a transparency chunk would expand to two bytes a
    // pixel; rows hold exactly one.
    const png_size_t row_bytes = layout.one_bit ? (png_size_t{layout.width} + 7) / 8 : layout.width;
    if (layout.row_bytes != row_bytes)
        return std::string("\nInput file is not plain grayscale (it has transparency).\n");
    if (int64_t{layout.width} * layout.height > max_pixels || layout.width > INT32_MAX ||
        layout.height > INT32_MAX)
        return "\nInput file is too large: " + std::to_string(layout.width) + " x " +
               std::to_string(layout.height) + " pixels\n";
    return std::nullopt;
}

// An interlaced image (never Ghostscript's) is read whole, then given row
// by row.
bool give_interlaced_rows(png_structp png, const png_layout& layout, const row_taker& take) {
    std::vector<uint8_t> pixels(layout.row_bytes * layout.height);
    std::vector<png_bytep> pointers;
    for (std::size_t y = 0; y < layout.height; ++y)
        pointers.push_back(pixels.data() + y * layout.row_bytes);
    if (!read_pixels(png, pointers.data()))
        return false;
    std::vector<uint8_t> row(layout.width);
    for (std::size_t y = 0; y < layout.height; ++y) {
        if (layout.one_bit)
            spread_bits(pointers[y], layout.width, row.data());
        take(static_cast<int32_t>(y), layout.one_bit ? row.data() : pointers[y]);
    }
    return true;
}

// Gives the rows of a checked layout one at a time, never holding them all.
bool give_rows(png_structp png, png_infop info, const png_layout& layout, const row_taker& take) {
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
        return give_interlaced_rows(png, layout, take);
    std::vector<uint8_t> raw(layout.row_bytes), row(layout.width);
    for (std::size_t y = 0; y < layout.height; ++y) {
        if (!read_one_row(png, raw.data()))
            return false;
        if (layout.one_bit)
            spread_bits(raw.data(), layout.width, row.data());
        take(static_cast<int32_t>(y), layout.one_bit ? row.data() : raw.data());
    }
    return read_end(png);
}

// The read itself: the size, then (unless `take` is none) every row to
// `take`; its failures leave their text in `messages`.
bool stream_png(std::FILE* stream, int64_t max_pixels, png_messages& messages,
                int32_t& width, int32_t& height, const row_taker* take) {
    png_read_guard guard;
    guard.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &messages, on_png_error, on_png_warning);
    if (!guard.png)
        return false;
    guard.info = png_create_info_struct(guard.png);
    if (!guard.info)
        return false;
    png_layout layout;
    switch (read_header(guard.png, guard.info, stream, &layout)) {
    case header_status::failed:
        return false;
    case header_status::not_grey:
        messages.errors += "\nInput file is not grayscale.\n";
        return false;
    case header_status::ok:
        break;
    }
    if (std::optional<std::string> problem = layout_problem(layout, max_pixels)) {
        messages.errors += *problem;
        return false;
    }
    width = static_cast<int32_t>(layout.width);
    height = static_cast<int32_t>(layout.height);
    return !take || give_rows(guard.png, guard.info, layout, *take);
}

file_ptr open_png(int dir_fd, const std::string& name) {
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    file_ptr in(fd >= 0 ? fdopen(fd, "rb") : nullptr);
    if (!in && fd >= 0)
        close(fd);
    return in;
}

}  // namespace

result<rendered_bitmap> read_png_stream(std::FILE* stream, int64_t max_pixels) {
    png_messages messages;
    grey_bitmap bitmap;
    const row_taker keep = [&](int32_t, const uint8_t* row) {
        bitmap.rows.emplace_back(row, row + bitmap.width);
    };
    const bool read = stream_png(stream, max_pixels, messages, bitmap.width, bitmap.height, &keep);
    if (!read)
        return failure{messages.warnings + messages.errors};
    return rendered_bitmap{std::move(bitmap), std::move(messages.warnings)};
}

result<rendered_bitmap> read_rendered_png(int dir_fd, const std::string& name) {
    file_ptr in = open_png(dir_fd, name);
    if (!in)
        return failure{{}, failure_kind::missing_file};
    return read_png_stream(in.get());
}

result<streamed_png> stream_rendered_png(int dir_fd, const std::string& name) {
    file_ptr in = open_png(dir_fd, name);
    if (!in)
        return failure{{}, failure_kind::missing_file};
    // The header alone, for the size and what cannot be read at all.
    png_messages header;
    streamed_png png;
    if (!stream_png(in.get(), max_rendering_pixels, header, png.rows.width, png.rows.height, nullptr))
        return failure{header.warnings + header.errors};
    png.said = std::make_shared<png_messages>();
    auto first = std::make_shared<bool>(true);
    png.rows.read = [dir_fd, name, said = png.said, first](const row_taker& take) {
        file_ptr again = open_png(dir_fd, name);
        png_messages messages;
        int32_t width = 0, height = 0;
        const bool read = again && stream_png(again.get(), max_rendering_pixels, messages, width, height, &take);
        // What libpng says is the first whole read's; later reads repeat it.
        if (*first) {
            *said = std::move(messages);
            *first = false;
        }
        return read;
    };
    return png;
}
