/*
 * Checks the colour arithmetic and conversions on packed 32-bit colours and on arrays of red,
 * green, blue and white bytes. Most tests walk a table of inputs and exact results, so a change in
 * rounding or truncation shows up at once. Output arrays often start with 9 in each byte, which
 * reveals whether a function wrote the white byte or left it alone. Colour balance and gamma work
 * on global state, so their tests run in fixtures that save it before and restore it after each
 * test.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "Colour32.h"

namespace {

// White is the top byte, then red, green and blue: rgbw(255, 0, 0, 200) is 0xC8FF0000. The casts
// come before the shifts, because a byte is otherwise promoted to int and a white of 128 or more
// would reach the sign bit.
constexpr uint32_t rgbw(uint8_t r, uint8_t g, uint8_t b, uint8_t w = 0) {
    return uint32_t(w) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

using Bytes = std::array<uint8_t, 4>;

TEST(Colour32Test, BlendMixesEveryComponent) {
    // With b16 set the amount runs to 65535, otherwise to 255.
    struct Case {
        uint32_t c1, c2;
        uint16_t amount;
        bool b16;
        uint32_t result;
    };
    // Products are summed before the shift. In the fourth row red is (10 × 191 + 50 × 64) >> 8 =
    // 5110 >> 8 = 19. The 16-bit row shifts by 16 and gives red 127 where the 8-bit one gives 126.
    const Case cases[] = {
        // red into blue half way: red (127 × 255) >> 8, blue (128 × 255) >> 8
        { rgbw(255, 0, 0), rgbw(0, 0, 255), 128, false, rgbw(126, 0, 127) },
        { rgbw(255, 0, 0, 200), rgbw(0, 0, 255, 0), 128, false, rgbw(126, 0, 127, 99) },
        { rgbw(255, 0, 0), rgbw(0, 0, 255), 32768, true, rgbw(127, 0, 127) },
        { rgbw(10, 20, 30, 40), rgbw(50, 60, 70, 80), 64, false, rgbw(19, 29, 39, 49) },
        // an 8-bit amount above 255 is the full amount
        { rgbw(10, 20, 30), rgbw(50, 60, 70), 300, false, rgbw(50, 60, 70) },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(color_blend(c.c1, c.c2, c.amount, c.b16), c.result)
            << std::hex << c.c1 << " " << c.c2 << std::dec << " by " << c.amount;
    }
}

// The mixing formula alone would miss the ends: 255 × 255 >> 8 is 254. Both ends must therefore
// come back bit for bit, white included. The fixed seed gives the same 200 pairs on each run.
TEST(Colour32Test, BlendAtZeroAndFullReturnsTheEnds) {
    std::mt19937 random(3);
    for (int i = 0; i < 200; ++i) {
        const uint32_t a = random(), b = random();
        ASSERT_EQ(color_blend(a, b, 0), a);
        ASSERT_EQ(color_blend(a, b, 255), b);
        ASSERT_EQ(color_blend(a, b, 0, true), a);
        ASSERT_EQ(color_blend(a, b, 65535, true), b);
    }
}

// When a sum exceeds 255, all components are scaled by 255 / largest sum. In the second row red
// adds up to 300, so green 100 becomes 100 × 255 / 300 = 85; in the fourth, red becomes 100 × 255
// / 400 = 63. Without overflow the sums stay as they are.
TEST(Colour32Test, AddKeepsTheRatiosWhenItOverflows) {
    const std::array<uint32_t, 3> cases[] = {
        { rgbw(200, 0, 0), rgbw(100, 0, 0), rgbw(255, 0, 0) },
        { rgbw(200, 100, 0), rgbw(100, 0, 0), rgbw(255, 85, 0) },
        { rgbw(10, 20, 30, 1), rgbw(1, 2, 3, 4), rgbw(11, 22, 33, 5) },
        // white counts too: 400 is the largest sum
        { rgbw(100, 0, 0, 200), rgbw(0, 0, 0, 200), rgbw(63, 0, 0, 255) },
        { rgbw(255, 255, 255, 255), rgbw(255, 255, 255, 255), rgbw(255, 255, 255, 255) },
    };
    for (const auto& [a, b, sum] : cases) {
        EXPECT_EQ(color_add(a, b), sum) << std::hex << a << " + " << b;
    }
}

TEST(Colour32Test, HueAndSaturationToRgb) {
    struct Case {
        uint16_t hue;
        uint8_t sat;
        Bytes rgb;
    };
    // The hue circle spans 0 to 65535 in six sixths, so 21845 is 2 sixths, pure green, and 43690
    // is 4 sixths, pure blue. Saturation 0 is white whatever the hue.
    const Case cases[] = {
        { 0, 255, { 255, 0, 0 } },       { 5461, 255, { 255, 127, 0 } },  // h = 0.49998 sixths: t = 127.5 truncated
        { 21845, 255, { 0, 255, 0 } },   { 32768, 255, { 0, 254, 255 } }, // just past 3 sixths: q = 254.99
        { 43690, 255, { 0, 0, 255 } },   { 65535, 255, { 255, 0, 0 } },   // 6 sixths is round again
        { 12345, 0, { 255, 255, 255 } },
    };
    for (const auto& c : cases) {
        Bytes rgb = { 9, 9, 9, 9 };
        colorHStoRGB(c.hue, c.sat, rgb.data());
        EXPECT_EQ(rgb, (Bytes{ c.rgb[0], c.rgb[1], c.rgb[2], 9 })) << c.hue << " (white untouched)";
    }
}

TEST(Colour32Test, KelvinToRgb) {
    // Unlike the hue conversion, this one sets the white byte: it starts at 9 and must end at 0.
    // Up to 6600 K red stays full while blue rises; in the two rows above that blue is full and
    // red falls. 0 K is accepted and gives pure red.
    const std::pair<uint16_t, Bytes> cases[] = {
        { 0, { 255, 0, 0, 0 } },         { 1000, { 255, 68, 0, 0 } },
        { 1900, { 255, 132, 0, 0 } }, // T = 19: still no blue
        { 2700, { 255, 167, 87, 0 } },   { 4000, { 255, 206, 166, 0 } },
        { 6500, { 255, 254, 250, 0 } },  { 6600, { 255, 255, 253, 0 } }, // green 255.6 is limited
        { 10000, { 202, 218, 255, 0 } }, { 40000, { 152, 186, 255, 0 } },
    };
    for (const auto& [kelvin, expected] : cases) {
        Bytes rgb = { 9, 9, 9, 9 };
        colorKtoRGB(kelvin, rgb.data());
        EXPECT_EQ(rgb, expected) << kelvin << " K";
    }
}

TEST(Colour32Test, MiredStepsToRgb) {
    // The rows come in pairs, the highest and the lowest mired value of each step, so both sides
    // of each threshold are covered: 476 still belongs to the warmest step, 475 to the next.
    const std::pair<uint16_t, Bytes> cases[] = {
        { 65535, { 255, 199, 92 } }, { 476, { 255, 199, 92 } },  { 475, { 255, 213, 118 } }, { 426, { 255, 213, 118 } },
        { 425, { 255, 216, 118 } },  { 376, { 255, 216, 118 } }, { 375, { 255, 234, 140 } }, { 326, { 255, 234, 140 } },
        { 325, { 255, 243, 160 } },  { 276, { 255, 243, 160 } }, { 275, { 250, 255, 188 } }, { 226, { 250, 255, 188 } },
        { 225, { 247, 255, 215 } },  { 176, { 247, 255, 215 } }, { 175, { 237, 255, 239 } }, { 0, { 237, 255, 239 } },
    };
    for (const auto& [mired, expected] : cases) {
        Bytes rgb = { 0, 0, 0, 0 };
        colorCTtoRGB(mired, rgb.data());
        EXPECT_EQ(rgb, expected) << mired << " mired";
    }
}

TEST(Colour32Test, CieXyConversions) {
    // RGB to xy and back: the brightest component comes back at full scale
    // (254: 1.055 − 0.055 is just below 1 in single precision), the others near 0.
    const std::pair<Bytes, Bytes> roundTrips[] = {
        { { 255, 0, 0 }, { 254, 0, 0 } },
        { { 0, 255, 0 }, { 0, 254, 0 } },
        { { 0, 0, 255 }, { 0, 0, 254 } },
    };
    for (const auto& [rgb, back] : roundTrips) {
        float xy[2] = { -1, -1 };
        colorRGBtoXY(rgb.data(), xy);
        Bytes out = { 0, 0, 0, 0 };
        // The xy pair carries no brightness, so a colour can only come back scaled to its
        // brightest component. The pure primaries used here are already at full scale.
        colorXYtoRGB(xy[0], xy[1], out.data());
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(out[i], back[i], 1)
                << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]) << " [" << i << "]";
        }
    }
    float red[2];
    const uint8_t redRgb[3] = { 255, 0, 0 };
    colorRGBtoXY(redRgb, red);
    // x and y add up to 0.999907, which leaves almost nothing for z, as expected of a pure red.
    EXPECT_NEAR(red[0], 0.700606f, 1e-5);
    EXPECT_NEAR(red[1], 0.299301f, 1e-5);

    // D65 white is nearly white; a warm point has less blue than green.
    Bytes white = {}, warm = {};
    colorXYtoRGB(0.3127f, 0.3290f, white.data());
    EXPECT_GE(white[0], 244);
    EXPECT_GE(white[1], 253);
    EXPECT_GE(white[2], 253);
    colorXYtoRGB(0.5f, 0.4f, warm.data());
    EXPECT_GE(warm[0], 254);
    EXPECT_NEAR(warm[1], 182, 1);
    EXPECT_NEAR(warm[2], 96, 1);
}

TEST(Colour32Test, CieXyOutsideTheGamutGivesDefinedBytes) {
    // Far red beyond the primaries makes green negative; y = 0 divides by
    // zero. Both must end as bytes, not as an undefined cast.
    Bytes rgb = { 9, 9, 9, 9 };
    colorXYtoRGB(0.7f, 0.299f, rgb.data());
    EXPECT_GE(rgb[0], 254);
    EXPECT_EQ(rgb[1], 0);
    EXPECT_EQ(rgb[3], 9);
    // Only the white byte is checked, since no particular colour is expected of these points. NaN
    // fails each ordered comparison, so a limit built from comparisons can let it through to the
    // cast.
    for (auto [x, y] :
         { std::pair{ 0.3f, 0.0f }, std::pair{ 0.0f, 0.0f }, std::pair{ NAN, 0.5f }, std::pair{ 5.0f, -3.0f } }) {
        rgb = { 9, 9, 9, 9 };
        colorXYtoRGB(x, y, rgb.data());
        EXPECT_EQ(rgb[3], 9) << x << "," << y;
    }
}

TEST(Colour32Test, DecimalOrHexadecimalText) {
    struct Case {
        const char* text;
        Bytes rgbw;
    };
    // A leading #, h or H selects hexadecimal, anything else is read as decimal: 16711680 is
    // 0xFF0000. The number is a packed colour, so the top byte 0x12 of H12345678 lands in white,
    // the last array element. Text without digits counts as 0 and still overwrites all four bytes.
    const Case cases[] = {
        { "#FF8000", { 255, 128, 0, 0 } },
        { "hff8000", { 255, 128, 0, 0 } },
        { "H12345678", { 0x34, 0x56, 0x78, 0x12 } },
        { "16711680", { 255, 0, 0, 0 } },
        { "255", { 0, 0, 255, 0 } },
        { "#", { 0, 0, 0, 0 } },
        { "red", { 0, 0, 0, 0 } },
    };
    for (const auto& c : cases) {
        Bytes rgb = { 9, 9, 9, 9 };
        colorFromDecOrHexString(rgb.data(), c.text);
        EXPECT_EQ(rgb, c.rgbw) << c.text;
    }
    // Empty text and a null pointer are no colour at all: the array keeps its contents.
    for (const char* nothing : { "", static_cast<const char*>(nullptr) }) {
        Bytes rgb = { 9, 9, 9, 9 };
        colorFromDecOrHexString(rgb.data(), nothing);
        EXPECT_EQ(rgb, (Bytes{ 9, 9, 9, 9 }));
    }
}

TEST(Colour32Test, HexadecimalText) {
    struct Case {
        const char* text;
        bool accepted;
        Bytes rgbw;
    };
    const Bytes untouched = { 9, 9, 9, 9 };
    // Only six or eight digits are accepted. Eight digits fill the array in reading order, so 0x12
    // is red and 0x78 white, unlike the packed order of colorFromDecOrHexString. Six digits leave
    // white alone, and refused text leaves all four bytes alone.
    const Case cases[] = {
        { "FF8000", true, { 255, 128, 0, 9 } },
        { "ff8000", true, { 255, 128, 0, 9 } },
        { "12345678", true, { 0x12, 0x34, 0x56, 0x78 } },
        { "FFFFF", false, untouched },
        { "FFFFFFF", false, untouched },
        { "FFFFFFFFF", false, untouched },
        { "FFFFFFFFFFFFFFFFFFFF", false, untouched },
        { "", false, untouched },
        // not all digits: a stray character would otherwise end the number early
        { "FF80ZZ", false, untouched },
        { "0x1234", false, untouched },
        { "#FF800", false, untouched },
        { nullptr, false, untouched },
    };
    for (const auto& c : cases) {
        Bytes rgb = untouched;
        EXPECT_EQ(colorFromHexString(rgb.data(), c.text), c.accepted) << (c.text ? c.text : "(null)");
        EXPECT_EQ(rgb, c.rgbw) << (c.text ? c.text : "(null)");
    }
}

TEST(Colour32Test, MinAndMaxOfFloats) {
    EXPECT_EQ(minf(1.5f, -2.0f), -2.0f);
    EXPECT_EQ(maxf(1.5f, -2.0f), 1.5f);
}

// Restores the colour-balance state the tests change.
class ColourBalanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Temperature and correction are saved and restored together, so that later tests find a
        // pair that belongs together.
        savedKelvin = lastKelvin;
        std::memcpy(savedCorrection, correctionRGB, sizeof(savedCorrection));
    }
    void TearDown() override {
        lastKelvin = savedKelvin;
        std::memcpy(correctionRGB, savedCorrection, sizeof(savedCorrection));
    }
    uint16_t savedKelvin = 0;
    uint8_t savedCorrection[4] = {};
};

TEST_F(ColourBalanceTest, ScalesRgbByTheTemperatureAndKeepsWhite) {
    // 1900 K is (255, 132, 0).
    EXPECT_EQ(colorBalanceFromKelvin(1900, rgbw(255, 255, 255, 0x80)), rgbw(255, 132, 0, 0x80));
    EXPECT_EQ(lastKelvin, 1900);
    // Components are scaled by the correction / 255 and truncated: 200 × 132 / 255 = 103.5 gives
    // 103, and blue × 0 gives 0. The temperature is the same as in the call before; the next call
    // changes it and must get a new correction.
    EXPECT_EQ(colorBalanceFromKelvin(1900, rgbw(100, 200, 50)), rgbw(100, 103, 0));
    // 10000 K is (202, 218, 255).
    EXPECT_EQ(colorBalanceFromKelvin(10000, rgbw(255, 100, 10, 7)), rgbw(202, 85, 10, 7));
    EXPECT_EQ(lastKelvin, 10000);
}

TEST(Colour32Test, ApproximateKelvinOfRgb) {
    struct Case {
        uint8_t r, b;
        uint16_t kelvin;
    };
    // With red 255, s is the blue; with blue 255, s is the red.
    const Case cases[] = {
        { 255, 0, 1900 },   { 255, 32, 2092 },  { 255, 33, 2100 },  { 255, 71, 2480 },  { 255, 72, 2492 },
        { 255, 100, 2884 }, { 255, 101, 2900 }, { 255, 131, 3380 }, { 255, 132, 3398 }, { 255, 158, 3892 },
        { 255, 159, 3906 }, { 255, 185, 4478 }, { 255, 186, 4500 }, { 255, 209, 5075 }, { 255, 210, 5100 },
        { 255, 229, 5670 }, { 255, 230, 5700 }, { 255, 254, 6516 }, { 128, 128, 6550 }, { 0, 0, 6550 },
        { 254, 255, 6600 }, { 226, 255, 8000 }, { 225, 255, 8080 }, { 224, 255, 8166 }, { 200, 255, 10091 },
        { 0, 255, 10091 },  { 128, 64, 3316 },
    };
    for (const auto& c : cases) {
        // Green 77 and white 99 are the same in each call; the result depends on red and blue.
        EXPECT_EQ(approximateKelvinFromRGB(rgbw(c.r, 77, c.b, 99)), c.kelvin) << int(c.r) << "/" << int(c.b);
    }
}

// Restores the gamma table the tests change.
class GammaTest : public ::testing::Test {
protected:
    // The copy is also the reference for StartTableIsGamma2Point8, which therefore needs each test
    // in this fixture to put the table back.
    void SetUp() override { std::memcpy(saved, gammaT, sizeof(saved)); }
    void TearDown() override { std::memcpy(gammaT, saved, sizeof(saved)); }
    uint8_t saved[256] = {};
};

TEST_F(GammaTest, StartTableIsGamma2Point8) {
    EXPECT_EQ(gamma8(0), 0);
    // 255 × (27 / 255)^2.8 is 0.47 and rounds to 0; 28 gives 0.53 and is the first input to round
    // to 1.
    EXPECT_EQ(gamma8(27), 0);
    EXPECT_EQ(gamma8(28), 1);
    EXPECT_EQ(gamma8(128), 37);
    EXPECT_EQ(gamma8(255), 255);
    calcGammaTable(2.8f);
    EXPECT_EQ(0, std::memcmp(gammaT, saved, sizeof(saved))) << "the written-out table is not what 2.8 computes";
}

TEST_F(GammaTest, TableFollowsTheGamma) {
    calcGammaTable(1.0f);
    for (int v = 0; v < 256; ++v) {
        ASSERT_EQ(gamma8(uint8_t(v)), v);
    }
    calcGammaTable(2.0f);
    EXPECT_EQ(gamma8(128), 64);            // 64.25 + 0.5
    EXPECT_EQ(gamma8(100), 39);            // 39.22 + 0.5
    EXPECT_EQ(gamma8(12), 1);              // 0.56 + 0.5
    // Takes its own gamma instead of the table, which holds 2.0 at this point and would give 157
    // for 200.
    EXPECT_EQ(gamma8_cal(200, 0.5f), 226); // 225.83 + 0.5
}

TEST_F(GammaTest, ThirtyTwoBitColoursPassUnchanged) {
    calcGammaTable(2.0f);
    // The table for 2.0 is in force and would turn 0x80 into 0x40, so unchanged results show that
    // gamma32 does not apply it.
    for (uint32_t colour : { 0u, 0x80808080u, 0x00FF7F01u, 0xFFFFFFFFu, 0x12345678u }) {
        EXPECT_EQ(gamma32(colour), colour) << std::hex << colour;
    }
}

} // namespace
