// The fonts' metrics for page boxes worked out without dvips: each font's
// TFM file found as dvips finds it, read once for the whole process.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "page_boxes.h"
#include "work_area.h"

// Looks up, in one kpsewhich run, the metrics files of those of the fonts
// not looked up before; only fonts that `mapped` holds (those dvips takes
// as PostScript fonts, with their metrics from their TFM files) are.
void find_font_files(const work_area& area, const std::vector<std::string>& fonts,
                     const std::unordered_set<std::string>& mapped);

// A font's metrics at its size; null when its TFM file was not found, an
// Omega file stands in its way, it is not in the map, or it cannot be read.
const font_metrics* metrics_of_font(const dvi_font& font);
