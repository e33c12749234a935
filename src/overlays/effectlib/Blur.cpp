#include "Blur.h"

#include "EngineEnvironment.h"
#include "FixedPoint.h"

namespace {

// Blurs count pixels, pixel i at leds[indexOf(i)]. The part a pixel passes
// to its left neighbour is added to that neighbour after it was blurred
// itself; the part passed right is the carry into the next pixel.
template <typename IndexOf>
void blurLine(CRGB* leds, int count, uint8_t amount, IndexOf indexOf) noexcept {
    const uint8_t keep = 255 - amount;
    const uint8_t seep = amount >> 1;
    CRGB carry;
    for (int i = 0; i < count; ++i) {
        CRGB& pixel = leds[indexOf(i)];
        const CRGB part(scale8(pixel.r, seep), scale8(pixel.g, seep), scale8(pixel.b, seep));
        const CRGB current(qadd8(scale8(pixel.r, keep), carry.r), qadd8(scale8(pixel.g, keep), carry.g),
                           qadd8(scale8(pixel.b, keep), carry.b));
        if (i > 0) {
            CRGB& previous = leds[indexOf(i - 1)];
            previous = CRGB(qadd8(previous.r, part.r), qadd8(previous.g, part.g), qadd8(previous.b, part.b));
        }
        pixel = current;
        carry = part;
    }
}

} // namespace

void blur1d(CRGB* leds, int count, uint8_t amount) noexcept {
    blurLine(leds, count, amount, [](int i) { return i; });
}

void blurRows(CRGB* leds, uint16_t width, uint16_t height, uint8_t amount) noexcept {
    for (uint16_t y = 0; y < height; ++y) {
        blurLine(leds, width, amount, [y](int x) { return XY(static_cast<uint16_t>(x), y); });
    }
}

void blurColumns(CRGB* leds, uint16_t width, uint16_t height, uint8_t amount) noexcept {
    for (uint16_t x = 0; x < width; ++x) {
        blurLine(leds, height, amount, [x](int y) { return XY(x, static_cast<uint16_t>(y)); });
    }
}

void blur2d(CRGB* leds, uint16_t width, uint16_t height, uint8_t amount) noexcept {
    blurRows(leds, width, height, amount);
    blurColumns(leds, width, height, amount);
}
