#include "png_writer.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <string>
#include <vector>

#include "palette.h"
#include "png_messages.h"
#include "image_rows.h"

namespace {

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data),
                                                            length);
}

void flush_nothing(png_structp) {}

// Owns libpng's write structures.
struct png_write_guard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_write_guard() = default;
    png_write_guard(const png_write_guard&) = delete;
    png_write_guard& operator=(const png_write_guard&) = delete;
    ~png_write_guard() {
        if (png)
            png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

// libpng's error recovery lives here alone; every local is trivial, so the
// longjmp skips no destructor. The bytes go to `out`, owned by the caller.
bool write_png_chunks(png_structp png, png_infop info, std::string* out, png_bytepp rows,
                      png_uint_32 width, png_uint_32 height, png_colorp colours,
                      png_bytep alpha) {
    std::jmp_buf* jump = png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf));
    if (!jump || setjmp(*jump))
        return false;
    png_set_write_fn(png, out, append_png_bytes, flush_nothing);
    // A formula's rows are long runs of paper between short strokes: run
    // lengths compress them within a few per cent of the default search, at
    // a third of its time, which was most of a batch job's own work.
    png_set_compression_strategy(png, Z_RLE);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, colours, 256);
    png_set_tRNS(png, info, alpha, 256, nullptr);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

result<encoded_image> encode_png(const grey_bitmap& image, rgb_colour foreground,
                                 rgb_colour background, bool transparent) {
    if (!rows_match(image))
        return failure{{}, failure_kind::unexplained};
    const palette_ramp ramp = build_palette_ramp(foreground, background, transparent);
    png_messages messages;
    png_write_guard guard;
    guard.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &messages, on_png_error, on_png_warning);
    if (!guard.png)
        return failure{{}, failure_kind::unexplained};
    guard.info = png_create_info_struct(guard.png);
    if (!guard.info)
        return failure{{}, failure_kind::unexplained};
    png_color colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = png_color{ramp.colours[3 * i], ramp.colours[3 * i + 1], ramp.colours[3 * i + 2]};
    png_byte alpha[256];
    std::copy(ramp.alpha, ramp.alpha + 256, alpha);
    std::vector<png_bytep> rows = row_pointers<png_bytep>(image);
    encoded_image out;
    if (!write_png_chunks(guard.png, guard.info, &out.bytes, rows.data(),
                          static_cast<png_uint_32>(image.width),
                          static_cast<png_uint_32>(image.height), colours, alpha))
        return failure{messages.warnings + messages.errors,
                       messages.errors.empty() ? failure_kind::unexplained : failure_kind::reported};
    out.warnings = std::move(messages.warnings);
    return out;
}
