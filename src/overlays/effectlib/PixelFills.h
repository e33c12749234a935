#pragma once

#include <cstdint>

#include "ColourTypes.h"

// Fills of pixel arrays. Counts below 1 fill nothing.

void fill_solid(CRGB* leds, int count, const CRGB& colour) noexcept;
void fill_solid(CHSV* leds, int count, const CHSV& colour) noexcept;

// Entry k gets hue + k × deltaHue at saturation 240 and full value.
void fill_rainbow(CRGB* leds, int count, uint8_t hue, uint8_t deltaHue) noexcept;
void fill_rainbow(CHSV* leds, int count, uint8_t hue, uint8_t deltaHue) noexcept;

// One whole turn of the hue circle over the array, backwards when reversed.
void fill_rainbow_circular(CRGB* leds, int count, uint8_t hue, bool reversed) noexcept;
void fill_rainbow_circular(CHSV* leds, int count, uint8_t hue, bool reversed) noexcept;

// A linear RGB gradient over the entries startPos to endPos inclusive (the
// ends are swapped, with their colours, when endPos < startPos).
void fill_gradient_RGB(CRGB* leds, uint16_t startPos, CRGB startColour, uint16_t endPos, CRGB endColour) noexcept;
// Gradients over the whole array through two, three or four colours.
void fill_gradient_RGB(CRGB* leds, uint16_t count, const CRGB& c1, const CRGB& c2) noexcept;
void fill_gradient_RGB(CRGB* leds, uint16_t count, const CRGB& c1, const CRGB& c2, const CRGB& c3) noexcept;
void fill_gradient_RGB(CRGB* leds, uint16_t count, const CRGB& c1, const CRGB& c2, const CRGB& c3,
                       const CRGB& c4) noexcept;
