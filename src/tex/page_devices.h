// Which page device each page of a many-page Ghostscript pass is drawn on.
// Setting a page size costs Ghostscript more than drawing a small page, so
// runs of pages share one device as large as the largest of them, each page
// drawn at its top left corner as on a page of its own, and read back cut
// to its own size.
#pragma once

#include <cstdint>
#include <vector>

#include "postscript.h"

struct page_device {
    int32_t width = 0;  // render pixels at 1x
    int32_t height = 0;
    bool operator==(const page_device& o) const { return width == o.width && height == o.height; }
    bool operator!=(const page_device& o) const { return !(*this == o); }
};

// One device per page, consecutive pages sharing where that is cheaper: a
// new size costs about as much as sending out a fifth of a megabyte, every
// page is sent out at its device's size (twice at 1x, once more at n times
// the resolution when n > 1), and no device holds more pixels at n times
// than a rendering may. Both the pass and its reader take it from here.
std::vector<page_device> shared_page_devices(const std::vector<render_geometry>& pages, int32_t n);
