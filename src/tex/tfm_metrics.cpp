/*
 * Reads a TFM file's character widths, heights, depths and slant, and scales them to a font size
 * in the same 32-bit integer steps dvips uses. read_tfm_metrics checks the header's lengths
 * against one another and the file's size, then finds each table by its word offset. For each
 * character it takes three indices and scales the fix_words they point at through scale_fix_word.
 * Any value that cannot be scaled empties the whole result, not just one character.
 */
#include "tfm_metrics.h"

#include <vector>

namespace {

bool in_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Big-endian word at word index `word`; the caller keeps (word+1)*4 within the bytes, which lf*4
// <= size and the index checks ensure.
uint32_t word_at(const std::string& bytes, std::size_t word) {
    const std::size_t at = word * 4;
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

int32_t signed_word(uint32_t w) { return static_cast<int32_t>(w); }

}  // namespace

std::optional<int32_t> scale_fix_word(int32_t fix, int32_t size) {
    // dvips splits both into 15-bit halves; each partial sum must stay in
    // 32 bits for its result to be this one.
    int64_t a = fix, b = size;
    // The sign is kept apart so that both halves are split as non-negative numbers.
    bool negative = false;
    if (a < 0) {
        a = -a;
        negative = !negative;
    }
    if (b < 0) {
        b = -b;
        negative = !negative;
    }
    // Only -INT32_MIN fails here: negated, it no longer fits, so INT32_MIN on either side gives
    // none.
    if (!in_int32(a) || !in_int32(b))
        return std::nullopt;
    // With fix 2^20 (1.0) and size 655360: al 0, a 32, bl 0, b 20, so high is 32*20*1024 = 655360
    // and the size comes back unchanged.
    const int64_t al = a & 32767, bl = b & 32767;
    a >>= 15;
    b >>= 15;
    // The product over 2^20 splits into a*b*2^10 + middle/2^5 + al*bl/2^20; low is already divided
    // by 2^15, so sum/32 finishes both.
    const int64_t low = al * bl / 32768, middle = a * bl + al * b, high = a * b * 1024;
    const int64_t sum = low + middle;
    if (!in_int32(a * bl) || !in_int32(al * b) || !in_int32(middle) || !in_int32(sum) || !in_int32(high) ||
        !in_int32(sum / 32 + high))
        return std::nullopt;
    const int64_t v = sum / 32 + high;
    return static_cast<int32_t>(negative ? -v : v);
}

std::optional<font_metrics> read_tfm_metrics(const std::string& tfm, int32_t scaled_size) {
    if (tfm.size() < 24)
        return std::nullopt;
    const auto half = [&](std::size_t i) {
        return static_cast<int64_t>(static_cast<uint8_t>(tfm[2 * i]) << 8 | static_cast<uint8_t>(tfm[2 * i + 1]));
    };
    const int64_t lf = half(0), lh = half(1), bc = half(2), ec = half(3), nw = half(4), nh = half(5),
                  nd = half(6), ni = half(7), nl = half(8), nk = half(9), ne = half(10), np = half(11);
    // lf 0 is Omega's file, 9 and 11 pTeX's: dvips reads those otherwise.
    if (lf == 0 || lf == 9 || lf == 11)
        return std::nullopt;
    // The header is 6 words; lf must be exactly the sum of every table's length.
    if (lh < 2 || bc > ec + 1 || ec > 255 || nw > 256 || nh > 16 || nd > 16 || np < 1 ||
        lf != 6 + lh + (ec - bc + 1) + nw + nh + nd + ni + nl + nk + ne + np ||
        tfm.size() < static_cast<std::size_t>(lf) * 4)
        return std::nullopt;
    const std::size_t char_info = static_cast<std::size_t>(6 + lh);
    const std::size_t widths = char_info + static_cast<std::size_t>(ec - bc + 1);
    const std::size_t heights = widths + static_cast<std::size_t>(nw);
    const std::size_t depths = heights + static_cast<std::size_t>(nh);
    // Skips the italic, lig/kern, kern and extensible tables; the first parameter is the slant.
    const std::size_t params = depths + static_cast<std::size_t>(nd + ni + nl + nk + ne);

    const auto scaled = [&](std::size_t word) { return scale_fix_word(signed_word(word_at(tfm, word)), scaled_size); };
    const int32_t slant = signed_word(word_at(tfm, params));

    font_metrics font;
    for (int64_t c = bc; c <= ec; ++c) {
        const uint32_t info = word_at(tfm, char_info + static_cast<std::size_t>(c - bc));
        const uint32_t wi = info >> 24, hi = (info >> 20) & 15, di = (info >> 16) & 15;
        // All-zero indices mean no character: its entry keeps its defaults.
        if (wi == 0 && hi == 0 && di == 0)
            continue;
        if (wi >= nw || hi >= nh || di >= nd)
            return std::nullopt;  // dvips stops at such a file
        char_metrics& m = font.chars[static_cast<std::size_t>(c)];
        const std::optional<int32_t> width = scaled(widths + wi);
        const std::optional<int32_t> height = scaled(heights + hi);
        const std::optional<int32_t> depth = scaled(depths + di);
        // Such a depth could not be negated.
        if (!width || !height || !depth || *depth == INT32_MIN)
            return std::nullopt;
        // Width index 0 with a height or depth: not set by TeX, width 0, box height kept.
        m.exists = wi != 0;
        m.width = wi != 0 ? *width : 0;
        m.llx = 0;
        m.urx = m.width;
        m.ury = *height;
        m.lly = -*depth;
        if (slant != 0) {
            // The box leans with the font: its bottom moves by the slant
            // times the depth, its top by the slant times the height.
            const std::optional<int32_t> bottom = scale_fix_word(m.lly, slant);
            const std::optional<int32_t> top = scale_fix_word(m.ury, slant);
            if (!bottom || !top)
                return std::nullopt;
            // Positive slant: lly is negative, so bottom moves llx left and top moves urx right;
            // negative slant swaps the sides.
            int64_t llx = m.llx, urx = m.urx;
            (slant > 0 ? llx : urx) += *bottom;
            (slant > 0 ? urx : llx) += *top;
            if (!in_int32(llx) || !in_int32(urx))
                return std::nullopt;
            m.llx = static_cast<int32_t>(llx);
            m.urx = static_cast<int32_t>(urx);
        }
    }
    return font;
}
