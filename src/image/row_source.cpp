/*
 * Turns a bitmap into a row source; each read gives every row from memory, top first.
 */
#include "row_source.h"

row_source rows_of(grey_bitmap bitmap) {
    // Shared, so every copy of the source's read keeps one bitmap alive.
    auto kept = std::make_shared<const grey_bitmap>(std::move(bitmap));
    row_source source;
    source.width = kept->width;
    source.height = kept->height;
    source.read = [kept](const row_taker& take) {
        for (int32_t y = 0; y < kept->height; ++y)
            take(y, kept->rows[static_cast<std::size_t>(y)].data());
        return true;
    };
    return source;
}
