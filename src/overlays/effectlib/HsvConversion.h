#pragma once

#include "ColourTypes.h"

// HSV to RGB with the rainbow hue map: yellow gets as much of the circle as
// the other main hues, which suits rainbows and most effects.
void hsv2rgb_rainbow(const CHSV& hsv, CRGB& rgb) noexcept;
void hsv2rgb_rainbow(const CHSV* hsv, CRGB* rgb, int count) noexcept;

// HSV to RGB with the plain three-section hue map; the hue runs 0 to 191.
void hsv2rgb_raw(const CHSV& hsv, CRGB& rgb) noexcept;
void hsv2rgb_raw(const CHSV* hsv, CRGB* rgb, int count) noexcept;
void hsv2rgb_raw_C(const CHSV& hsv, CRGB& rgb) noexcept;

// The raw conversion with the hue 0 to 255 squeezed into its 0 to 191.
void hsv2rgb_spectrum(const CHSV& hsv, CRGB& rgb) noexcept;
void hsv2rgb_spectrum(const CHSV* hsv, CRGB* rgb, int count) noexcept;

// A cheap approximate inverse of the rainbow conversion.
CHSV rgb2hsv_approximate(const CRGB& rgb) noexcept;
