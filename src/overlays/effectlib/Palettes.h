#pragma once

#include <cstdint>

#include "ColourTypes.h"

// The colour at a position 0 to 255 along a palette, scaled by brightness.
// In the 16- and 32-entry palettes an index between two entries blends
// them unless the blend type is NOBLEND; LINEARBLEND blends the last entry
// back into the first; brightness 0 is black, lit components stay lit
// otherwise. A 256-entry palette has an entry for every index, so the blend
// type does not matter there, and its brightness scaling never turns a lit
// component off.
CRGB ColorFromPalette(const CRGBPalette16& palette, uint8_t index, uint8_t brightness, TBlendType blendType) noexcept;
CRGB ColorFromPalette(const CRGBPalette32& palette, uint8_t index, uint8_t brightness, TBlendType blendType) noexcept;
CRGB ColorFromPalette(const CRGBPalette256& palette, uint8_t index, uint8_t brightness, TBlendType blendType) noexcept;
// The brightness of the 16- and 32-entry lookups on one component:
// ColorFromPalette(p, i, b, t) is the full-brightness colour with each
// component dimmed so. Inline, for modes that dim a table of the palette.
inline uint8_t DimPaletteComponent(uint8_t v, uint8_t brightness) noexcept {
    if (brightness == 255) {
        return v;
    }
    if (brightness == 0 || v == 0) {
        return 0;
    }
    return static_cast<uint8_t>(((v * (brightness + 1u)) >> 8) + 1);
}
// HSV palettes move the hue the shorter way round between two entries.
CHSV ColorFromPalette(const CHSVPalette16& palette, uint8_t index, uint8_t brightness, TBlendType blendType) noexcept;
CHSV ColorFromPalette(const CHSVPalette32& palette, uint8_t index, uint8_t brightness, TBlendType blendType) noexcept;
CHSV ColorFromPalette(const CHSVPalette256& palette, uint8_t index, uint8_t brightness, TBlendType blendType) noexcept;

// 256 entries read from the smaller palette with linear blending.
void UpscalePalette(const CRGBPalette16& source, CRGBPalette256& target) noexcept;
void UpscalePalette(const CHSVPalette16& source, CHSVPalette256& target) noexcept;
void UpscalePalette(const CRGBPalette32& source, CRGBPalette256& target) noexcept;
void UpscalePalette(const CHSVPalette32& source, CHSVPalette256& target) noexcept;
// Every entry doubled.
void UpscalePalette(const CRGBPalette16& source, CRGBPalette32& target) noexcept;
void UpscalePalette(const CHSVPalette16& source, CHSVPalette32& target) noexcept;

// Moves current one step toward target, component byte by component byte
// in order, until maxChanges steps were counted. Returns the count.
uint8_t nblendPaletteTowardPalette(CRGBPalette16& current, const CRGBPalette16& target, uint8_t maxChanges) noexcept;

// Black through red, orange and yellow to white as the temperature rises.
CRGB HeatColor(uint8_t temperature) noexcept;
