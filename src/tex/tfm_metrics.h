// A TFM file's metrics as dvips uses them for a page's bounding box: each
// character's width, and its box from its height, depth and the font's slant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// One character at a font's size, in scaled points, from its reference
// point: the box is llx..urx across and lly..ury up (lly is minus the depth).
struct char_metrics {
    bool exists = false;  // a non-zero width index: TeX sets only these
    int32_t width = 0;
    int32_t llx = 0, lly = 0, urx = 0, ury = 0;
};

struct font_metrics {
    std::array<char_metrics, 256> chars;
};

// A fix_word times a size, exactly as dvips works it out in 32-bit
// integers; none where a value would leave them, as dvips's would.
std::optional<int32_t> scale_fix_word(int32_t fix, int32_t size);

// The metrics of a plain TFM file at `scaled_size` (the DVI file's size of
// the font); none for a file that is not one (Omega's and pTeX's kinds
// included), has no slant parameter, or whose values dvips could not scale.
std::optional<font_metrics> read_tfm_metrics(const std::string& tfm, int32_t scaled_size);
