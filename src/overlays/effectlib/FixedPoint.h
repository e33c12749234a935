#pragma once

#include <cstdint>

// The 8-bit fixed-point arithmetic the effect colours are tuned to. Results
// are exact: effects depend on the rounding (for example the +1 of the video
// scaling, which keeps dim pixels lit).

// i × s / 256, rounded down.
constexpr uint8_t scale8(uint8_t i, uint8_t s) noexcept {
    return static_cast<uint8_t>((static_cast<unsigned>(i) * s) >> 8);
}

// Like scale8, but a non-zero value scaled by a non-zero factor stays at least 1.
constexpr uint8_t scale8_video(uint8_t i, uint8_t s) noexcept {
    return static_cast<uint8_t>(((static_cast<unsigned>(i) * s) >> 8) + (i != 0 && s != 0 ? 1 : 0));
}

// a − b, at least 0.
constexpr uint8_t qsub8(uint8_t a, uint8_t b) noexcept {
    return a > b ? static_cast<uint8_t>(a - b) : 0;
}

// a + b, at most 255.
constexpr uint8_t qadd8(uint8_t a, uint8_t b) noexcept {
    unsigned sum = static_cast<unsigned>(a) + b;
    return sum > 255 ? 255 : static_cast<uint8_t>(sum);
}

// The integer square root of a 16-bit value, rounded down.
constexpr uint8_t isqrt16(uint16_t x) noexcept {
    unsigned root = 0;
    for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
        unsigned trial = root | bit;
        if (trial * trial <= x) {
            root = trial;
        }
    }
    return static_cast<uint8_t>(root);
}

// Unsigned fixed-point factors with the integer part in the low bits and
// the fraction in the high bits: q44 is 4.4 in a byte, q88 is 8.8 in 16 bits.
using q44 = uint8_t;
using q88 = uint16_t;

// A float truncated to a byte as a cast would do, but defined for every
// input: NaN and values below 0 give 0, values of 255 and more give 255.
constexpr uint8_t truncToByte(float v) noexcept {
    if (!(v > 0.0f)) {
        return 0;
    }
    if (v >= 255.0f) {
        return 255;
    }
    return static_cast<uint8_t>(v);
}
