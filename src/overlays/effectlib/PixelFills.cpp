/*
 * Fills LED arrays with one colour, with rainbows or with gradients between two to four colours.
 * The rainbow fills step a hue that wraps round the circle, and their RGB forms convert the same
 * HSV colours that the HSV forms store. The gradients with several colours are chains of the
 * two-colour one, called in order so that each segment rewrites the entry it shares with the one
 * before. Array sizes are not checked, so the caller must provide room for each entry written.
 */
#include "PixelFills.h"

#include <utility>

#include "HsvConversion.h"

namespace {

constexpr uint8_t RAINBOW_SATURATION = 240;

} // namespace

void fill_solid(CRGB* leds, int count, const CRGB& colour) noexcept {
    for (int i = 0; i < count; ++i) {
        leds[i] = colour;
    }
}

void fill_solid(CHSV* leds, int count, const CHSV& colour) noexcept {
    for (int i = 0; i < count; ++i) {
        leds[i] = colour;
    }
}

void fill_rainbow(CHSV* leds, int count, uint8_t hue, uint8_t deltaHue) noexcept {
    for (int i = 0; i < count; ++i) {
        leds[i] = CHSV(hue, RAINBOW_SATURATION, 255);
        // The hue wraps past 255, so 250 with a delta of 10 goes on at 4.
        hue = static_cast<uint8_t>(hue + deltaHue);
    }
}

void fill_rainbow(CRGB* leds, int count, uint8_t hue, uint8_t deltaHue) noexcept {
    for (int i = 0; i < count; ++i) {
        hsv2rgb_rainbow(CHSV(hue, RAINBOW_SATURATION, 255), leds[i]);
        hue = static_cast<uint8_t>(hue + deltaHue);
    }
}

namespace {

// Calls set(k, hue of entry k) with the 16-bit hue step spread over the circle.
template <typename Set>
void circularHues(int count, uint8_t hue, bool reversed, Set set) noexcept {
    // Also keeps the division below from dividing by zero.
    if (count < 1) {
        return;
    }
    // The step has 8 fraction bits, so the rounding does not pile up visibly: 10 entries give
    // 6553, and the last one is 230 past the start. An 8-bit step of 25 would reach only 225.
    const uint16_t step = static_cast<uint16_t>(65535 / count);
    uint16_t offset = 0;
    for (int i = 0; i < count; ++i) {
        set(i, static_cast<uint8_t>(hue + (offset >> 8)));
        // Going backwards wraps below zero on the first step, and 65536 - 6553 has a high byte of
        // 230, which added to a hue byte is the same as going back 26.
        offset = static_cast<uint16_t>(reversed ? offset - step : offset + step);
    }
}

} // namespace

void fill_rainbow_circular(CHSV* leds, int count, uint8_t hue, bool reversed) noexcept {
    circularHues(count, hue, reversed, [leds](int i, uint8_t h) { leds[i] = CHSV(h, RAINBOW_SATURATION, 255); });
}

void fill_rainbow_circular(CRGB* leds, int count, uint8_t hue, bool reversed) noexcept {
    circularHues(count, hue, reversed,
                 [leds](int i, uint8_t h) { hsv2rgb_rainbow(CHSV(h, RAINBOW_SATURATION, 255), leds[i]); });
}

// Both ends are written, so leds needs at least endPos + 1 entries after any swap. Positions and
// colours are copies, and the swap does not reach the caller.
void fill_gradient_RGB(CRGB* leds, uint16_t startPos, CRGB startColour, uint16_t endPos, CRGB endColour) noexcept {
    if (endPos < startPos) {
        std::swap(startPos, endPos);
        std::swap(startColour, endColour);
    }
    // Equal positions would divide by zero; with 1 the loop writes the start colour to that single
    // entry.
    const int distance = endPos == startPos ? 1 : endPos - startPos;
    // 8.8 fixed point; the step loses its lowest bit, as effects expect.
    auto step = [distance](uint8_t from, uint8_t to) { return ((to - from) * 128 / distance) * 2; };
    // From 0 to 255 over 10 entries the step is 255 * 128 / 10 * 2 = 6528, which lands exactly on
    // 255. Over 7 it is 9324 and ends at 254, as the division rounds towards zero and may stop
    // just short of the end colour.
    const int stepR = step(startColour.r, endColour.r);
    const int stepG = step(startColour.g, endColour.g);
    const int stepB = step(startColour.b, endColour.b);
    int r = startColour.r << 8;
    int g = startColour.g << 8;
    int b = startColour.b << 8;
    // The counter is an int because a 16-bit one could never pass an endPos of 65535.
    for (int i = startPos; i <= endPos; ++i) {
        leds[i] = CRGB(static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(b >> 8));
        r += stepR;
        g += stepG;
        b += stepB;
    }
}

void fill_gradient_RGB(CRGB* leds, uint16_t count, const CRGB& c1, const CRGB& c2) noexcept {
    // With a count of 0 the last index would wrap to 65535.
    if (count < 1) {
        return;
    }
    const uint16_t last = count - 1;
    fill_gradient_RGB(leds, 0, c1, last, c2);
}

void fill_gradient_RGB(CRGB* leds, uint16_t count, const CRGB& c1, const CRGB& c2, const CRGB& c3) noexcept {
    if (count < 1) {
        return;
    }
    const uint16_t half = count / 2;
    const uint16_t last = count - 1;
    fill_gradient_RGB(leds, 0, c1, half, c2);
    // Starts on the entry where the first half ended and sets it to exactly c2. With two entries
    // half and last are both 1, so the result is c1 and c2, and c3 does not appear.
    fill_gradient_RGB(leds, half, c2, last, c3);
}

void fill_gradient_RGB(CRGB* leds, uint16_t count, const CRGB& c1, const CRGB& c2, const CRGB& c3,
                       const CRGB& c4) noexcept {
    if (count < 1) {
        return;
    }
    const uint16_t oneThird = count / 3;
    // Multiplying before dividing keeps the split even: 10 entries have their corners at 0, 3, 6
    // and 9.
    const uint16_t twoThirds = static_cast<uint16_t>(count * 2 / 3);
    const uint16_t last = count - 1;
    fill_gradient_RGB(leds, 0, c1, oneThird, c2);
    fill_gradient_RGB(leds, oneThird, c2, twoThirds, c3);
    fill_gradient_RGB(leds, twoThirds, c3, last, c4);
}
