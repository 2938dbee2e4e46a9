// The TeX log: what a failed latex run has to say.
#pragma once

#include <cstdio>
#include <istream>
#include <string>
#include <vector>

// The first TeX error of a log: the "!" line through the "l.<n>" line and
// the line after it, at most a few lines, control bytes and invalid UTF-8
// shown as '?'. Reads only as far as it needs.
std::string first_tex_error(std::istream& log);
std::string first_tex_error(std::FILE* log);

// The pages (from 1) on which a run of many pages met errors: an error
// belongs to the page being shipped ("[<n>" up to its "]") or else to the
// page after the last one shipped. Empty when the log has no "!" line.
// With `only_dropped`, whether every error was one that TeX recovers from
// by dropping what it read and nothing more: an undefined control sequence,
// or \middle or \right without a \left (its delimiter read and dropped).
std::vector<std::size_t> pages_with_errors(std::FILE* log, bool* only_dropped = nullptr);
