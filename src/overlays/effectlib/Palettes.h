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
CRGB ColorFromPalette(const CRGBPalette16& palette, uint8_t index, uint8_t brightness,
                      TBlendType blendType) noexcept;
CRGB ColorFromPalette(const CRGBPalette32& palette, uint8_t index, uint8_t brightness,
                      TBlendType blendType) noexcept;
CRGB ColorFromPalette(const CRGBPalette256& palette, uint8_t index, uint8_t brightness,
                      TBlendType blendType) noexcept;
// HSV palettes move the hue the shorter way round between two entries.
CHSV ColorFromPalette(const CHSVPalette16& palette, uint8_t index, uint8_t brightness,
                      TBlendType blendType) noexcept;
CHSV ColorFromPalette(const CHSVPalette32& palette, uint8_t index, uint8_t brightness,
                      TBlendType blendType) noexcept;
CHSV ColorFromPalette(const CHSVPalette256& palette, uint8_t index, uint8_t brightness,
                      TBlendType blendType) noexcept;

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
