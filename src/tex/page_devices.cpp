#include "page_devices.h"

#include <algorithm>
#include <limits>

std::vector<page_device> shared_page_devices(const std::vector<render_geometry>& pages, int32_t n) {
    // Costs in bits sent out. A run longer than this saves nothing more
    // that is worth searching for.
    constexpr std::size_t longest_run = 128;
    const int64_t scale = std::max<int64_t>(n, 1);
    const int64_t passes = scale > 1 ? 2 : 1;
    const int64_t new_size = passes * 200000 * 8;
    const int64_t per_pixel = 2 + (scale > 1 ? scale * scale : 0);
    const std::size_t count = pages.size();
    // best[j]: the cheapest devices for the first j pages, the last run
    // starting at page from[j].
    std::vector<int64_t> best(count + 1, std::numeric_limits<int64_t>::max());
    std::vector<std::size_t> from(count + 1, 0);
    best[0] = 0;
    for (std::size_t j = 1; j <= count; ++j) {
        int64_t w = 0, h = 0;
        for (std::size_t i = j; i-- > 0 && j - i <= longest_run;) {
            w = std::max<int64_t>(w, pages[i].page_width);
            h = std::max<int64_t>(h, pages[i].page_height);
            // A page alone always may: its own size is a rendering's.
            if (i + 1 < j && w * h * scale * scale > max_rendering_pixels)
                break;
            const int64_t cost = best[i] + new_size + per_pixel * w * h * static_cast<int64_t>(j - i);
            if (cost < best[j]) {
                best[j] = cost;
                from[j] = i;
            }
        }
    }
    std::vector<page_device> devices(count);
    for (std::size_t j = count; j > 0; j = from[j]) {
        page_device d;
        for (std::size_t k = from[j]; k < j; ++k) {
            d.width = std::max(d.width, pages[k].page_width);
            d.height = std::max(d.height, pages[k].page_height);
        }
        std::fill(devices.begin() + static_cast<std::ptrdiff_t>(from[j]),
                  devices.begin() + static_cast<std::ptrdiff_t>(j), d);
    }
    return devices;
}
