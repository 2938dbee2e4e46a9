// libFuzzer target: the TFM reader and the DVI page-box walk, on arbitrary
// bytes. The first two bytes give the TFM file's length; it follows, then
// the DVI file, every font of which takes the TFM file's metrics.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "page_boxes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const std::size_t tfm_size = std::min<std::size_t>(size - 2, std::size_t{data[0]} << 8 | data[1]);
    const std::string tfm(reinterpret_cast<const char*>(data + 2), tfm_size);
    const std::string dvi(reinterpret_cast<const char*>(data + 2 + tfm_size), size - 2 - tfm_size);
    std::optional<font_metrics> metrics;
    int32_t size_read = -1;
    dvi_font_names(dvi);
    dvi_page_boxes(dvi, [&](const dvi_font& f) -> const font_metrics* {
        if (f.scaled_size != size_read) {
            metrics = read_tfm_metrics(tfm, f.scaled_size);
            size_read = f.scaled_size;
        }
        return metrics ? &*metrics : nullptr;
    });
    return 0;
}
