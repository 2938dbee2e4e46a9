/*
 * Encodes a grey bitmap as a 256-colour GIF in memory with giflib: the opaque ramp becomes the
 * colour map, a write callback appends each chunk to the result's bytes, and the blocks go out in
 * order. gif_handle closes the file on any early return, while only close() reports whether the
 * trailer was written.
 */
#include "gif_writer.h"

#include <gif_lib.h>

#include <memory>
#include <string>

#include "image_rows.h"
#include "palette.h"

namespace {

struct gif_map_deleter {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

// Owns an open GIF handle until it is closed on purpose.
struct gif_handle {
    GifFileType* gif = nullptr;
    gif_handle() = default;
    gif_handle(const gif_handle&) = delete;
    gif_handle& operator=(const gif_handle&) = delete;
    ~gif_handle() {
        if (gif)
            EGifCloseFile(gif, nullptr);
    }
    // Writes the trailer; false when that failed.
    bool close() {
        int error = 0;
        GifFileType* g = gif;
        // Cleared before closing so the destructor never closes the same handle a second time.
        gif = nullptr;
        return EGifCloseFile(g, &error) == GIF_OK;
    }
};

// giflib's write callback: UserData is out.bytes, as given to EGifOpen; returning length reports
// the whole chunk taken.
int append_gif_bytes(GifFileType* gif, const GifByteType* data, int length) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data),
                                                      static_cast<std::size_t>(length));
    return length;
}

// The GIF's blocks in order, written through an open handle.
bool write_gif_blocks(GifFileType* gif, const grey_bitmap& image, const ColorMapObject* map,
                      bool transparent) {
    // Only GIF89a may carry the extension that declares the transparency.
    if (transparent)
        EGifSetGifVersion(gif, true);
    if (EGifPutScreenDesc(gif, image.width, image.height, 256, 255, map) != GIF_OK)
        return false;
    if (transparent) {
        // The GIF89a graphic control block: transparency flag set, zero delay, transparent index
        // 255, the bare-paper level.
        const GifByteType control[4] = {0x01, 0x00, 0x00, 0xFF};
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) != GIF_OK)
            return false;
    }
    if (EGifPutImageDesc(gif, 0, 0, image.width, image.height, false, map) != GIF_OK)
        return false;
    // Grey levels are written unchanged as palette indices.
    for (GifPixelType* row : row_pointers<GifPixelType*>(image)) {
        if (EGifPutLine(gif, row, image.width) != GIF_OK)
            return false;
    }
    return true;
}

}  // namespace

result<encoded_image> encode_gif(const grey_bitmap& image, rgb_colour foreground,
                                 rgb_colour background, bool transparent) {
    // Rows shorter than the width would let EGifPutLine read past them, so mismatched sizes are
    // refused first.
    if (!rows_match(image))
        return failure{{}, failure_kind::unexplained};
    const palette_ramp ramp = build_palette_ramp(foreground, background, false);
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = GifColorType{ramp.colours[3 * i], ramp.colours[3 * i + 1], ramp.colours[3 * i + 2]};
    std::unique_ptr<ColorMapObject, gif_map_deleter> map(GifMakeMapObject(256, colours));
    if (!map)
        return failure{{}, failure_kind::unexplained};
    encoded_image out;
    int error = 0;
    gif_handle handle;
    handle.gif = EGifOpen(&out.bytes, append_gif_bytes, &error);
    // Close must succeed as well, since the trailer is written there.
    if (!handle.gif || !write_gif_blocks(handle.gif, image, map.get(), transparent) ||
        !handle.close())
        return failure{{}, failure_kind::unexplained};
    return out;
}
