#pragma once

#include <cstdint>

#include "ColourTypes.h"

// Scaling, fading and gamma of pixel arrays in place. Counts below 1 touch nothing.

// Every component scale8_video(c, scale): lit components stay lit.
void nscale8_video(CRGB* leds, int count, uint8_t scale) noexcept;
// nscale8_video with 255 − fade.
void fade_video(CRGB* leds, int count, uint8_t fade) noexcept;
void fadeLightBy(CRGB* leds, int count, uint8_t fade) noexcept;

// Every component scale8(c, scale): dim components may go dark.
void nscale8(CRGB* leds, int count, uint8_t scale) noexcept;
void nscale8_raw(CRGB* leds, int count, uint8_t scale) noexcept;
// nscale8 with 255 − fade.
void fadeToBlackBy(CRGB* leds, int count, uint8_t fade) noexcept;
void fade_raw(CRGB* leds, int count, uint8_t fade) noexcept;

// Each component scaled by the same component of the colour.
void fadeUsingColor(CRGB* leds, int count, const CRGB& colour) noexcept;

// (v / 255) ^ gamma × 255, truncated; a lit value never becomes 0.
uint8_t applyGamma_video(uint8_t value, float gamma) noexcept;
CRGB applyGamma_video(const CRGB& colour, float gamma) noexcept;
CRGB applyGamma_video(const CRGB& colour, float gammaR, float gammaG, float gammaB) noexcept;
CRGB& napplyGamma_video(CRGB& colour, float gamma) noexcept;
CRGB& napplyGamma_video(CRGB& colour, float gammaR, float gammaG, float gammaB) noexcept;
void napplyGamma_video(CRGB* leds, int count, float gamma) noexcept;
void napplyGamma_video(CRGB* leds, int count, float gammaR, float gammaG, float gammaB) noexcept;
