// dvips's font map, rewritten for a run that only needs page boxes.
#pragma once

#include <string>
#include <unordered_set>

// A dvips font map with every font's files left out: each font stays known
// by the same names, with the same metrics, but is taken as resident in the
// printer, so dvips copies no font into its output. Comment lines are kept.
std::string resident_font_map(const std::string& map);

// The TeX names of the fonts a dvips font map makes known: the first word
// of each line that dvips reads as an entry.
std::unordered_set<std::string> mapped_font_names(const std::string& map);
