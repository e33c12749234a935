/*
 * Converts colours between hue, colour temperature, CIE xy, text and RGB, and applies white
 * balance and gamma. Byte arrays hold red, green, blue and, where a function uses it, white in the
 * fourth place; packed colours carry red in bits 16 to 23, green and blue below it, and a top byte
 * that the balance keeps. Most functions depend on their arguments alone. The exceptions share
 * globals: colorBalanceFromKelvin remembers the correction of its last temperature, and gamma8
 * reads the table that calcGammaTable rewrites.
 */
#include "Colour32.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "FixedPoint.h"

namespace {

// The cast drops the bits above the wanted byte, so no mask is needed.
uint8_t channel(uint32_t colour, unsigned shift) noexcept {
    return static_cast<uint8_t>(colour >> shift);
}

// Rounded to the nearest integer and limited to a byte; NaN gives 0.
uint8_t roundToByte(float v) noexcept {
    return truncToByte(std::round(v));
}

} // namespace

void colorHStoRGB(uint16_t hue, uint8_t sat, uint8_t* rgb) noexcept {
    // The hue circle is cut into six sectors; i is the sector and f the position within it. Hue
    // 21845 gives h = 2, which is pure green at full saturation.
    const float h = static_cast<float>(hue) / 65535.0f * 6.0f;
    const int i = static_cast<int>(h);
    const float f = h - static_cast<float>(i);
    const float s = static_cast<float>(sat) / 255.0f;
    const uint8_t p = truncToByte((1.0f - s) * 255.0f);
    const uint8_t q = truncToByte((1.0f - f * s) * 255.0f);
    const uint8_t t = truncToByte((1.0f - (1.0f - f) * s) * 255.0f);
    uint8_t r = 255, g = 255, b = 255;
    // Hue 65535 gives h = 6 exactly; the modulo brings it back to sector 0, so both ends of the
    // range are the same red.
    switch (i % 6) {
    case 0:
        r = 255;
        g = t;
        b = p;
        break;
    case 1:
        r = q;
        g = 255;
        b = p;
        break;
    case 2:
        r = p;
        g = 255;
        b = t;
        break;
    case 3:
        r = p;
        g = q;
        b = 255;
        break;
    case 4:
        r = t;
        g = p;
        b = 255;
        break;
    default:
        r = 255;
        g = p;
        b = q;
        break;
    }
    rgb[0] = r;
    rgb[1] = g;
    rgb[2] = b;
}

// Writes four bytes, the last always 0, so the caller's array needs room for them. 3000 K gives
// 255, 177, 110.
void colorKtoRGB(uint16_t kelvin, uint8_t* rgb) noexcept {
    const float t = static_cast<float>(kelvin) / 100.0f;
    float r = 255.0f, g = 0.0f, b = 255.0f;
    // Up to 6600 K red stays at 255 and the others are fitted; above that blue stays at 255 and
    // red and green fall.
    if (t <= 66.0f) {
        g = 99.4708f * std::log(t) - 161.11957f;
        // Below 1900 K blue is set to 0 directly, which also keeps the logarithm away from
        // arguments of 0 or less. The curve is already just under 0 at that point, so there is no
        // jump.
        b = t <= 19.0f ? 0.0f : 138.51773f * std::log(t - 10.0f) - 305.0448f;
    } else {
        r = 329.69873f * std::pow(t - 60.0f, -0.13320476f);
        g = 288.12216f * std::pow(t - 60.0f, -0.075514846f);
    }
    rgb[0] = roundToByte(r);
    rgb[1] = roundToByte(g);
    rgb[2] = roundToByte(b);
    rgb[3] = 0;
}

void colorCTtoRGB(uint16_t mired, uint8_t* rgb) noexcept {
    struct Step {
        uint16_t above; // the step applies to temperatures above this many mireds
        uint8_t r, g, b;
    };
    static constexpr Step STEPS[] = {
        { 475, 255, 199, 92 },  { 425, 255, 213, 118 }, { 375, 255, 216, 118 }, { 325, 255, 234, 140 },
        { 275, 255, 243, 160 }, { 225, 250, 255, 188 }, { 175, 247, 255, 215 }, { 0, 237, 255, 239 },
    };
    for (const Step& step : STEPS) {
        // The steps must stay in descending order, as the first match wins. The bound itself
        // belongs to the next step: 475 mireds gives 255, 213, 118. The last entry takes whatever
        // is left, 0 included.
        if (mired > step.above || step.above == 0) {
            rgb[0] = step.r;
            rgb[1] = step.g;
            rgb[2] = step.b;
            return;
        }
    }
}

namespace {

// Divides the three by the strictly largest of them when that exceeds 1.
void normaliseToBrightest(float& r, float& g, float& b) noexcept {
    float largest = 0.0f;
    // When two components tie for the largest, none is strictly largest and nothing is scaled.
    if (r > g && r > b) {
        largest = r;
    } else if (g > r && g > b) {
        largest = g;
    } else if (b > r && b > g) {
        largest = b;
    }
    if (largest > 1.0f) {
        r /= largest;
        g /= largest;
        b /= largest;
    }
}

float srgbTransfer(float c) noexcept {
    // Negative components take the linear branch, so pow is not given a negative base, which would
    // yield NaN.
    return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

} // namespace

void colorXYtoRGB(float x, float y, uint8_t* rgb) noexcept {
    // The brightness Y is taken as 1, so only the hue and saturation of the point count; y must
    // not be 0, since X and Z are divided by it.
    const float z = 1.0f - x - y;
    const float X = x / y;
    const float Z = z / y;
    float r = 255.0f * (1.656492f * X - 0.354851f - 0.255038f * Z);
    float g = 255.0f * (-0.707196f * X + 1.655397f + 0.036152f * Z);
    float b = 255.0f * (0.051713f * X - 0.121364f + 1.011530f * Z);
    normaliseToBrightest(r, g, b);
    r = srgbTransfer(r);
    g = srgbTransfer(g);
    b = srgbTransfer(b);
    normaliseToBrightest(r, g, b);
    // Colours outside the RGB gamut give components below 0 (and ties may
    // stay above 1): they end at the nearest byte instead of an undefined cast.
    rgb[0] = truncToByte(255.0f * r);
    rgb[1] = truncToByte(255.0f * g);
    rgb[2] = truncToByte(255.0f * b);
}

void colorRGBtoXY(const uint8_t* rgb, float* xy) noexcept {
    const float r = rgb[0], g = rgb[1], b = rgb[2];
    const float X = 0.664511f * r + 0.154324f * g + 0.162028f * b;
    const float Y = 0.283881f * r + 0.668433f * g + 0.047685f * b;
    const float Z = 0.000088f * r + 0.072310f * g + 0.986039f * b;
    // Dividing by the sum cancels any common scale, so the bytes need not be brought to 0 to 1
    // first. White, 255 for all three, gives about 0.323 and 0.329.
    xy[0] = X / (X + Y + Z);
    xy[1] = Y / (X + Y + Z);
}

void colorFromDecOrHexString(uint8_t* rgb, const char* text) noexcept {
    // Null or empty text leaves the caller's colour as it was.
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    // Only these prefixes select hexadecimal; other text is read as decimal. "#FF8000" gives 255,
    // 128, 0, and "16711680" gives pure red. The white byte comes from the top eight bits, so it
    // is 0 in both.
    const bool hex = text[0] == '#' || text[0] == 'H' || text[0] == 'h';
    const unsigned long value = hex ? std::strtoul(text + 1, nullptr, 16) : std::strtoul(text, nullptr, 10);
    rgb[0] = static_cast<uint8_t>(value >> 16);
    rgb[1] = static_cast<uint8_t>(value >> 8);
    rgb[2] = static_cast<uint8_t>(value);
    rgb[3] = static_cast<uint8_t>(value >> 24);
}

bool colorFromHexString(uint8_t* rgb, const char* text) noexcept {
    if (text == nullptr) {
        return false;
    }
    // Looking at nine characters is enough to tell that a text is too long, without scanning all
    // of it.
    const std::size_t length = strnlen(text, 9);
    if (length != 6 && length != 8) {
        return false;
    }
    // Every character a digit: a stray letter would otherwise end the
    // number early and give a wrong colour.
    if (!std::all_of(text, text + length, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        return false;
    }
    const uint32_t value = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
    // Six digits leave rgb[3] untouched. With eight, white comes last, unlike in
    // colorFromDecOrHexString: "FF800040" gives 255, 128, 0 and white 64.
    if (length == 6) {
        rgb[0] = static_cast<uint8_t>(value >> 16);
        rgb[1] = static_cast<uint8_t>(value >> 8);
        rgb[2] = static_cast<uint8_t>(value);
    } else {
        rgb[0] = static_cast<uint8_t>(value >> 24);
        rgb[1] = static_cast<uint8_t>(value >> 16);
        rgb[2] = static_cast<uint8_t>(value >> 8);
        rgb[3] = static_cast<uint8_t>(value);
    }
    return true;
}

float minf(float a, float b) noexcept {
    // If either value is NaN the comparison is false and b is returned; maxf behaves the same way.
    return a < b ? a : b;
}

float maxf(float a, float b) noexcept {
    return a > b ? a : b;
}

uint16_t lastKelvin = 0;
uint8_t correctionRGB[4] = { 0, 0, 0, 0 };

uint32_t colorBalanceFromKelvin(uint16_t kelvin, uint32_t colour) noexcept {
    // The logarithms and powers are worked out only when the temperature changes. lastKelvin and
    // correctionRGB must change together, or a colour would be balanced for another temperature.
    if (kelvin != lastKelvin) {
        colorKtoRGB(kelvin, correctionRGB);
    }
    lastKelvin = kelvin;
    // Each channel is scaled by its correction byte over 255 and rounded down. White 0xFFFFFF at
    // 3000 K becomes 0xFFB16E.
    const uint32_t r = channel(colour, 16) * uint32_t{ correctionRGB[0] } / 255;
    const uint32_t g = channel(colour, 8) * uint32_t{ correctionRGB[1] } / 255;
    const uint32_t b = channel(colour, 0) * uint32_t{ correctionRGB[2] } / 255;
    return (colour & 0xFF000000u) | (r << 16) | (g << 8) | b;
}

uint16_t approximateKelvinFromRGB(uint32_t colour) noexcept {
    const uint32_t r = channel(colour, 16);
    const uint32_t b = channel(colour, 0);
    // Equal red and blue count as neutral. Leaving here also ensures that the larger one, used as
    // the divisor below, is at least 1. Green plays no part in the estimate.
    if (r == b) {
        return 6550;
    }
    if (r > b) {
        // Warm: the less blue against red, the lower the temperature.
        const uint32_t s = ((b * (65535 / r)) >> 8) & 255;
        // s is the blue to red ratio on a scale of 0 to 255, and the straight pieces below nearly
        // meet at their limits: 2092 at s = 32, 2100 at 33. Red 255 with blue 110 gives s = 110
        // and 3044 K, close to the 3000 K for which colorKtoRGB yields that pair.
        if (s <= 32) {
            return static_cast<uint16_t>(1900 + 6 * s);
        }
        if (s <= 71) {
            return static_cast<uint16_t>(1770 + 10 * s);
        }
        if (s <= 100) {
            return static_cast<uint16_t>(1484 + 14 * s);
        }
        if (s <= 131) {
            return static_cast<uint16_t>(1284 + 16 * s);
        }
        if (s <= 158) {
            return static_cast<uint16_t>(890 + 19 * s);
        }
        if (s <= 185) {
            return static_cast<uint16_t>(408 + 22 * s);
        }
        if (s <= 209) {
            return static_cast<uint16_t>(25 * s - 150);
        }
        if (s <= 229) {
            return static_cast<uint16_t>(5100 + 30 * (s - 210));
        }
        return static_cast<uint16_t>(5700 + 34 * (s - 230));
    }
    // Cool: the less red against blue, the higher the temperature.
    const uint32_t s = ((r * (65535 / b)) >> 8) & 255;
    // Here s is red to blue. Near neutral the slope is gentle, 6600 K at s = 254; below 226 it
    // steepens, and from s = 201 downwards the result stays at 10091.
    if (s > 225) {
        return static_cast<uint16_t>(19300 - 50 * s);
    }
    return static_cast<uint16_t>(std::min<uint32_t>(8080 + 86 * (225 - s), 10091));
}

// The table of gamma 2.8, as calcGammaTable(2.8) computes it; written out so
// that it holds from the start without any initialisation order.
uint8_t gammaT[256] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   2,   2,   2,
    2,   2,   2,   2,   2,   3,   3,   3,   3,   3,   3,   3,   4,   4,   4,   4,   4,   5,   5,   5,   5,   6,
    6,   6,   6,   7,   7,   7,   7,   8,   8,   8,   9,   9,   9,   10,  10,  10,  11,  11,  11,  12,  12,  13,
    13,  13,  14,  14,  15,  15,  16,  16,  17,  17,  18,  18,  19,  19,  20,  20,  21,  21,  22,  22,  23,  24,
    24,  25,  25,  26,  27,  27,  28,  29,  29,  30,  31,  32,  32,  33,  34,  35,  35,  36,  37,  38,  39,  39,
    40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  50,  51,  52,  54,  55,  56,  57,  58,  59,  60,  61,
    62,  63,  64,  66,  67,  68,  69,  70,  72,  73,  74,  75,  77,  78,  79,  81,  82,  83,  85,  86,  87,  89,
    90,  92,  93,  95,  96,  98,  99,  101, 102, 104, 105, 107, 109, 110, 112, 114, 115, 117, 119, 120, 122, 124,
    126, 127, 129, 131, 133, 135, 137, 138, 140, 142, 144, 146, 148, 150, 152, 154, 156, 158, 160, 162, 164, 167,
    169, 171, 173, 175, 177, 180, 182, 184, 186, 189, 191, 193, 196, 198, 200, 203, 205, 208, 210, 213, 215, 218,
    220, 223, 225, 228, 231, 233, 236, 239, 241, 244, 247, 249, 252, 255,
};

uint8_t gamma8_cal(uint8_t value, float gamma) noexcept {
    // Adding 0.5 before truncating rounds to the nearest: 128 at gamma 2.8 gives 37, as in the
    // table.
    return truncToByte(0.5f + std::pow(static_cast<float>(value) / 255.0f, gamma) * 255.0f);
}

void calcGammaTable(float gamma) noexcept {
    // The counter is wider than a byte because a uint8_t would wrap before reaching 256. The table
    // is rewritten in place, so later gamma8 calls use the new curve.
    for (unsigned i = 0; i < 256; ++i) {
        gammaT[i] = gamma8_cal(static_cast<uint8_t>(i), gamma);
    }
}

uint8_t gamma8(uint8_t value) noexcept {
    return gammaT[value];
}

uint32_t gamma32(uint32_t colour) noexcept {
    // The packed colour passes through unchanged; gammaT plays no part here.
    return colour;
}
