/*
 * Checks array fills, scaling, gamma correction and blurring on plain CRGB and CHSV arrays, with
 * no strip or segment involved. Arrays built by pixels() carry one extra entry at the end, so a
 * call that runs past its count changes a known colour. The functions work in place, and the
 * results are compared with values worked out from 8-bit arithmetic, in which a product shifted
 * right by 8 loses its fraction. Functions with the same signature are driven from tables of
 * function pointers, so a new case is a new row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Blur.h"
#include "HsvConversion.h"
#include "PixelFills.h"
#include "PixelScaling.h"
#include "overlays/effectlib/ColourPrinters.h"

namespace {

// The check works by comparing colours, so a test must not write this same colour through the
// function it tests, or an overrun would go unnoticed.
const CRGB CANARY(1, 2, 3);

// count pixels followed by one canary that no call may touch.
std::vector<CRGB> pixels(std::size_t count, CRGB fill = CRGB()) {
    // The vector ends up with count + 1 entries, which makes index count valid to read. Even
    // pixels(0) has storage, and its data() points straight at the canary.
    std::vector<CRGB> v(count, fill);
    v.push_back(CANARY);
    return v;
}

TEST(PixelFillsTest, SolidFillsExactlyCount) {
    auto leds = pixels(5);
    fill_solid(leds.data(), 5, CRGB(10, 20, 30));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(leds[i], CRGB(10, 20, 30));
    }
    EXPECT_EQ(leds[5], CANARY);

    // With no real entries the first write would already land on the canary, so both an empty and
    // a negative count must return without writing.
    for (int count : { 0, -1 }) {
        auto untouched = pixels(0);
        fill_solid(untouched.data(), count, CRGB(10, 20, 30));
        EXPECT_EQ(untouched[0], CANARY) << count;
    }
    // The CHSV overload is filled for two of three entries; the third keeps its default value and
    // plays the part of the canary.
    CHSV hsv[3];
    fill_solid(hsv, 2, CHSV(1, 2, 3));
    EXPECT_EQ(hsv[1], CHSV(1, 2, 3));
    EXPECT_EQ(hsv[2], CHSV());
}

TEST(PixelFillsTest, RainbowStepsTheHue) {
    CHSV hsv[4];
    // Hues advance by 30 and wrap at 256: 200, 230, 260 − 256 = 4, 34. Saturation 240 and value
    // 255 are fixed by the fill.
    fill_rainbow(hsv, 4, 200, 30);
    const CHSV expected[4] = { { 200, 240, 255 }, { 230, 240, 255 }, { 4, 240, 255 }, { 34, 240, 255 } };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(hsv[i], expected[i]) << i;
    }

    // The RGB overload must give the same hues passed through hsv2rgb_rainbow, so the expected
    // colours are converted here instead of being written out.
    auto rgb = pixels(4);
    fill_rainbow(rgb.data(), 4, 200, 30);
    for (int i = 0; i < 4; ++i) {
        CRGB converted;
        hsv2rgb_rainbow(expected[i], converted);
        EXPECT_EQ(rgb[i], converted) << i;
    }
    EXPECT_EQ(rgb[4], CANARY);
}

TEST(PixelFillsTest, CircularRainbowSpreadsOneTurn) {
    // step 65535 / 4 = 16383 in 1/256 of a hue
    struct Case {
        bool reversed;
        uint8_t hues[4];
    };
    // Forward, the sum is cut to whole hues: 16383 / 256 gives 63, then 127 and 191, each added to
    // 10. Reversed, the 16-bit sum wraps below zero: 65536 − 16383 = 49153, which gives 192 and so
    // hue 202, then 128 and 64 give 138 and 74.
    const Case cases[] = { { false, { 10, 73, 137, 201 } }, { true, { 10, 202, 138, 74 } } };
    for (const auto& c : cases) {
        CHSV hsv[4];
        fill_rainbow_circular(hsv, 4, 10, c.reversed);
        auto rgb = pixels(4);
        fill_rainbow_circular(rgb.data(), 4, 10, c.reversed);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(hsv[i], CHSV(c.hues[i], 240, 255)) << i << (c.reversed ? " reversed" : "");
            CRGB converted;
            hsv2rgb_rainbow(hsv[i], converted);
            EXPECT_EQ(rgb[i], converted) << i;
        }
        EXPECT_EQ(rgb[4], CANARY);
    }
    // The step is a division by the count, so an empty array has to be turned away before it is
    // worked out.
    auto none = pixels(0);
    fill_rainbow_circular(none.data(), 0, 10, false);
    EXPECT_EQ(none[0], CANARY);
}

TEST(PixelFillsTest, GradientBetweenTwoPositions) {
    // Entry 0 lies before the start position and must stay black. Red shows the truncation: 16320
    // / 256 = 63.75 is stored as 63, two steps give 127.5 and so 127, and the fourth step reaches
    // 255 exactly.
    auto leds = pixels(6);
    fill_gradient_RGB(leds.data(), 1, CRGB(0, 200, 0), 5, CRGB(255, 0, 100));
    // 8.8 steps: red (255 × 128 / 4) × 2 = 16320, green −12800, blue 6400
    const CRGB expected[] = { {}, { 0, 200, 0 }, { 63, 150, 25 }, { 127, 100, 50 }, { 191, 50, 75 }, { 255, 0, 100 } };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(leds[i], expected[i]) << i;
    }
    EXPECT_EQ(leds[6], CANARY);

    // A falling component: (−200 × 128 / 3) × 2 = −17066 a step.
    auto falling = pixels(4);
    // 200 is 51200 in 8.8 form. One step leaves 34134, or 133 after the shift; two leave 17068, or
    // 66; three leave 2, which is 0.
    fill_gradient_RGB(falling.data(), 0, CRGB(200, 0, 0), 3, CRGB(0, 0, 0));
    EXPECT_EQ(falling[1], CRGB(133, 0, 0));
    EXPECT_EQ(falling[2], CRGB(66, 0, 0));
    EXPECT_EQ(falling[3], CRGB(0, 0, 0));

    // The same position at both ends sets that one entry.
    auto single = pixels(2);
    fill_gradient_RGB(single.data(), 1, CRGB(5, 5, 5), 1, CRGB(9, 9, 9));
    EXPECT_EQ(single[0], CRGB());
    EXPECT_EQ(single[1], CRGB(5, 5, 5));
    EXPECT_EQ(single[2], CANARY);
}

// Giving the higher position first must produce the same picture as giving the lower one first.
// The colours travel with their positions, and comparing whole vectors covers the canaries as
// well.
TEST(PixelFillsTest, GradientEndsMaySwap) {
    auto forward = pixels(10);
    auto backward = pixels(10);
    fill_gradient_RGB(forward.data(), 0, CRGB(0, 10, 250), 9, CRGB(255, 128, 3));
    fill_gradient_RGB(backward.data(), 9, CRGB(255, 128, 3), 0, CRGB(0, 10, 250));
    EXPECT_EQ(forward, backward);
}

TEST(PixelFillsTest, GradientsThroughSeveralColours) {
    const CRGB c1(255, 0, 0), c2(0, 255, 0), c3(0, 0, 255), c4(255, 255, 255);
    auto two = pixels(10);
    // Here 32640 / 9 is cut to 3626, doubled to 7252. Nine steps make 65268, and 65268 / 256 is
    // 254.95, hence 254 at the last entry.
    fill_gradient_RGB(two.data(), 10, c1, c2);
    EXPECT_EQ(two[0], c1);
    EXPECT_EQ(two[9], CRGB(0, 254, 0)); // nine steps of (255 × 128 / 9) × 2 fall just short
    EXPECT_EQ(two[10], CANARY);

    auto three = pixels(10);
    // The end colours are exact here because 255 × 128 = 32640 divides evenly by the spans of 5
    // and 4 steps. The four-colour case below has three spans of 3 steps, which also divide
    // evenly. Another array length could miss an end colour by one.
    fill_gradient_RGB(three.data(), 10, c1, c2, c3);
    EXPECT_EQ(three[0], c1);
    EXPECT_EQ(three[5], c2); // n / 2
    EXPECT_EQ(three[9], c3);
    EXPECT_EQ(three[10], CANARY);

    auto four = pixels(10);
    fill_gradient_RGB(four.data(), 10, c1, c2, c3, c4);
    EXPECT_EQ(four[0], c1);
    EXPECT_EQ(four[3], c2); // n / 3
    EXPECT_EQ(four[6], c3); // 2n / 3
    EXPECT_EQ(four[9], c4);
    EXPECT_EQ(four[10], CANARY);

    // An empty array gets nothing (its last index would wrap to 65535).
    auto empty = pixels(0);
    fill_gradient_RGB(empty.data(), 0, c1, c2);
    fill_gradient_RGB(empty.data(), 0, c1, c2, c3);
    fill_gradient_RGB(empty.data(), 0, c1, c2, c3, c4);
    EXPECT_EQ(empty[0], CANARY);
}

using Scaler = void (*)(CRGB*, int, uint8_t) noexcept;

TEST(PixelScalingTest, ScalingAndFadingByTable) {
    struct Case {
        const char* name;
        Scaler scaler;
        uint8_t amount;
        CRGB before, after;
    };
    // The plain forms compute value × scale >> 8, so 200 by 128 is 100. The video forms add 1 when
    // value and scale are both non-zero, giving 101. Fading by 64 means a scale of 191: 200 × 191
    // >> 8 = 149, or 150 for video. A plain fade by 0 still scales by 255 and turns 7 into 6,
    // while a video fade by 255 has scale 0 and reaches black.
    const Case cases[] = {
        // video scaling keeps lit components lit, plain scaling does not
        { "nscale8_video", nscale8_video, 1, { 255, 1, 0 }, { 1, 1, 0 } },
        { "nscale8", nscale8, 1, { 255, 1, 0 }, { 0, 0, 0 } },
        { "nscale8_raw", nscale8_raw, 1, { 255, 1, 0 }, { 0, 0, 0 } },
        { "nscale8_video", nscale8_video, 128, { 200, 100, 0 }, { 101, 51, 0 } },
        { "nscale8", nscale8, 128, { 200, 100, 0 }, { 100, 50, 0 } },
        // fades scale by 255 − fade
        { "fade_video", fade_video, 64, { 200, 100, 1 }, { 150, 75, 1 } },
        { "fadeLightBy", fadeLightBy, 64, { 200, 100, 1 }, { 150, 75, 1 } },
        { "fadeToBlackBy", fadeToBlackBy, 64, { 200, 100, 1 }, { 149, 74, 0 } },
        { "fade_raw", fade_raw, 64, { 200, 100, 1 }, { 149, 74, 0 } },
        { "fade_video", fade_video, 255, { 255, 255, 255 }, { 0, 0, 0 } },
        { "fadeToBlackBy", fadeToBlackBy, 0, { 255, 7, 0 }, { 254, 6, 0 } },
    };
    for (const auto& c : cases) {
        auto leds = pixels(3, c.before);
        c.scaler(leds.data(), 3, c.amount);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(leds[i], c.after) << c.name << " by " << int(c.amount);
        }
        EXPECT_EQ(leds[3], CANARY) << c.name;
    }
}

// Runs all four fades over each amount and each component value, since a rounding step such as the
// video forms' extra 1 could lift a value above where it began.
TEST(PixelScalingTest, FadesNeverBrighten) {
    const std::pair<const char*, Scaler> fades[] = {
        { "fade_video", fade_video },
        { "fadeLightBy", fadeLightBy },
        { "fadeToBlackBy", fadeToBlackBy },
        { "fade_raw", fade_raw },
    };
    std::vector<CRGB> all(256);
    for (const auto& [name, fade] : fades) {
        for (int amount = 0; amount < 256; ++amount) {
            for (int v = 0; v < 256; ++v) {
                // The array is refilled for each amount because the fade works in place. Red
                // rises, green falls and blue rises at half speed, so the channels of one pixel
                // hold different values and a mixed-up channel is likely to show.
                all[v] = CRGB(uint8_t(v), uint8_t(255 - v), uint8_t(v / 2));
            }
            fade(all.data(), 256, uint8_t(amount));
            for (int v = 0; v < 256; ++v) {
                // ASSERT ends the test at the first brighter value; with EXPECT a wrong fade could
                // print several hundred thousand failures.
                ASSERT_LE(all[v].r, v) << name << " " << amount;
                ASSERT_LE(all[v].g, 255 - v) << name << " " << amount;
                ASSERT_LE(all[v].b, v / 2) << name << " " << amount;
            }
        }
    }
}

TEST(PixelScalingTest, FadeUsingColourScalesEachComponent) {
    auto leds = pixels(2, CRGB(200, 200, 200));
    // The colour acts as one scale per channel: 200 × 255 >> 8 = 199, 200 × 128 >> 8 = 100, and a
    // scale of 0 clears the channel.
    fadeUsingColor(leds.data(), 2, CRGB(255, 128, 0));
    EXPECT_EQ(leds[0], CRGB(199, 100, 0));
    EXPECT_EQ(leds[1], CRGB(199, 100, 0));
    EXPECT_EQ(leds[2], CANARY);
}

// Gamma is computed as (value / 255) ^ gamma × 255 and cut to a whole number. A lit value that
// would drop to 0 is raised to 1, as with 10 at 2.8, while 0 itself stays 0.
TEST(PixelScalingTest, VideoGamma) {
    struct Case {
        uint8_t value;
        float gamma;
        uint8_t result;
    };
    const Case cases[] = {
        { 1, 2.2f, 1 },                                            // would be 0: raised to 1
        { 0, 2.2f, 0 },     { 255, 2.2f, 255 }, { 128, 2.0f, 64 }, // 0.2520 × 255 = 64.25
        { 200, 0.5f, 225 },                                        // 0.8856 × 255 = 225.8
        { 10, 2.8f, 1 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(applyGamma_video(c.value, c.gamma), c.result) << int(c.value) << " ^ " << c.gamma;
    }

    EXPECT_EQ(applyGamma_video(CRGB(128, 200, 1), 2.0f), CRGB(64, 156, 1));
    // One gamma applies to the three channels alike; three gammas go to red, green and blue in
    // that order. The napply forms below do the same in place.
    EXPECT_EQ(applyGamma_video(CRGB(128, 200, 1), 2.0f, 0.5f, 2.2f), CRGB(64, 225, 1));
    CRGB one(128, 200, 1);
    napplyGamma_video(one, 2.0f, 0.5f, 2.2f);
    EXPECT_EQ(one, CRGB(64, 225, 1));
    auto leds = pixels(2, CRGB(128, 200, 1));
    napplyGamma_video(leds.data(), 2, 2.0f);
    EXPECT_EQ(leds[1], CRGB(64, 156, 1));
    // This corrects values that were already corrected: 64 becomes (64 / 255)² × 255 = 16 and 156
    // becomes 95.
    napplyGamma_video(leds.data(), 2, 2.0f, 2.0f, 2.0f);
    EXPECT_EQ(leds[0], CRGB(16, 95, 1));
    EXPECT_EQ(leds[2], CANARY);
}

TEST(BlurTest, OneDimensionSeepsIntoNeighbours) {
    struct Case {
        uint8_t amount;
        std::vector<uint8_t> before, after;
    };
    // The amount sets keep = 255 − amount and seep = amount / 2. For 64 that is 191 and 32: a
    // pixel of 255 keeps 190 and hands 31 to each side, so the middle one has 190 + 62 = 252 and
    // the ends have 221. At 255 nothing is kept and both neighbours get 126.
    const Case cases[] = {
        // keep 127, seep 64: the lit pixel keeps 99 and gives 50 either side
        { 128, { 0, 200, 0 }, { 50, 99, 50 } },
        { 64, { 255, 255, 255 }, { 221, 252, 221 } },
        { 0, { 9, 200, 3 }, { 8, 199, 2 } }, // keep 255 loses a step, seep 0
        { 255, { 0, 0, 255, 0 }, { 0, 126, 0, 126 } },
    };
    for (const auto& c : cases) {
        auto leds = pixels(c.before.size());
        for (std::size_t i = 0; i < c.before.size(); ++i) {
            leds[i] = CRGB(c.before[i], 0, c.before[i] / 2);
        }
        blur1d(leds.data(), int(c.before.size()), c.amount);
        for (std::size_t i = 0; i < c.after.size(); ++i) {
            EXPECT_EQ(leds[i].r, c.after[i]) << "amount " << int(c.amount) << " pixel " << i;
        }
        EXPECT_EQ(leds[c.before.size()], CANARY);
    }
}

TEST(BlurTest, RowsOfOnePixelHighPictureBlurLikeOneDimension) {
    auto line = pixels(8);
    auto picture = pixels(8);
    for (int i = 0; i < 8; ++i) {
        // The channels carry a rising ramp, a falling ramp and a hard on-off pattern, so smooth
        // and sharp edges are compared together.
        line[i] = picture[i] = CRGB(uint8_t(i * 30), uint8_t(255 - i * 30), uint8_t(i & 1 ? 255 : 0));
    }
    blur1d(line.data(), 8, 100);
    blurRows(picture.data(), 8, 1, 100);
    EXPECT_EQ(picture, line);

    // blur2d is rows, then columns.
    auto both = pixels(8, CRGB(40, 50, 60));
    // The copy is taken before the blur so that both paths start from the same picture; the blurs
    // overwrite their input.
    auto steps = both;
    both[3] = steps[3] = CRGB(255, 0, 255);
    blur2d(both.data(), 8, 1, 90);
    blurRows(steps.data(), 8, 1, 90);
    blurColumns(steps.data(), 8, 1, 90);
    EXPECT_EQ(both, steps);
}

} // namespace
