// The PNG encoder.
#pragma once

#include "encoder.h"

// An 8-bit indexed PNG with PLTE and tRNS of 256 entries each. A failure
// carries libpng's messages (possibly none).
result<encoded_image> encode_png(const grey_bitmap& image, rgb_colour foreground,
                                 rgb_colour background, bool transparent);
