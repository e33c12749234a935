/*
 * Checks the palette side of the effect engine: the name list, the gradient tables, the step from
 * a gradient to sixteen entries, what a palette index loads, and the colour wheel, random and beat
 * helpers. Tests that need a segment build a small model and a strip, make the strip current and
 * question its first segment. Results also hang on shared state, the hand-moved clock and random
 * globals such as rand16seed, which tests of exact draws set first.
 */
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineEnvironment.h"
#include "GradientPalettes.h"
#include "overlays/effectlib/ColourPrinters.h"
#include "overlays/effectlib/EngineTestSupport.h"

using enginetest::EngineFixture;
using enginetest::FakeClock;

namespace {

std::vector<std::string> paletteNames() {
    // every run between a pair of double quotes is one name
    std::vector<std::string> names;
    const std::string text = JSON_palette_names;
    for (size_t i = text.find('"'); i != std::string::npos; i = text.find('"', i)) {
        const size_t end = text.find('"', i + 1);
        if (end == std::string::npos) {
            break;
        }
        names.push_back(text.substr(i + 1, end - i - 1));
        // Steps over the closing quote, which the next search would otherwise take for an opening
        // one and return the commas between the names.
        i = end + 1;
    }
    return names;
}

// Gradient fills step in 8.8 fixed point: their last entry may fall a step short.
bool near(const CRGB& a, const CRGB& b) {
    return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
}

// Adds load(), which builds a new model and strip for each call, so palettes that come out equal
// across calls owe nothing to a shared segment. Its defaults make the three colour slots red,
// green and blue in place of the colours makeStrip gives.
class EnginePaletteTest : public EngineFixture {
protected:
    // The palette a segment of the given mode shows for the palette index.
    CRGBPalette16 load(uint8_t palette, uint8_t mode = 0, uint32_t c0 = 0xFF0000, uint32_t c1 = 0x00FF00,
                       uint32_t c2 = 0x0000FF) {
        PixelOverlayModel& m = model(4, 1);
        auto s = makeStrip(m);
        CurrentStrip scope(*s);
        Segment& seg = s->getSegment(0);
        seg.mode = mode;
        seg.colors[0] = c0;
        seg.colors[1] = c1;
        seg.colors[2] = c2;
        CRGBPalette16 p;
        return seg.loadPalette(p, palette);
    }
};

TEST_F(EnginePaletteTest, NamesInIndexOrder) {
    const std::vector<std::string> names = paletteNames();
    // Stops the test on a wrong count, since the table below indexes names directly, up to 73.
    ASSERT_EQ(names.size(), 74u);
    EXPECT_EQ(std::string(JSON_palette_names).substr(0, 2), "[\n");
    EXPECT_EQ(std::string(JSON_palette_names).back(), ']');
    const struct {
        size_t index;
        const char* name;
    } fixed[] = {
        { 0, "Default" },
        { 1, "* Random Smooth \u263e" },
        { 2, "* Color 1" },
        { 3, "* Colors 1&2" },
        { 4, "* Color Gradient" },
        { 5, "* Colors Only" },
        { 6, "Party" },
        { 7, "Cloud" },
        { 8, "Lava" },
        { 9, "Ocean" },
        { 10, "Forest" },
        { 11, "Rainbow" },
        { 12, "Rainbow Bands" },
        { 13, "Sunset" },
        { 20, "Pastel" },
        { 26, "Beech" },
        { 35, "Fire" },
        { 43, "Yelblu" },
        { 70, "Candy2" },
        { 71, "Audio Responsive Ratio \u263e" },
        { 72, "Audio Responsive Hue \u263e" },
        { 73, "* Random Cycle" },
    };
    for (const auto& f : fixed) {
        EXPECT_EQ(names[f.index], f.name);
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // a newline after every tenth name
    EXPECT_EQ(std::count(JSON_palette_names, JSON_palette_names + strlen(JSON_palette_names), '\n'), 9);
}

TEST_F(EnginePaletteTest, GradientDefinitionsEndAtTheLastPosition) {
    for (int i = 0; i < GRADIENT_PALETTE_COUNT; ++i) {
        const GradientDefinition& g = gGradientPalettes[i];
        // A point is four bytes, a position and then red, green and blue. The size checks are
        // assertions because the lines below read the first and the last point. Entry i belongs to
        // palette i + 13, so entry 7 is palette 20 and entry 30 is palette 43.
        ASSERT_EQ(g.size % 4, 0u) << i;
        ASSERT_GE(g.size, 8u) << i;
        EXPECT_EQ(g.points[0], 0) << "palette " << i + 13;
        EXPECT_EQ(g.points[g.size - 4], 255) << "palette " << i + 13;
        for (size_t k = 4; k < g.size; k += 4) {
            EXPECT_LT(g.points[k - 4], g.points[k]) << "palette " << i + 13;
        }
    }
    // Sunset_Yellow_gp (20) and Blue_Cyan_Yellow_gp (43)
    EXPECT_EQ(std::vector<uint8_t>(gGradientPalettes[7].points, gGradientPalettes[7].points + 4),
              (std::vector<uint8_t>{ 0, 10, 62, 123 }));
    EXPECT_EQ(std::vector<uint8_t>(gGradientPalettes[30].points, gGradientPalettes[30].points + 4),
              (std::vector<uint8_t>{ 0, 0, 0, 255 }));
}

TEST_F(EnginePaletteTest, GradientToSixteenEntries) {
    // two points: one gradient over every entry
    // two points: entry 0 holds the first colour, and with fewer than 16
    // points the gradient starts one entry after it
    const uint8_t two[] = { 0, 0, 0, 0, 255, 240, 120, 15 };
    const CRGBPalette16 p = paletteFromGradient(two, sizeof(two));
    EXPECT_EQ(p[0], CRGB(0, 0, 0));
    EXPECT_EQ(p[1], CRGB(0, 0, 0));
    EXPECT_TRUE(near(p[15], CRGB(240, 120, 15)));
    // Entries 0 and 1 are both the first colour, so the climb is checked from entry 2 on: 240
    // spread over the 14 steps from entry 1 to entry 15 is about 17 a step.
    for (size_t i = 2; i < 16; ++i) {
        EXPECT_GT(p[i].r, p[i - 1].r) << i;
    }
    // a single colour
    const uint8_t single[] = { 255, 1, 2, 3 };
    const CRGBPalette16 q = paletteFromGradient(single, sizeof(single));
    for (const CRGB& c : q.entries) {
        EXPECT_EQ(c, CRGB(1, 2, 3));
    }
    // a point sharing an entry with the one before moves on one entry
    const uint8_t close[] = { 0, 255, 0, 0, 8, 0, 255, 0, 255, 0, 0, 255 };
    // Sixteen positions share an entry, so position 8 falls into entry 0 just as position 0 does.
    // Red takes entries 0 and 1, and green is pushed on to entry 2.
    const CRGBPalette16 r = paletteFromGradient(close, sizeof(close));
    EXPECT_EQ(r[0], CRGB(255, 0, 0));
    EXPECT_EQ(r[1], CRGB(255, 0, 0));
    EXPECT_EQ(r[2], CRGB(0, 255, 0));
    EXPECT_TRUE(near(r[15], CRGB(0, 0, 255)));
}

TEST_F(EnginePaletteTest, PaletteIndexesByTheirMeaning) {
    const CRGB red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255);
    // Palette 0 depends on the mode of the segment: modes 66, 67, 69, 78 and 87 bring a palette of
    // their own, while mode 0 gets the party colours.
    EXPECT_EQ(load(0, 0), PartyColors_p); // the default of most modes
    EXPECT_EQ(load(0, 66), load(35));     // Fire
    EXPECT_EQ(load(0, 67), load(26));
    EXPECT_EQ(load(0, 69), OceanColors_p);
    EXPECT_EQ(load(0, 78), load(3));
    EXPECT_EQ(load(0, 87), RainbowColors_p);
    EXPECT_EQ(load(8), LavaColors_p);
    EXPECT_EQ(load(12), RainbowStripeColors_p);
    EXPECT_EQ(load(20)[0], CRGB(10, 62, 123));
    EXPECT_EQ(load(100), PartyColors_p); // no palette there: as 0
    EXPECT_EQ(load(250), PartyColors_p); // no custom palettes

    const CRGBPalette16 one = load(2);
    for (const CRGB& c : one.entries) {
        EXPECT_EQ(c, red);
    }
    const CRGBPalette16 twoColours = load(3);
    EXPECT_EQ(twoColours[0], red);
    EXPECT_TRUE(near(twoColours[15], green));
    const CRGBPalette16 gradient = load(4);
    EXPECT_EQ(gradient[0], blue);
    EXPECT_TRUE(near(gradient[15], red));

    const CRGBPalette16 three = load(5);
    for (size_t i = 0; i < 16; ++i) {
        // Three colours take five entries each, 0 to 4, 5 to 9 and 10 to 14; entry 15 returns to
        // the first colour, so the palette closes on itself.
        EXPECT_EQ(three[i], i < 5 ? red : i < 10 ? green : i < 15 ? blue : red) << i;
    }
    // A third colour of 0 counts as not set, and the other two share the entries eight and eight.
    const CRGBPalette16 onlyTwo = load(5, 0, 0xFF0000, 0x00FF00, 0);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(onlyTwo[i], i < 8 ? red : green) << i;
    }
}

TEST_F(EnginePaletteTest, RandomPalettesChangeWheneverTimeHasPassed) {
    // With a change time of 0 a single millisecond is enough for a new palette; with a longer one
    // the one-millisecond steps below would not bring a change.
    ASSERT_EQ(randomPaletteChangeTime, 0);
    const CRGBPalette16 first = load(73);
    // This is a second strip, so the random palette is kept outside the segment that asked for it.
    EXPECT_EQ(load(73), first); // the same millisecond
    clock.advance(1);
    const CRGBPalette16 second = load(73);
    EXPECT_NE(second, first);
    EXPECT_EQ(load(1), second); // palette 1 starts from the palette before the change
    clock.advance(1);
    EXPECT_NE(load(1), second);
}

TEST_F(EnginePaletteTest, ColourWheelAndPaletteLookups) {
    PixelOverlayModel& m = model(16, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    Segment& seg = s->getSegment(0);
    const struct {
        uint8_t pos;
        uint32_t colour;
    } wheel[] = { { 0, 0xFF0000 }, { 85, 0x00FF00 }, { 170, 0x0000FF }, { 42, 0x817E00 }, { 254, 0xFC0003 } };
    // Each third of the wheel is 85 positions long and trades one colour for the next in steps of
    // 3: position 42 gives green 42 × 3 = 126 (0x7E) and red 255 - 126 = 129 (0x81).
    for (const auto& w : wheel) {
        EXPECT_EQ(seg.color_wheel(w.pos), w.colour) << int(w.pos);
    }

    // palette 0: the colour slots
    EXPECT_EQ(seg.color_from_palette(7, true, true, 0), 0xFF0000u);
    EXPECT_EQ(seg.color_from_palette(7, true, true, 1), 0x0000FFu);
    EXPECT_EQ(seg.color_from_palette(7, true, true, 0, 128), 0x800000u); // 255 × 128 / 256 + 1
    // a palette: mapped over the virtual length
    seg.palette = 12;
    EXPECT_EQ(seg.color_from_palette(0, true, true, 0), Segment::toColour(RainbowStripeColors_p[0]));
    EXPECT_EQ(seg.color_from_palette(15, true, true, 0), seg.color_from_palette(255, false, true, 0));
    EXPECT_EQ(seg.color_from_palette(32, false, true, 0), Segment::toColour(RainbowStripeColors_p[2]));
    EXPECT_EQ(seg.color_wheel(0), 0xFF0000u);
    seg.palette = 2;
    // With a palette set the wheel reads the palette, here red throughout, where the bare wheel at
    // 96 would give a mix of green and blue.
    EXPECT_EQ(seg.color_wheel(96), 0xFF0000u);
}

TEST_F(EnginePaletteTest, RandomWheelIndexKeepsAwayFromTheLastOne) {
    PixelOverlayModel& m = model(4, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    Segment& seg = s->getSegment(0);
    for (int pos = 0; pos < 256; pos += 5) {
        for (int k = 0; k < 20; ++k) {
            const int r = seg.get_random_wheel_index(uint8_t(pos));
            const int d = std::abs(pos - r);
            // The distance is taken the short way round: for 10 and 250 it is 255 - 240 = 15,
            // which would fail. The new index must be at least 42 away.
            ASSERT_GT(std::min(d, 255 - d), 41) << pos << " " << r;
        }
    }
    uint8_t rgb[3] = { 0, 0, 0 };
    const uint8_t last = lastRandomIndex;
    setRandomColor(rgb);
    EXPECT_NE(lastRandomIndex, last);
    EXPECT_TRUE(rgb[0] == 255 || rgb[1] == 255 || rgb[2] == 255);
}

TEST(EngineRandomTest, DrawsFollowTheSeed) {
    rand16seed = 1;
    // seed 1 × 2053 + 13849 = 15902 = 0x3E1E: 0x1E + 0x3E
    EXPECT_EQ(random8(), uint8_t(0x1E + 0x3E));
    EXPECT_EQ(rand16seed, 15902);
    // Each draw moves the seed on, so it is put back to get the same first draw, 30 + 62 = 92;
    // scaled to a limit of 255 that is 92 × 255 / 256 = 91.
    rand16seed = 1;
    EXPECT_EQ(random8(255), uint8_t((0x1E + 0x3E) * 255 / 256));
    for (int i = 0; i < 200; ++i) {
        const uint8_t v = random8(10, 20);
        ASSERT_GE(v, 10);
        ASSERT_LT(v, 20);
    }
    EXPECT_EQ(random8(0), 0);
}

TEST(EngineRandomTest, BeatsRiseAndFallWithinTheirRange) {
    enginetest::FakeClock clock(0);
    EXPECT_EQ(sin8(0), 128);
    EXPECT_EQ(sin8(64), 255);
    EXPECT_EQ(sin8(192), 0);
    EXPECT_EQ(beat8(60), 0);
    clock.now = 250; // a quarter beat at 60 a minute
    EXPECT_EQ(beat8(60), 64);
    EXPECT_EQ(beatsin8(60, 10, 20), 19); // 10 + 255 × 10 / 256
    clock.now = 750;
    EXPECT_EQ(beatsin8(60, 10, 20), 10);
}

} // namespace
