#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// An 8-bit RGB colour.
struct CRGB {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;

    constexpr CRGB() noexcept = default;
    constexpr CRGB(uint8_t red, uint8_t green, uint8_t blue) noexcept : r(red), g(green), b(blue) {}
    // From 0xRRGGBB, the form palettes are written in.
    constexpr CRGB(uint32_t rgb) noexcept :
        r(static_cast<uint8_t>(rgb >> 16)),
        g(static_cast<uint8_t>(rgb >> 8)),
        b(static_cast<uint8_t>(rgb)) {}

    friend constexpr bool operator==(const CRGB&, const CRGB&) noexcept = default;
};

// An 8-bit HSV colour; hue 0 to 255 is the whole circle.
struct CHSV {
    uint8_t hue = 0;
    uint8_t sat = 0;
    uint8_t val = 0;

    constexpr CHSV() noexcept = default;
    constexpr CHSV(uint8_t h, uint8_t s, uint8_t v) noexcept : hue(h), sat(s), val(v) {}

    friend constexpr bool operator==(const CHSV&, const CHSV&) noexcept = default;
};

// A palette of N colours of one kind.
template <typename Colour, std::size_t N>
struct ColourPalette {
    std::array<Colour, N> entries{};

    constexpr ColourPalette() noexcept = default;
    // From N values 0xRRGGBB.
    constexpr ColourPalette(const uint32_t (&rgb)[N]) noexcept
        requires std::is_same_v<Colour, CRGB>
    {
        for (std::size_t i = 0; i < N; ++i) {
            entries[i] = CRGB(rgb[i]);
        }
    }

    static constexpr std::size_t size() noexcept { return N; }
    constexpr Colour& operator[](std::size_t i) noexcept { return entries[i]; }
    constexpr const Colour& operator[](std::size_t i) const noexcept { return entries[i]; }
    constexpr Colour* data() noexcept { return entries.data(); }
    constexpr const Colour* data() const noexcept { return entries.data(); }

    friend constexpr bool operator==(const ColourPalette&, const ColourPalette&) noexcept = default;
};

using CRGBPalette16 = ColourPalette<CRGB, 16>;
using CRGBPalette32 = ColourPalette<CRGB, 32>;
using CRGBPalette256 = ColourPalette<CRGB, 256>;
using CHSVPalette16 = ColourPalette<CHSV, 16>;
using CHSVPalette32 = ColourPalette<CHSV, 32>;
using CHSVPalette256 = ColourPalette<CHSV, 256>;

// How a palette lookup treats an index between two entries.
enum TBlendType : uint8_t {
    NOBLEND = 0,            // the nearest lower entry
    LINEARBLEND = 1,        // linear, the last entry blending back into the first
    LINEARBLEND_NOWRAP = 2, // linear, without that wrap
};

// The way a hue blend goes round the colour circle.
enum TGradientDirectionCode : uint8_t {
    FORWARD_HUES = 0,
    BACKWARD_HUES = 1,
    SHORTEST_HUES = 2,
    LONGEST_HUES = 3,
};
