/*
 * Finds a packed row's first and last inked samples and their count, skipping paper eight bytes at
 * a time.
 */
#include "packed_rows.h"

namespace {

uint64_t word_at(const uint8_t* bits) {
    uint64_t word;
    std::memcpy(&word, bits, 8);
    return word;
}

}  // namespace

std::optional<packed_ink> ink_in_packed_row(const uint8_t* bits, int32_t width) {
    if (width <= 0)
        return std::nullopt;
    const int32_t bytes = (width + 7) / 8;
    // The last byte's bits past the row are padding.
    const unsigned last_mask = width % 8 ? (0xFFu << (8 - width % 8)) & 0xFFu : 0xFFu;
    const auto byte_at = [&](int32_t i) -> unsigned { return i == bytes - 1 ? bits[i] & last_mask : bits[i]; };
    int32_t first = 0;
    // first + 8 < bytes keeps each word read inside the row and off the masked last byte.
    while (first + 8 < bytes && word_at(bits + first) == 0)
        first += 8;
    while (first < bytes && byte_at(first) == 0)
        ++first;
    if (first == bytes)
        return std::nullopt;
    int32_t last = bytes - 1;
    if (byte_at(last) == 0) {
        --last;
        while (last - 7 > first && word_at(bits + last - 7) == 0)
            last -= 8;
        while (byte_at(last) == 0)
            --last;  // stops at `first`, which has ink
    }
    int64_t count = 0;
    int32_t i = first;
    for (; i + 8 <= last; i += 8)
        count += __builtin_popcountll(word_at(bits + i));
    for (; i <= last; ++i)
        count += __builtin_popcount(byte_at(i));
    // byte_at yields at most eight bits, so a 32-bit clz counts 24 zeros before the byte; byte
    // 0x20 gives clz 26, sample offset 2.
    return packed_ink{first * 8 + __builtin_clz(byte_at(first)) - 24,
                      last * 8 + 7 - __builtin_ctz(byte_at(last)), count};
}
