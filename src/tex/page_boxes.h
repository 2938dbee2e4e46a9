// The bounding box dvips -E gives each page of a DVI file, worked out from
// the file and its fonts' metrics as dvips does it, without running dvips.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "postscript.h"
#include "tfm_metrics.h"

// A font the DVI file defines: its name and the size it is used at.
struct dvi_font {
    std::string name;
    int32_t scaled_size = 0;
};

// The names of the fonts the file defines, each once, in the order of
// their first definitions; none when the file is not one we can read
// through, or a font has a directory or a name that is not a plain word.
std::optional<std::vector<std::string>> dvi_font_names(const std::string& dvi);

struct dvi_page_box {
    long count0 = 0;  // TeX's page number
    bounding_box box;
};

// A font's metrics, or null when dvips might take it otherwise.
using font_metrics_of = std::function<const font_metrics*(const dvi_font&)>;

// Each page's box, in order, at most `most` of them; none wherever dvips
// might do otherwise: a special that is not one of the plain ones a page
// of ours holds (a landscape paper size included), a character its font
// does not have, a font without metrics, a value beyond 32 bits, a file that
// is not well formed.
std::optional<std::vector<dvi_page_box>> dvi_page_boxes(const std::string& dvi, const font_metrics_of& metrics,
                                                       std::size_t most = SIZE_MAX);
