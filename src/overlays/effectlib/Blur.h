#pragma once

#include <cstdint>

#include "overlays/effectlib/ColourTypes.h"

// Blurs in place: each pixel keeps 255 − amount of itself and passes half
// the amount to each neighbour.
void blur1d(CRGB* leds, int count, uint8_t amount) noexcept;

// The same along every row or column of a width × height picture whose
// pixel (x, y) is at index XY(x, y), and both one after the other.
void blurRows(CRGB* leds, uint16_t width, uint16_t height, uint8_t amount) noexcept;
void blurColumns(CRGB* leds, uint16_t width, uint16_t height, uint8_t amount) noexcept;
void blur2d(CRGB* leds, uint16_t width, uint16_t height, uint8_t amount) noexcept;
