#pragma once

#include <cstdint>

#include "ColourTypes.h"

// Blending of colours by an amount: 0 keeps the existing colour, 255 gives
// the overlay, anything between mixes them component by component.

CRGB& nblend(CRGB& existing, const CRGB& overlay, uint8_t amount) noexcept;
void nblend(CRGB* existing, const CRGB* overlay, int count, uint8_t amount) noexcept;
CRGB blend(const CRGB& a, const CRGB& b, uint8_t amount) noexcept;
// Writes count blends of a and b into out and returns out.
CRGB* blend(const CRGB* a, const CRGB* b, CRGB* out, int count, uint8_t amount) noexcept;

// HSV forms: saturation and value mix like RGB components, the hue moves
// round the circle in the given direction.
CHSV& nblend(CHSV& existing, const CHSV& overlay, uint8_t amount, TGradientDirectionCode direction) noexcept;
void nblend(CHSV* existing, const CHSV* overlay, int count, uint8_t amount, TGradientDirectionCode direction) noexcept;
CHSV blend(const CHSV& a, const CHSV& b, uint8_t amount, TGradientDirectionCode direction) noexcept;
CHSV* blend(const CHSV* a, const CHSV* b, CHSV* out, int count, uint8_t amount,
            TGradientDirectionCode direction) noexcept;
