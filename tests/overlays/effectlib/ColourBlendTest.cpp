/*
 * Checks the blending of RGB and HSV colours, singly and in arrays. blend returns or fills a new
 * colour, while nblend changes its first argument in place, and the tests hold the two against
 * each other. The amount runs from 0, the first colour, to 255, the second. For HSV a direction
 * code also decides which way round the hue circle the blend travels.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ColourBlend.h"
#include "overlays/effectlib/ColourPrinters.h"

namespace {

constexpr TGradientDirectionCode ALL_DIRECTIONS[] = { FORWARD_HUES, BACKWARD_HUES, SHORTEST_HUES, LONGEST_HUES };

TEST(ColourBlendTest, BlendsAtZeroAndFullReturnTheirEnds) {
    const std::vector<std::pair<CRGB, CRGB>> rgbPairs = { { { 0, 0, 0 }, { 255, 255, 255 } },
                                                          { { 200, 10, 99 }, { 3, 250, 128 } },
                                                          { { 1, 2, 3 }, { 1, 2, 3 } } };
    for (const auto& [a, b] : rgbPairs) {
        // Must be exact: scaling by the amount alone would lose a little, as the RGB test shows
        // with 255 becoming 253 at amount 1.
        EXPECT_EQ(blend(a, b, 0), a);
        EXPECT_EQ(blend(a, b, 255), b);
        CRGB existing = a;
        EXPECT_EQ(nblend(existing, b, 255), b);
    }
    const std::vector<std::pair<CHSV, CHSV>> hsvPairs = { { { 10, 255, 255 }, { 250, 0, 0 } },
                                                          { { 200, 128, 3 }, { 60, 17, 240 } } };
    for (const auto& [a, b] : hsvPairs) {
        for (auto direction : ALL_DIRECTIONS) {
            EXPECT_EQ(blend(a, b, 0, direction), a);
            EXPECT_EQ(blend(a, b, 255, direction), b);
        }
    }
}

TEST(ColourBlendTest, RgbComponentsMixByTheAmount) {
    // scale8(existing, 255 − amount) + scale8(overlay, amount)
    EXPECT_EQ(blend(CRGB(200, 0, 100), CRGB(0, 200, 100), 128), CRGB(99, 100, 99));
    EXPECT_EQ(blend(CRGB(255, 255, 255), CRGB(0, 0, 0), 1), CRGB(253, 253, 253));
    CRGB existing(40, 80, 120);
    nblend(existing, CRGB(240, 0, 20), 64);
    EXPECT_EQ(existing, CRGB(89, 59, 94));
}

TEST(ColourBlendTest, HueMovesInTheAskedDirection) {
    struct Case {
        uint8_t from, to;
        TGradientDirectionCode direction;
        uint8_t hue;
    };
    // Amount 128 goes half of the distance, and the hue wraps at 256. Forward from 10 to 250 is 10
    // + 120 = 130; backward from 10 to 50 is 10 − 108 = −98, which wraps to 158.
    const Case cases[] = {
        // 10 to 250: forward is 240 steps, backward 16
        { 10, 250, FORWARD_HUES, 130 },
        { 10, 250, BACKWARD_HUES, 2 },
        { 10, 250, SHORTEST_HUES, 2 },
        { 10, 250, LONGEST_HUES, 130 },
        // 10 to 50: forward is 40 steps, backward 216
        { 10, 50, FORWARD_HUES, 30 },
        { 10, 50, BACKWARD_HUES, 158 },
        { 10, 50, SHORTEST_HUES, 30 },
        { 10, 50, LONGEST_HUES, 158 },
        // exactly opposite: the shortest way counts as backward
        { 0, 128, SHORTEST_HUES, 192 },
        { 0, 128, LONGEST_HUES, 64 },
    };
    for (const auto& c : cases) {
        const CHSV result = blend(CHSV(c.from, 200, 100), CHSV(c.to, 100, 200), 128, c.direction);
        // Saturation and value ignore the direction and mix like RGB components: 99 + 50 and 49 +
        // 100 both give 149.
        EXPECT_EQ(result, CHSV(c.hue, 149, 149))
            << int(c.from) << " to " << int(c.to) << " direction " << int(c.direction);
    }
}

TEST(ColourBlendTest, ArrayFormsBlendPairwise) {
    const CRGB a[3] = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 } };
    const CRGB b[3] = { { 0, 0, 255 }, { 255, 0, 0 }, { 0, 255, 0 } };
    // The fourth element lies behind the count of 3 and must keep its 7s.
    CRGB out[4] = { {}, {}, {}, { 7, 7, 7 } };
    EXPECT_EQ(blend(a, b, out, 3, 128), out);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i], blend(a[i], b[i], 128)) << i;
    }
    EXPECT_EQ(out[3], CRGB(7, 7, 7));

    CRGB existing[3] = { a[0], a[1], a[2] };
    nblend(existing, b, 3, 64);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(existing[i], blend(a[i], b[i], 64)) << i;
    }

    const CHSV ha[2] = { { 10, 255, 255 }, { 100, 50, 50 } };
    const CHSV hb[2] = { { 250, 255, 255 }, { 120, 150, 150 } };
    CHSV hout[2];
    blend(ha, hb, hout, 2, 128, SHORTEST_HUES);
    // A copy, because nblend overwrites its first array and the sources are still needed for the
    // comparison.
    CHSV hexisting[2] = { ha[0], ha[1] };
    nblend(hexisting, hb, 2, 128, SHORTEST_HUES);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(hout[i], blend(ha[i], hb[i], 128, SHORTEST_HUES)) << i;
        EXPECT_EQ(hexisting[i], hout[i]) << i;
    }
}

} // namespace
