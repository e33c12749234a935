#pragma once

// What the mode functions share: the segment being drawn, time and cycle
// arithmetic, colour lookups and a canvas that is the matrix on a 2-D
// segment and one row on a strip.

#include <algorithm>
#include <cstdint>

#include "ColourLibrary.h"
#include "FX.h"

namespace modes {

inline WS2812FX& S() {
    return strip();
}
inline Segment& SEG() {
    return strip().getCurrentSegment();
}
// The virtual length of the segment being drawn (1D pixels).
inline uint16_t LEN() {
    const uint16_t n = strip()._virtualSegmentLength;
    return n ? n : std::max<uint16_t>(SEG().virtualLength(), 1);
}
inline uint32_t NOW() {
    return strip().now;
}
// The frame's colour slot, gamma already applied.
inline uint32_t SLOT(int i) {
    return strip()._colors_t[i];
}
inline uint16_t FRAMETIME() {
    return strip().getFrameTime();
}

inline uint32_t rgb(uint8_t r, uint8_t g, uint8_t b) {
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}
inline uint8_t red(uint32_t c) {
    return uint8_t(c >> 16);
}
inline uint8_t green(uint32_t c) {
    return uint8_t(c >> 8);
}
inline uint8_t blue(uint32_t c) {
    return uint8_t(c);
}
// Each channel × level / 255.
inline uint32_t dim(uint32_t c, uint8_t level) {
    return rgb(uint8_t(red(c) * level / 255), uint8_t(green(c) * level / 255), uint8_t(blue(c) * level / 255));
}
inline uint32_t hsv(uint8_t h, uint8_t s, uint8_t v) {
    CRGB c;
    hsv2rgb_rainbow(CHSV(h, s, v), c);
    return Segment::toColour(c);
}

// One cycle in ms for a speed slider: 255 gives fastMs, 0 slowMs.
inline uint32_t cycleMs(uint8_t speed, uint32_t fastMs, uint32_t slowMs) {
    return slowMs - (slowMs - fastMs) * speed / 255;
}
// How far the current cycle has come, 0 to 65535.
inline uint16_t cyclePos16(uint32_t ms) {
    return ms ? uint16_t((uint64_t(NOW() % ms) << 16) / ms) : 0;
}
// A position or hue computed in floating point, wrapped to 8 bits (a float
// cast straight to uint8_t is undefined outside 0..255).
inline uint8_t wrap8(float v) {
    return uint8_t(int64_t(std::clamp(v, -1e15f, 1e15f)));
}
inline uint8_t cyclePos8(uint32_t ms) {
    return uint8_t(cyclePos16(ms) >> 8);
}
// A triangle 0 → 65535 → 0 over the cycle.
inline uint16_t triangle16(uint16_t pos) {
    return pos < 32768 ? uint16_t(pos * 2) : uint16_t((65535 - pos) * 2);
}
// Cycles completed so far.
inline uint32_t cycleCount(uint32_t ms) {
    return ms ? NOW() / ms : 0;
}

// The palette colour at a position 0-255; with the Default palette the
// colour slot instead, so that the colour arguments count.
inline uint32_t palOrSlot(uint8_t pos, uint8_t slot = 0, uint8_t bri = 255) {
    return SEG().color_from_palette(pos, false, true, slot, bri);
}
// The palette colour at a position 0-255, the mode's own palette for Default.
inline uint32_t pal(uint8_t pos, uint8_t bri = 255) {
    return SEG().color_from_palette(pos, false, true, 255, bri);
}

// pal() for every position at one brightness, looked up once a frame by
// modes that colour every pixel of a matrix from the palette: the frame's
// palette is fixed while the mode draws. A segment without RGB takes its
// colour slot, which a transition blends by the clock, so it keeps asking.
struct PaletteTable {
    explicit PaletteTable(uint8_t bri = 255) : bri(bri), direct(!SEG().hasRGB()) {
        if (!direct) {
            for (int i = 0; i < 256; ++i) {
                colour[i] = pal(uint8_t(i), bri);
            }
        }
    }
    uint32_t operator[](uint8_t pos) const { return direct ? pal(pos, bri) : colour[pos]; }

private:
    friend struct PaletteShades;
    uint8_t bri;
    bool direct;
    uint32_t colour[256] = {};
};

// pal() at any brightness from one table a frame (see PaletteTable): the
// colour at full brightness, dimmed as the palette lookup dims.
struct PaletteShades {
    PaletteShades() : full(255) {}
    uint32_t operator()(uint8_t pos, uint8_t bri) const {
        if (full.direct) {
            return pal(pos, bri);
        }
        const uint32_t c = full.colour[pos];
        return rgb(DimPaletteComponent(red(c), bri), DimPaletteComponent(green(c), bri),
                   DimPaletteComponent(blue(c), bri));
    }

private:
    PaletteTable full;
};

// A small hash for stateless randomness: the same inputs, the same bytes.
inline uint32_t hash32(uint32_t a, uint32_t b = 0) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

// The effect data as count values of T, zeroed when first made; null when
// the process's effect-data budget is used up.
template <typename T>
T* state(size_t count) {
    Segment& s = SEG();
    if (!s.allocateData(count * sizeof(T))) {
        return nullptr;
    }
    return reinterpret_cast<T*>(s.data);
}

// Drawing surface: the virtual matrix of a 2-D segment, or one row of the
// virtual length on a strip.
struct Canvas {
    Segment& seg;
    int w;
    int h;
    bool matrix;

    Canvas() : seg(SEG()) {
        matrix = seg.is2D() && S().matrixHeight() > 1;
        if (matrix) {
            w = std::max<int>(seg.virtualWidth(), 1);
            h = std::max<int>(seg.virtualHeight(), 1);
        } else {
            w = LEN();
            h = 1;
        }
    }
    void set(int x, int y, uint32_t c) {
        if (x < 0 || y < 0 || x >= w || y >= h) {
            return;
        }
        if (matrix) {
            seg.setPixelColorXY(x, y, c);
        } else {
            seg.setPixelColor(x, c);
        }
    }
    uint32_t get(int x, int y) {
        if (x < 0 || y < 0 || x >= w || y >= h) {
            return 0;
        }
        return matrix ? seg.getPixelColorXY(x, y) : seg.getPixelColor(x);
    }
    void add(int x, int y, uint32_t c) { set(x, y, color_add(get(x, y), c)); }
    void fade(uint8_t by) { seg.fadeToBlackBy(by); }
};

// A few cells of state for long strips: cell k covers pixels k × len / n.
inline uint16_t cellsFor(uint16_t len, uint16_t most) {
    return std::max<uint16_t>(1, std::min(len, most));
}

// A moving palette gradient, drawn when a mode cannot get its effect data.
uint16_t fallbackFlow();

} // namespace modes

// Registration of each family of modes into the strip's tables.
void addBasicModes(WS2812FX& s);
void addMotionModes(WS2812FX& s);
void addColourModes(WS2812FX& s);
void addNatureModes(WS2812FX& s);
void addMatrixModes(WS2812FX& s);
void addAudioModes(WS2812FX& s);
