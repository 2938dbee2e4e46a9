// Reading Ghostscript's raw one-bit renderings (its pbmraw device), which
// the shared road asks for: no compression to undo, and no library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "records.h"
#include "row_source.h"

// Decodes a raw PBM file ("P4", comments, width, height, one blank, then
// rows of packed bits, first pixel high, 1 for ink) into 8-bit grey: 0 for
// ink, 255 for paper. None unless it is one, exactly width x height.
std::optional<grey_bitmap> decode_raw_pbm(const std::string& bytes, int32_t width,
                                          int32_t height);

// A raw PBM file's rows as a source that unpacks them again whenever they
// are read (the packed bits are kept, not the grey page); none unless it is
// one, exactly width x height.
std::optional<row_source> raw_pbm_rows(std::string bytes, int32_t width, int32_t height);

// Raw PBM pages written one after another into one file, as Ghostscript's
// pbmraw device writes a document's pages when given one file name: the top
// left to_width x to_height corner of the next page, whose size is width x
// height, as a raw PBM file of its own (the bits past the last pixel of each
// row zero); none when the stream ends, the next page is not one of exactly
// width x height (the pages after it are then unknown), or the corner does
// not fit. The page's rows pass through `rows`, kept for the next page: a
// page is not held twice over.
std::optional<std::string> next_raw_pbm_corner(std::FILE* in, int32_t width, int32_t height,
                                               int32_t to_width, int32_t to_height, std::string& rows);

// Moves past the next page as next_raw_pbm_corner reads it, without reading
// its rows; false when its header is not one for width x height. A page cut
// short is seen only from where the stream then stands (past its end).
bool skip_raw_pbm_page(std::FILE* in, int32_t width, int32_t height);
