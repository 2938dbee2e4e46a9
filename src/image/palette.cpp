/*
 * Builds the ramp for the 256 grey levels: opaque entries blend foreground into background,
 * transparent ones keep the foreground and fade alpha.
 */
#include "palette.h"

#include <algorithm>

palette_ramp build_palette_ramp(rgb_colour foreground, rgb_colour background, bool transparent) {
    const auto clamp = [](int32_t c) { return std::clamp<int32_t>(c, 0, 255); };
    const int32_t fg[3] = {clamp(foreground.red), clamp(foreground.green), clamp(foreground.blue)};
    const int32_t bg[3] = {clamp(background.red), clamp(background.green), clamp(background.blue)};
    palette_ramp ramp;
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) {
            // With foreground red 0, background red 255 and i = 128: (0 * 127 + 255 * 128) / 255 =
            // 128.
            ramp.colours[3 * i + c] = static_cast<uint8_t>(
                transparent ? fg[c] : (fg[c] * (255 - i) + bg[c] * i) / 255);
        }
        ramp.alpha[i] = static_cast<uint8_t>(transparent ? 255 - i : 255);
    }
    return ramp;
}
