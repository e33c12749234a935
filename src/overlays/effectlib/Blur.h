#pragma once

#include <algorithm>
#include <cstdint>

#include "ColourTypes.h"
#include "FixedPoint.h"

// Blurs in place: each pixel keeps 255 − amount of itself and passes half
// the amount to each neighbour.
void blur1d(CRGB* leds, int count, uint8_t amount) noexcept;

// The same along every row or column of a width × height picture whose
// pixel (x, y) is at index XY(x, y), and both one after the other.
void blurRows(CRGB* leds, uint16_t width, uint16_t height, uint8_t amount) noexcept;
void blurColumns(CRGB* leds, uint16_t width, uint16_t height, uint8_t amount) noexcept;
void blur2d(CRGB* leds, uint16_t width, uint16_t height, uint8_t amount) noexcept;

// The same blur on one line of n packed 0xRRGGBB colours read through
// get(i) and written through set(i, colour), for pixels that do not sit in
// one array (a segment's row, column or strip).
template <typename Get, typename Set>
void blurLine(int n, uint8_t amount, Get get, Set set) {
    const auto channel = [](uint32_t c, int shift) { return uint8_t(c >> shift); };
    const auto rgb = [](uint8_t r, uint8_t g, uint8_t b) { return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b; };
    const uint8_t keep = uint8_t(255 - amount);
    const uint8_t seep = amount >> 1;
    uint8_t carry[3] = { 0, 0, 0 };
    for (int i = 0; i < n; ++i) {
        const uint32_t cur = get(i);
        uint8_t part[3], now[3];
        for (int k = 0; k < 3; ++k) {
            const uint8_t c = channel(cur, 16 - 8 * k);
            part[k] = scale8(c, seep);
            now[k] = qadd8(scale8(c, keep), carry[k]);
        }
        if (i > 0) {
            const uint32_t prev = get(i - 1);
            set(i - 1, rgb(qadd8(channel(prev, 16), part[0]), qadd8(channel(prev, 8), part[1]),
                           qadd8(channel(prev, 0), part[2])));
        }
        set(i, rgb(now[0], now[1], now[2]));
        std::copy(part, part + 3, carry);
    }
}
