/*
 * Checks the conversions between CHSV and CRGB in both directions. Tables of exact colours pin the
 * forward maps, and the array forms are then compared with the single-colour forms, so they lean
 * on those tables. The approximate inverse is tried on a few known colours and then in a round
 * trip through the rainbow map, where a failure can come from either direction. The tests share
 * two small case structs but no state, so their order is free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "HsvConversion.h"
#include "overlays/effectlib/ColourPrinters.h"

namespace {

struct HsvCase {
    CHSV hsv;
    CRGB rgb;
};

TEST(HsvConversionTest, RainbowMapsHueSaturationAndValue) {
    const HsvCase cases[] = {
        // one point in each eighth of the circle
        { { 0, 255, 255 }, { 255, 0, 0 } },
        { { 32, 255, 255 }, { 171, 85, 0 } },
        { { 64, 255, 255 }, { 171, 170, 0 } },
        { { 96, 255, 255 }, { 0, 255, 0 } },
        { { 128, 255, 255 }, { 0, 171, 85 } },
        { { 160, 255, 255 }, { 0, 0, 255 } },
        { { 192, 255, 255 }, { 85, 0, 171 } },
        { { 224, 255, 255 }, { 170, 0, 85 } },
        // the end of an eighth: offset 31 gives third 82 and twothirds 164
        { { 31, 255, 255 }, { 173, 82, 0 } },
        { { 95, 255, 255 }, { 7, 252, 0 } },
        { { 255, 255, 255 }, { 252, 0, 3 } },
        // saturation: 0 is white, 128 lifts the dark components by desat 64
        { { 0, 0, 255 }, { 255, 255, 255 } },
        { { 0, 128, 255 }, { 255, 64, 64 } },
        // value: 128 gives v = 65, each lit component scale8(c, 65) + 1
        { { 0, 255, 128 }, { 65, 0, 0 } },
        { { 0, 255, 0 }, { 0, 0, 0 } },
        { { 0, 0, 1 }, { 1, 1, 1 } },
    };
    for (const auto& c : cases) {
        // Starts as a colour that no case expects, so a conversion that leaves out unwritten fails
        // even where black is the answer.
        CRGB out(1, 2, 3);
        hsv2rgb_rainbow(c.hsv, out);
        EXPECT_EQ(out, c.rgb) << "hue " << int(c.hsv.hue) << " sat " << int(c.hsv.sat) << " val " << int(c.hsv.val);
    }
}

TEST(HsvConversionTest, RainbowKeepsEveryLitColourLit) {
    for (int hue = 0; hue < 256; ++hue) {
        for (int sat : { 0, 1, 128, 254, 255 }) {
            for (int val = 0; val < 256; ++val) {
                CRGB out;
                hsv2rgb_rainbow(CHSV(uint8_t(hue), uint8_t(sat), uint8_t(val)), out);
                // Small values are the risk: scaling by them rounds down to 0 unless the
                // conversion lifts the result again. Value 1 must still give light, and value 0
                // must give black at any hue and saturation.
                const bool lit = out != CRGB();
                ASSERT_EQ(lit, val != 0) << hue << "/" << sat << "/" << val;
            }
        }
    }
}

TEST(HsvConversionTest, RawAndSpectrumMaps) {
    const HsvCase raw[] = {
        { { 0, 255, 255 }, { 251, 0, 0 } },
        { { 63, 255, 255 }, { 0, 251, 0 } },
        { { 64, 255, 255 }, { 0, 251, 0 } },
        { { 128, 255, 255 }, { 0, 0, 251 } },
        { { 191, 255, 255 }, { 251, 0, 0 } },
        // floor 199 and amplitude 1: a grey
        { { 0, 0, 200 }, { 199, 199, 199 } },
        { { 32, 255, 128 }, { 62, 64, 0 } },
    };
    for (const auto& c : raw) {
        CRGB viaRaw, viaC;
        hsv2rgb_raw(c.hsv, viaRaw);
        hsv2rgb_raw_C(c.hsv, viaC);
        EXPECT_EQ(viaRaw, c.rgb) << "hue " << int(c.hsv.hue);
        EXPECT_EQ(viaC, c.rgb) << "hue " << int(c.hsv.hue);
    }
    // The spectrum squeezes 255 into 190 of the raw circle.
    CRGB spectrum;
    // Raw hue 190 is one step short of 191, which the raw table maps to pure red, so 3 of blue
    // remains and red is 247, not 251.
    hsv2rgb_spectrum(CHSV(255, 255, 255), spectrum);
    EXPECT_EQ(spectrum, CRGB(247, 0, 3));
    hsv2rgb_spectrum(CHSV(0, 255, 255), spectrum);
    EXPECT_EQ(spectrum, CRGB(251, 0, 0));
}

TEST(HsvConversionTest, ArrayFormsConvertEveryEntry) {
    std::vector<CHSV> hsv;
    for (int i = 0; i < 40; ++i) {
        hsv.emplace_back(uint8_t(i * 7), uint8_t(255 - i * 3), uint8_t(100 + i * 2));
    }
    using One = void (*)(const CHSV&, CRGB&) noexcept;
    using Many = void (*)(const CHSV*, CRGB*, int) noexcept;
    // Each name stands twice, and the pointer types One and Many pick the single-colour or the
    // array overload. As noexcept belongs to a function's type, an overload without it would not
    // compile here.
    const std::pair<One, Many> forms[] = {
        { hsv2rgb_rainbow, hsv2rgb_rainbow },
        { hsv2rgb_raw, hsv2rgb_raw },
        { hsv2rgb_spectrum, hsv2rgb_spectrum },
    };
    for (const auto& [one, many] : forms) {
        // The spare entry at the end keeps 9, 9, 9 as long as the array form stops at the given
        // count.
        std::vector<CRGB> out(hsv.size() + 1, CRGB(9, 9, 9));
        many(hsv.data(), out.data(), int(hsv.size()));
        for (std::size_t i = 0; i < hsv.size(); ++i) {
            CRGB expected;
            one(hsv[i], expected);
            EXPECT_EQ(out[i], expected) << i;
        }
        EXPECT_EQ(out.back(), CRGB(9, 9, 9)) << "wrote past the end";
    }
}

struct RgbCase {
    CRGB rgb;
    CHSV hsv;
};

TEST(HsvConversionTest, ApproximateInverseOfKnownColours) {
    // The root undoes the squaring in the rainbow map, where value 128 gives 128 × 128 / 256 + 1 =
    // 65. For grey 128 it is the root of 32768, so 181.
    const RgbCase cases[] = {
        { { 255, 0, 0 }, { 0, 255, 255 } },
        { { 0, 255, 0 }, { 96, 255, 255 } },
        { { 0, 0, 255 }, { 160, 255, 255 } },
        { { 0, 0, 0 }, { 0, 0, 0 } },
        // greys: no hue, the value from the square root of desat × 256
        { { 255, 255, 255 }, { 0, 0, 255 } },
        { { 128, 128, 128 }, { 0, 0, 181 } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rgb2hsv_approximate(c.rgb), c.hsv) << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b);
    }
}

TEST(HsvConversionTest, ApproximateInverseFindsRainbowHuesNearly) {
    // The approximation is off by one step at most on the full rainbow.
    constexpr int HUE_TOLERANCE = 1;
    for (int hue = 0; hue < 256; ++hue) {
        CRGB rgb;
        hsv2rgb_rainbow(CHSV(uint8_t(hue), 255, 255), rgb);
        const CHSV back = rgb2hsv_approximate(rgb);
        // Hues lie on a circle, so the difference is taken modulo 256 and read as signed: hue 255
        // coming back as 0 gives −255, as a byte 1, and so a distance of 1.
        const int distance = std::abs(int8_t(uint8_t(back.hue - hue)));
        EXPECT_LE(distance, HUE_TOLERANCE) << "hue " << hue << " came back as " << int(back.hue);
        EXPECT_GE(back.sat, 250) << hue;
        EXPECT_GE(back.val, 250) << hue;
    }
}

} // namespace
