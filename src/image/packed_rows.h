// Rows of one bit a sample, as a raw PBM file holds them: the first sample
// in the top bit of the first byte, 1 for ink, rows padded to whole bytes.
// The crop and the downsample read them so, a word at a time, instead of a
// byte a sample: most of a rendering is paper.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

// The first and last inked samples of a packed row of `width` samples
// (padding bits past it ignored), and how many are inked; none when the
// row is paper.
struct packed_ink {
    int32_t first, last;
    int64_t count;
};
std::optional<packed_ink> ink_in_packed_row(const uint8_t* bits, int32_t width);

// Calls `add(sample)` for each inked sample of a packed row from `from` up
// to (not including) `to`, samples before 0 being none.
template <typename Add>
void for_each_inked_sample(const uint8_t* bits, int32_t from, int32_t to, Add&& add) {
    if (from < 0)
        from = 0;
    const int32_t end = to > 0 ? (to + 7) / 8 : 0;  // the bytes that hold samples before `to`
    for (int32_t byte = from / 8; byte < end; ++byte) {
        unsigned v = bits[byte];
        if (v == 0) {
            // Paper: the words of paper after it skipped whole.
            uint64_t word = 0;
            while (byte + 8 < end && (std::memcpy(&word, bits + byte + 1, 8), word == 0))
                byte += 8;
            continue;
        }
        for (; v != 0; v &= v - 1) {
            const int32_t x = byte * 8 + 7 - __builtin_ctz(v);  // the byte's lowest set bit
            if (x >= from && x < to)
                add(x);
        }
    }
}
