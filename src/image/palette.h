// The colour ramp: the colours and opacities the 256 grey levels get.
//
// Each output sample is a grey level, written unchanged as a palette index:
// 0 is full ink (the foreground colour), 255 bare paper (the background
// colour, or fully transparent).
#pragma once

#include <cstdint>

#include "records.h"

struct palette_ramp {
    uint8_t colours[256 * 3];  // red, green, blue of entry i at 3*i
    uint8_t alpha[256];        // 255 opaque, 0 transparent
};

// Opaque form (transparent off): colours ramp from foreground at 0 to
// background at 255, rounding down; alpha all 255. Transparent form: every
// colour is the foreground and alpha is 255 - i. Components outside 0..255
// are clamped first.
palette_ramp build_palette_ramp(rgb_colour foreground, rgb_colour background, bool transparent);
