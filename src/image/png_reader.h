// Reading Ghostscript's rendering back as an 8-bit grey bitmap.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "png_messages.h"
#include "records.h"
#include "row_source.h"

// A rendering read back, with libpng's warnings (text for the user, one
// "libpng warning: ..." line each), which do not stop the read.
struct rendered_bitmap {
    grey_bitmap bitmap;
    std::string warnings;
};

// Reads a greyscale PNG (1, 2, 4, 8 or 16 bits) into 8-bit grey: 1-bit
// black/white become 0/255, lower depths are scaled to the full range,
// 16 bits keep the high byte. A failure carries libpng's messages and our
// own; a file that cannot be opened fails as a missing file, without text.
// The file is `name` in the directory held by `dir_fd`, never through a link.
result<rendered_bitmap> read_rendered_png(int dir_fd, const std::string& name);
result<rendered_bitmap> read_png_stream(std::FILE* stream,
                                        int64_t max_pixels = max_rendering_pixels);

// A rendering read again row by row whenever its rows are wanted, never held
// whole: memory follows a row, not the page. The header is read here (a file
// that cannot be opened fails as a missing file); `said` holds what libpng
// said in the first whole read (warnings, and the errors of a failed read).
struct streamed_png {
    row_source rows;
    std::shared_ptr<png_messages> said;
};
result<streamed_png> stream_rendered_png(int dir_fd, const std::string& name);
