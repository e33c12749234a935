/*
 * Scales, fades and gamma-corrects pixels in place. Each fade becomes a scale of 255 − fade and
 * runs through one of two loops: the video loop keeps lit components lit, the plain one lets them
 * go dark. Gamma builds up from one byte to a colour, to a colour changed in place, to an array,
 * so its rounding rule lives in a single function.
 */
#include "PixelScaling.h"

#include <cmath>

#include "FixedPoint.h"

void nscale8_video(CRGB* leds, int count, uint8_t scale) noexcept {
    for (int i = 0; i < count; ++i) {
        CRGB& c = leds[i];
        c = CRGB(scale8_video(c.r, scale), scale8_video(c.g, scale), scale8_video(c.b, scale));
    }
}

void fade_video(CRGB* leds, int count, uint8_t fade) noexcept {
    // The difference stays within 0 to 255 for every fade, so narrowing it loses nothing: fade 64
    // gives scale 191.
    nscale8_video(leds, count, 255 - fade);
}

void fadeLightBy(CRGB* leds, int count, uint8_t fade) noexcept {
    nscale8_video(leds, count, 255 - fade);
}

void nscale8(CRGB* leds, int count, uint8_t scale) noexcept {
    for (int i = 0; i < count; ++i) {
        CRGB& c = leds[i];
        c = CRGB(scale8(c.r, scale), scale8(c.g, scale), scale8(c.b, scale));
    }
}

void nscale8_raw(CRGB* leds, int count, uint8_t scale) noexcept {
    nscale8(leds, count, scale);
}

void fadeToBlackBy(CRGB* leds, int count, uint8_t fade) noexcept {
    nscale8(leds, count, 255 - fade);
}

void fade_raw(CRGB* leds, int count, uint8_t fade) noexcept {
    nscale8(leds, count, 255 - fade);
}

void fadeUsingColor(CRGB* leds, int count, const CRGB& colour) noexcept {
    for (int i = 0; i < count; ++i) {
        CRGB& c = leds[i];
        c = CRGB(scale8(c.r, colour.r), scale8(c.g, colour.g), scale8(c.b, colour.b));
    }
}

uint8_t applyGamma_video(uint8_t value, float gamma) noexcept {
    // With gamma 2, 128 gives (128 / 255)² × 255 = 64.25, truncated to 64.
    const float corrected = std::pow(static_cast<float>(value / 255.0), gamma) * 255;
    uint8_t result = truncToByte(corrected);
    // With gamma 2, 10 comes to 0.39 and truncates to 0; it is raised to 1 so that a dim component
    // does not vanish. A true 0 stays 0.
    if (result == 0 && value != 0) {
        result = 1;
    }
    return result;
}

CRGB applyGamma_video(const CRGB& colour, float gamma) noexcept {
    return applyGamma_video(colour, gamma, gamma, gamma);
}

CRGB applyGamma_video(const CRGB& colour, float gammaR, float gammaG, float gammaB) noexcept {
    return CRGB(applyGamma_video(colour.r, gammaR), applyGamma_video(colour.g, gammaG),
                applyGamma_video(colour.b, gammaB));
}

CRGB& napplyGamma_video(CRGB& colour, float gamma) noexcept {
    colour = applyGamma_video(colour, gamma);
    return colour;
}

CRGB& napplyGamma_video(CRGB& colour, float gammaR, float gammaG, float gammaB) noexcept {
    colour = applyGamma_video(colour, gammaR, gammaG, gammaB);
    return colour;
}

void napplyGamma_video(CRGB* leds, int count, float gamma) noexcept {
    for (int i = 0; i < count; ++i) {
        napplyGamma_video(leds[i], gamma);
    }
}

void napplyGamma_video(CRGB* leds, int count, float gammaR, float gammaG, float gammaB) noexcept {
    for (int i = 0; i < count; ++i) {
        napplyGamma_video(leds[i], gammaR, gammaG, gammaB);
    }
}
