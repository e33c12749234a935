#include <gtest/gtest.h>

#include "Palettes.h"
#include "overlays/effectlib/ColourPrinters.h"

namespace {

const CRGB RED(255, 0, 0), GREEN(0, 255, 0), BLUE(0, 0, 255);

// A palette whose ends and next-to-last entry stand out, the rest dim grey.
template <typename Palette>
Palette markedPalette() {
    Palette palette;
    for (std::size_t i = 0; i < Palette::size(); ++i) {
        palette[i] = CRGB(uint8_t(i), uint8_t(i), uint8_t(i));
    }
    palette[0] = BLUE;
    palette[Palette::size() - 2] = GREEN;
    palette[Palette::size() - 1] = RED;
    return palette;
}

struct LookupCase {
    uint8_t index;
    uint8_t brightness;
    TBlendType blendType;
    CRGB colour;
};

TEST(PaletteTest, SixteenEntryLookup) {
    const auto palette = markedPalette<CRGBPalette16>();
    const LookupCase cases[] = {
        // on an entry: that entry alone
        { 0, 255, LINEARBLEND, BLUE },
        { 16, 255, LINEARBLEND, { 1, 1, 1 } },
        { 240, 255, LINEARBLEND, RED },
        // 255 wraps: entry 15 with 15/16 of entry 0
        { 255, 255, LINEARBLEND, { 14, 0, 239 } },
        // without the wrap 255 reads index 238: entries 14 and 15, 14/16
        { 255, 255, LINEARBLEND_NOWRAP, { 223, 30, 0 } },
        { 0, 255, LINEARBLEND_NOWRAP, BLUE },
        // without blending: the entry below
        { 255, 255, NOBLEND, RED },
        { 31, 255, NOBLEND, { 1, 1, 1 } },
        // half way between entries 1 and 2: scale8(1, 127) + (2 × 8 >> 4)
        { 24, 255, LINEARBLEND, { 1, 1, 1 } },
        // brightness: 0 is black, 1 leaves (255 × 2 >> 8) + 1 = 2 of a full component
        { 240, 0, LINEARBLEND, { 0, 0, 0 } },
        { 240, 1, LINEARBLEND, { 2, 0, 0 } },
        { 240, 127, LINEARBLEND, { 128, 0, 0 } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ColorFromPalette(palette, c.index, c.brightness, c.blendType), c.colour)
            << "index " << int(c.index) << " brightness " << int(c.brightness) << " type " << int(c.blendType);
    }

    // A palette written as 0xRRGGBB values reads the same.
    uint32_t codes[16];
    for (std::size_t i = 0; i < 16; ++i) {
        codes[i] = uint32_t(palette[i].r) << 16 | uint32_t(palette[i].g) << 8 | palette[i].b;
    }
    EXPECT_EQ(CRGBPalette16(codes), palette);
}

TEST(PaletteTest, ThirtyTwoEntryLookup) {
    const auto palette = markedPalette<CRGBPalette32>();
    const LookupCase cases[] = {
        { 8, 255, LINEARBLEND, { 1, 1, 1 } },
        { 248, 255, LINEARBLEND, RED },
        // 255: entry 31 with 7/8 of entry 0
        { 255, 255, LINEARBLEND, { 30, 0, 223 } },
        // without the wrap 255 reads index 246: entries 30 and 31, 6/8
        { 255, 255, LINEARBLEND_NOWRAP, { 191, 62, 0 } },
        { 255, 255, NOBLEND, RED },
        { 248, 1, LINEARBLEND, { 2, 0, 0 } },
        { 248, 0, LINEARBLEND, { 0, 0, 0 } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ColorFromPalette(palette, c.index, c.brightness, c.blendType), c.colour)
            << "index " << int(c.index) << " brightness " << int(c.brightness) << " type " << int(c.blendType);
    }
}

TEST(PaletteTest, TwoHundredFiftySixEntryLookup) {
    CRGBPalette256 palette;
    for (int i = 0; i < 256; ++i) {
        palette[i] = CRGB(uint8_t(i), uint8_t(255 - i), 0);
    }
    EXPECT_EQ(ColorFromPalette(palette, 200, 255, NOBLEND), CRGB(200, 55, 0));
    // scale8_video with brightness + 1: 200 × 128 >> 8 = 100, + 1
    EXPECT_EQ(ColorFromPalette(palette, 200, 127, NOBLEND), CRGB(101, 28, 0));
    EXPECT_EQ(ColorFromPalette(palette, 200, 0, NOBLEND), CRGB(1, 1, 0));
}

TEST(PaletteTest, HsvLookupBlendsHueTheShorterWay) {
    CHSVPalette16 palette;
    palette[0] = CHSV(250, 255, 255);
    palette[1] = CHSV(10, 255, 255);
    palette[2] = CHSV(100, 0, 255); // grey: takes its neighbour's hue
    palette[3] = CHSV(200, 255, 255);
    palette[4] = CHSV(10, 255, 255);
    palette[5] = CHSV(140, 255, 255);

    struct Case {
        uint8_t index;
        uint8_t brightness;
        CHSV colour;
    };
    const Case cases[] = {
        // 250 to 10 forward by 16 steps, half way
        { 8, 255, { 2, 253, 253 } },
        // 10 to the grey: the hue stays, saturation halves
        { 24, 255, { 10, 126, 253 } },
        // the grey to 200: the hue is 200 all the way
        { 40, 255, { 200, 127, 253 } },
        // 10 to 140 is 130 steps forward, so backward by 126: 10 − 63
        { 72, 255, { 203, 253, 253 } },
        // brightness scales the value only
        { 64, 128, { 10, 255, 128 } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ColorFromPalette(palette, c.index, c.brightness, LINEARBLEND), c.colour) << "index " << int(c.index);
    }

    CHSVPalette32 wide;
    UpscalePalette(palette, wide);
    EXPECT_EQ(ColorFromPalette(wide, 12, 255, LINEARBLEND),
              CHSV(2, 253, 253)); // entries 1 and 2 are entries 0 and 1 of palette
    CHSVPalette256 full;
    UpscalePalette(palette, full);
    EXPECT_EQ(ColorFromPalette(full, 8, 255, NOBLEND), CHSV(2, 253, 253));
    EXPECT_EQ(ColorFromPalette(full, 8, 128, NOBLEND), CHSV(2, 253, 127));
}

TEST(PaletteTest, UpscalingKeepsEntriesAndBlendsBetween) {
    const auto small = markedPalette<CRGBPalette16>();
    CRGBPalette256 full;
    UpscalePalette(small, full);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(full[i * 16], small[i]) << i;
    }
    EXPECT_EQ(full[255], CRGB(14, 0, 239)); // wraps into entry 0

    CRGBPalette32 doubled;
    UpscalePalette(small, doubled);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(doubled[2 * i], small[i]) << i;
        EXPECT_EQ(doubled[2 * i + 1], small[i]) << i;
    }

    const auto wide = markedPalette<CRGBPalette32>();
    UpscalePalette(wide, full);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(full[i * 8], wide[i]) << i;
    }
    EXPECT_EQ(full[255], CRGB(30, 0, 223));
}

TEST(PaletteTest, PaletteMovesTowardTargetInCountedSteps) {
    CRGBPalette16 dark, light;
    for (int i = 0; i < 16; ++i) {
        light[i] = CRGB(10, 10, 10);
    }

    struct Case {
        const char* what;
        CRGBPalette16 from;
        const CRGBPalette16& to;
        uint8_t maxChanges;
        uint8_t counted;
        CRGB firstEntry, lastEntry;
    };
    CRGBPalette16 one;
    for (int i = 0; i < 16; ++i) {
        one[i] = CRGB(1, 1, 1);
    }
    const Case cases[] = {
        { "rising, all", dark, light, 48, 48, { 1, 1, 1 }, { 1, 1, 1 } },
        { "rising, stopped after five", dark, light, 5, 5, { 1, 1, 1 }, { 0, 0, 0 } },
        { "falling moves two", light, dark, 48, 48, { 8, 8, 8 }, { 8, 8, 8 } },
        { "falling from 1 moves one", one, dark, 48, 48, { 0, 0, 0 }, { 0, 0, 0 } },
        { "no changes allowed", dark, light, 0, 0, { 0, 0, 0 }, { 0, 0, 0 } },
        { "already there", light, light, 48, 0, { 10, 10, 10 }, { 10, 10, 10 } },
    };
    for (const auto& c : cases) {
        CRGBPalette16 current = c.from;
        EXPECT_EQ(nblendPaletteTowardPalette(current, c.to, c.maxChanges), c.counted) << c.what;
        EXPECT_EQ(current[0], c.firstEntry) << c.what;
        EXPECT_EQ(current[15], c.lastEntry) << c.what;
    }
    // Stopped after five: entry 1 has its red and green moved, not its blue.
    CRGBPalette16 partial = dark;
    nblendPaletteTowardPalette(partial, light, 5);
    EXPECT_EQ(partial[1], CRGB(1, 1, 0));
}

TEST(PaletteTest, HeatColourRamp) {
    const std::pair<uint8_t, CRGB> cases[] = {
        { 0, { 0, 0, 0 } },         { 50, { 152, 0, 0 } }, // 191 scaled: 38, ramp 152
        { 100, { 255, 44, 0 } },                           // 75: red full, green ramps
        { 200, { 255, 255, 88 } },                         // 150: red and green full, blue ramps
        { 255, { 255, 255, 252 } },
    };
    for (const auto& [temperature, colour] : cases) {
        EXPECT_EQ(HeatColor(temperature), colour) << int(temperature);
    }
}

} // namespace
