#pragma once

#include <cstddef>
#include <cstdint>

#include "ColourTypes.h"

// The engine's fixed palettes and their names.

// A gradient: points of four bytes (position 0 to 255, red, green, blue),
// the last at position 255.
struct GradientDefinition {
    const uint8_t* points;
    size_t size; // bytes
};

// Palettes 13 to 72 by index − 13 (71 and 72 share the audio template).
extern const GradientDefinition gGradientPalettes[60];
constexpr int GRADIENT_PALETTE_COUNT = 58;
// Black, then the colours of audio bands 1, 4 and 8 (filled in when used).
extern const uint8_t audio_template_gp[16];

// The named 16-entry palettes.
extern const CRGBPalette16 PartyColors_p;
extern const CRGBPalette16 CloudColors_p;
extern const CRGBPalette16 LavaColors_p;
extern const CRGBPalette16 OceanColors_p;
extern const CRGBPalette16 ForestColors_p;
extern const CRGBPalette16 RainbowColors_p;
extern const CRGBPalette16 RainbowStripeColors_p;

// The palette names by index as a JSON array text.
extern const char JSON_palette_names[];
constexpr int PALETTE_NAME_COUNT = 74;

// 16 entries from a gradient definition of size bytes.
CRGBPalette16 paletteFromGradient(const uint8_t* points, size_t size);
