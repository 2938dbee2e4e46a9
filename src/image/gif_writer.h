// The GIF encoder.
#pragma once

#include "encoder.h"

// A 256-colour GIF with the opaque ramp as global and local colour table
// and, when transparent, index 255 transparent (stamped GIF89a).
result<encoded_image> encode_gif(const grey_bitmap& image, rgb_colour foreground,
                                 rgb_colour background, bool transparent);
