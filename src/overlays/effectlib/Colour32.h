#pragma once

#include <cstdint>

// Helpers on 32-bit colours 0xWWRRGGBB (white in the top byte) and on byte
// arrays r, g, b (and w) in that order.

// Inline: modes blend and add for every pixel.

// ((max − amount) × c1 + amount × c2) / (max + 1) per component, max 255,
// or 65535 with b16; amount 0 gives c1, max or more gives c2.
inline uint32_t color_blend(uint32_t c1, uint32_t c2, uint16_t amount, bool b16 = false) noexcept {
    const uint32_t max = b16 ? 65535u : 255u;
    const unsigned shift = b16 ? 16 : 8;
    if (amount == 0) {
        return c1;
    }
    if (amount >= max) {
        return c2;
    }
    uint32_t result = 0;
    for (unsigned s = 0; s < 32; s += 8) {
        const uint32_t mixed = ((max - amount) * ((c1 >> s) & 0xFF) + amount * ((c2 >> s) & 0xFF)) >> shift;
        result |= mixed << s;
    }
    return result;
}

// Component sums; when one passes 255 all are scaled down together so the
// colour keeps its hue.
inline uint32_t color_add(uint32_t c1, uint32_t c2) noexcept {
    uint32_t sums[4];
    uint32_t largest = 0;
    for (unsigned i = 0; i < 4; ++i) {
        sums[i] = ((c1 >> (8 * i)) & 0xFF) + ((c2 >> (8 * i)) & 0xFF);
        largest = largest > sums[i] ? largest : sums[i];
    }
    uint32_t result = 0;
    for (unsigned i = 0; i < 4; ++i) {
        result |= (largest > 255 ? sums[i] * 255 / largest : sums[i]) << (8 * i);
    }
    return result;
}

// A 16-bit hue and a saturation to full-brightness RGB (rgb[0..2]).
void colorHStoRGB(uint16_t hue, uint8_t sat, uint8_t* rgb) noexcept;
// A colour temperature in kelvin to RGB; rgb holds four bytes, white is set to 0.
void colorKtoRGB(uint16_t kelvin, uint8_t* rgb) noexcept;
// A colour temperature in mireds to RGB (rgb[0..2]), from a table of steps.
void colorCTtoRGB(uint16_t mired, uint8_t* rgb) noexcept;
// CIE 1931 xy to RGB (rgb[0..2]), brightest component first brought to full.
void colorXYtoRGB(float x, float y, uint8_t* rgb) noexcept;
// RGB (rgb[0..2]) to CIE 1931 xy (xy[0..1]).
void colorRGBtoXY(const uint8_t* rgb, float* xy) noexcept;

// "#RRGGBB", "h..." or "H..." as hexadecimal, anything else as decimal, into
// rgb[0..2] and the top byte into rgb[3]; an empty text changes nothing.
void colorFromDecOrHexString(uint8_t* rgb, const char* text) noexcept;
// Six hexadecimal digits RRGGBB into rgb[0..2] or eight into rgb[0..3];
// false, rgb unchanged, for anything else.
bool colorFromHexString(uint8_t* rgb, const char* text) noexcept;

float minf(float a, float b) noexcept;
float maxf(float a, float b) noexcept;

// r, g and b of the colour scaled by the RGB of a colour temperature, white
// unchanged. The temperature's RGB is kept for the next call with the same one.
uint32_t colorBalanceFromKelvin(uint16_t kelvin, uint32_t colour) noexcept;
// The colour temperature an RGB colour (0x..RRGGBB) looks closest to.
uint16_t approximateKelvinFromRGB(uint32_t colour) noexcept;

// The gamma table, its entries and how it is computed. It starts as the
// table of gamma 2.8.
extern uint8_t gammaT[256];
uint8_t gamma8_cal(uint8_t value, float gamma) noexcept;
void calcGammaTable(float gamma) noexcept;
uint8_t gamma8(uint8_t value) noexcept;
// 32-bit colours are not gamma-corrected here: the colour is returned as is.
uint32_t gamma32(uint32_t colour) noexcept;

// The last temperature colorBalanceFromKelvin used and its RGB. Like the
// gamma table they belong to the effect thread, which alone uses them.
extern uint16_t lastKelvin;
extern uint8_t correctionRGB[4];
