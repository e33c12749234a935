/*
 * Checks the functions that fill arrays with noise and with colours made from noise. The expected
 * cells are rebuilt one by one from inoise8 and inoise16, so the tests cover how the fills step
 * their coordinates, add or blend octaves, fold and scale, and take the noise itself as given. The
 * colour tests build their expectations from the raw fills and hsv2rgb_rainbow, so when both kinds
 * fail, look at the raw fills first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "HsvConversion.h"
#include "Noise.h"
#include "NoiseFills.h"
#include "overlays/effectlib/ColourPrinters.h"

namespace {

TEST(NoiseFillsTest, OctavesAddHalvedNoiseAtDoubledFrequency) {
    const uint16_t x = 1000, scale = 300, time = 5000;
    for (uint8_t octaves : { 0, 1, 2, 3 }) {
        // The one-dimensional fill adds to what the buffer holds, so the bytes start at 40 and
        // must still be 40 after 0 octaves.
        std::vector<uint8_t> data(20, 40);
        fill_raw_noise8(data.data(), 20, octaves, x, scale, time);
        for (int j = 0; j < 20; ++j) {
            int expected = 40;
            for (int o = 0; o < octaves; ++o) {
                // Octave o multiplies start and step by 2^o and halves the noise o times. Limiting
                // after each octave equals limiting once at the end, as nothing is ever
                // subtracted: 40 + 200 + (100 >> 1) = 290 becomes 255.
                expected = std::min(255, expected + (inoise8(uint16_t((x << o) + j * (scale << o)), time) >> o));
            }
            ASSERT_EQ(data[j], expected) << int(octaves) << " octaves, byte " << j;
        }
    }
    // Octaves past the eighth add nothing (and shift nothing out of range).
    std::vector<uint8_t> eight(20, 0), many(20, 0);
    // The eighth octave shifts by 7 and can still add 255 >> 7 = 1; a ninth would shift by 8 and
    // leave 0.
    fill_raw_noise8(eight.data(), 20, 8, x, scale, time);
    fill_raw_noise8(many.data(), 20, 200, x, scale, time);
    EXPECT_EQ(many, eight);
}

TEST(NoiseFillsTest, SixteenBitOctavesGoIntoTheTopByte) {
    const uint32_t x = 0x12345, time = 0x54321;
    const int32_t scale = 0x3000;
    std::vector<uint8_t> data(12, 3);
    fill_raw_noise16into8(data.data(), 12, 2, x, scale, time);
    for (uint32_t j = 0; j < 12; ++j) {
        uint32_t sum = 3 * 256 + inoise16(x + j * scale, time);
        // The buffer keeps just the top byte between octaves, so the low byte of the first sum is
        // dropped before the second is added. The first sum may pass 65535 unlimited: the limit
        // here then gives 65535 and the byte 255, the same as limiting twice.
        sum = std::min(65535u, (sum >> 8) * 256 + (inoise16(2 * x + j * 2 * scale, time) >> 1));
        EXPECT_EQ(data[j], sum >> 8) << j;
    }
    std::vector<uint8_t> sixteen(12, 0), many(12, 0);
    fill_raw_noise16into8(sixteen.data(), 12, 16, x, scale, time);
    fill_raw_noise16into8(many.data(), 12, 200, x, scale, time);
    EXPECT_EQ(many, sixteen);

    // With no octaves the buffer must stay as it was, not be cleared.
    std::vector<uint8_t> untouched(4, 9);
    fill_raw_noise16into8(untouched.data(), 4, 0, x, scale, time);
    EXPECT_EQ(untouched, std::vector<uint8_t>(4, 9));
}

// The folded noise of one cell: 0 at the middle of the noise range, the
// amplitude at both ends.
uint8_t folded8(uint16_t x, uint16_t y, uint16_t time, unsigned amplitude = 255) {
    const unsigned n = inoise8(x, y, time);
    // The range has no exact middle: 127 gives 0 and 128 gives 1, while the ends 0 and 255 give
    // 127 and 128.
    const unsigned f = n >= 128 ? n - 127 : 127 - n;
    // Worked out in unsigned, since the doubled fold can reach 256. At amplitude 255, noise 255
    // gives 256 × 255 >> 8 = 255 and noise 0 gives 254 × 255 >> 8 = 253.
    return uint8_t((f * 2 * amplitude) >> 8);
}

TEST(NoiseFillsTest, OneOctaveOfTwoDimensionalNoiseLaysTheBase) {
    const int width = 7, height = 5;
    const uint16_t x = 100, y = 2000, time = 333;
    const int16_t scalex = 90, scaley = 150;
    // Whatever was there is overwritten: the single octave has full amplitude.
    std::vector<uint8_t> data(width * height, 77);
    fill_raw_2dnoise8(data.data(), width, height, 1, 2, 128, 1, x, scalex, y, scaley, time);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            // The call passes amplitude 128, yet the expected cell uses the default 255, because
            // the last octave lays the base at full strength.
            ASSERT_EQ(data[i * width + j], folded8(uint16_t(x + j * scalex), uint16_t(y + i * scaley), time))
                << j << "," << i;
        }
    }
}

TEST(NoiseFillsTest, BrightestNoiseGivesFullAmplitude) {
    // Find a cell whose noise is 255: folded it doubles to 256, which must
    // not wrap to 0.
    for (uint16_t x = 0; x < 0xFF00; x += 37) {
        if (inoise8(x, 0, 0) != 255) {
            continue;
        }
        uint8_t cell = 0;
        // A picture of one cell with both steps 0 reads just the point found above. Its noise
        // folds to 128 and doubles to 256; cut to a byte too early, the brightest spot would turn
        // black.
        fill_raw_2dnoise8(&cell, 1, 1, 1, 2, 255, 1, x, 0, 0, 0, 0);
        EXPECT_EQ(cell, 255) << x;
        return;
    }
    // Without this the test would pass unnoticed if the search never met a 255.
    FAIL() << "no noise of 255 found";
}

TEST(NoiseFillsTest, SkipFillsBlocksClippedToThePicture) {
    const int width = 5, height = 3;
    std::vector<uint8_t> data(width * height, 0);
    // Both sides are odd, so skip 2 leaves cut blocks at the right and lower edges. Column 4 opens
    // the third block, at 4000 + 2 × 666 = 5332, and has room for one of its two columns.
    fill_raw_2dnoise8(data.data(), width, height, 1, 2, 255, 2, 4000, 333, 9000, 555, 77);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            // The block's own cell sits at (j / 2, i / 2) steps of scale × skip.
            const uint8_t expected = folded8(uint16_t(4000 + (j / 2) * 666), uint16_t(9000 + (i / 2) * 1110), 77);
            ASSERT_EQ(data[i * width + j], expected) << j << "," << i;
        }
    }
}

TEST(NoiseFillsTest, SkipBelowOneCountsAsOne) {
    // A skip of 0 would never advance through the picture.
    const int width = 4, height = 3;
    std::vector<uint8_t> one(width * height, 0), zero(width * height, 0), wide(width * height, 0);
    std::vector<uint16_t> wide16(width * height, 0), zero16(width * height, 0);
    fill_raw_2dnoise8(one.data(), width, height, 1, 2, 255, 1, 4000, 333, 9000, 555, 77);
    fill_raw_2dnoise8(zero.data(), width, height, 1, 2, 255, 0, 4000, 333, 9000, 555, 77);
    EXPECT_EQ(zero, one);
    // The picture in one is used again: a single octave overwrites the 8-bit noise left from the
    // calls above.
    fill_raw_2dnoise16into8(one.data(), width, height, 1, 2, 255, 1, 0x4000, 0x333, 0x9000, 0x555, 77);
    fill_raw_2dnoise16into8(wide.data(), width, height, 1, 2, 255, -3, 0x4000, 0x333, 0x9000, 0x555, 77);
    EXPECT_EQ(wide, one);
    fill_raw_2dnoise16(wide16.data(), width, height, 1, 2, 65535, 1, 0x4000, 0x333, 0x9000, 0x555, 77);
    fill_raw_2dnoise16(zero16.data(), width, height, 1, 2, 65535, 0, 0x4000, 0x333, 0x9000, 0x555, 77);
    EXPECT_EQ(zero16, wide16);
}

TEST(NoiseFillsTest, FinerOctaveBlendsOverTheCoarserOnes) {
    const int width = 6, height = 4;
    const uint16_t x = 300, y = 700, time = 9;
    const int16_t scalex = 200, scaley = 120;
    const uint8_t amplitude = 100;
    // The low four bits hold the whole part, 2, and the high four the sixteenths, 1. A plain 2, as
    // in the other calls, is therefore exactly two.
    const q44 freq = 0x12; // 2 1/16
    std::vector<uint8_t> data(width * height, 0);
    fill_raw_2dnoise8(data.data(), width, height, 2, freq, amplitude, 1, x, scalex, y, scaley, time);

    // The coarser octave: coordinates × freq (v × 2 + v / 16), skip 2.
    auto times = [](int v) { return v * 2 + (v >> 4); };
    std::vector<uint8_t> base(width * height, 0);
    // One octave at skip 2 stands for the recursive step. The start 300 becomes 600 + 18 = 618 and
    // the step 200 becomes 400 + 12 = 412, so neighbouring blocks lie 824 apart.
    fill_raw_2dnoise8(base.data(), width, height, 1, freq, 255, 2, uint16_t(times(x)), int16_t(times(scalex)),
                      uint16_t(times(y)), int16_t(times(scaley)), time);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const uint8_t top = folded8(uint16_t(x + j * scalex), uint16_t(y + i * scaley), time, amplitude);
            // The base keeps 155/256 of itself, at most 154, and the top adds at most 100, so the
            // sum stays within 254 and needs no limit.
            const uint8_t expected = uint8_t(((base[i * width + j] * (255 - amplitude)) >> 8) + top);
            ASSERT_EQ(data[i * width + j], expected) << j << "," << i;
        }
    }
}

TEST(NoiseFillsTest, SixteenBitTwoDimensionalNoise) {
    const int width = 4, height = 3;
    const uint32_t x = 0x18000, y = 0x2C000, time = 0x7777;
    const int32_t scalex = 0x2100, scaley = 0x3300;
    std::vector<uint16_t> wide(width * height, 1234);
    fill_raw_2dnoise16(wide.data(), width, height, 1, 0x0002, 30000, 1, x, scalex, y, scaley, time);
    std::vector<uint8_t> narrow(width * height, 99);
    fill_raw_2dnoise16into8(narrow.data(), width, height, 1, 2, 100, 1, x, scalex, y, scaley, time);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const uint32_t n = inoise16(x + j * scalex, y + i * scaley, time);
            // Noise 65535 folds and doubles to 65536. Times 65535 that is 4294901760, which still
            // fits 32 bits, and the shift brings it back to 65535.
            const uint32_t f = (n >= 32768 ? n - 32767 : 32767 - n) * 2;
            EXPECT_EQ(wide[i * width + j], (f * 65535) >> 16) << j << "," << i;
            EXPECT_EQ(narrow[i * width + j], (f * 255) >> 16) << j << "," << i;
        }
    }
}

TEST(NoiseFillsTest, ColourNoiseRestartsEveryChunk) {
    std::vector<CRGB> leds(300);
    // The fill works in chunks of 255 pixels that start from the same coordinates, so pixel 255
    // repeats pixel 0 and pixel 299 repeats pixel 44.
    fill_noise8(leds.data(), 300, 2, 1000, 100, 1, 5000, 60, 777);
    for (int i = 255; i < 300; ++i) {
        ASSERT_EQ(leds[i], leds[i - 255]) << i;
    }

    // Each pixel is the rainbow colour of hue and value noise.
    uint8_t values[10] = {}, hues[10] = {};
    fill_raw_noise8(values, 10, 2, 1000, 100, 777);
    fill_raw_noise8(hues, 10, 1, 5000, 60, 777);
    for (int i = 0; i < 10; ++i) {
        CRGB expected;
        hsv2rgb_rainbow(CHSV(hues[i], 255, values[i]), expected);
        EXPECT_EQ(leds[i], expected) << i;
    }

    std::vector<CRGB> shifted(300);
    fill_noise16(shifted.data(), 300, 1, 0x10000, 0x1000, 1, 5000, 60, 0x20000, 40);
    uint8_t values16[10] = {};
    fill_raw_noise16into8(values16, 10, 1, 0x10000, 0x1000, 0x20000);
    uint8_t hues16[10] = {};
    // The hues come from 8-bit noise here too, at time 0, which is what the low sixteen bits of
    // 0x20000 hold.
    fill_raw_noise8(hues16, 10, 1, 5000, 60, 0);
    for (int i = 0; i < 10; ++i) {
        CRGB expected;
        hsv2rgb_rainbow(CHSV(uint8_t(hues16[i] + 40), 255, values16[i]), expected);
        EXPECT_EQ(shifted[i], expected) << i;
    }
    EXPECT_EQ(shifted[255], shifted[0]);
}

TEST(NoiseFillsTest, TwoDimensionalColourNoise) {
    const int width = 5, height = 4;
    std::vector<uint8_t> values(width * height, 0), hues(width * height, 0);
    fill_raw_2dnoise8(values.data(), width, height, 2, 100, 90, 200, 70, 300);
    fill_raw_2dnoise8(hues.data(), width, height, 1, 4000, 40, 5000, 30, 600);
    // Pixel 0 takes its value from entry 0 but its hue from entry 3 × 5 + 4 = 19, the last one.
    auto colourAt = [&](int j, int i) {
        CRGB c;
        // the hue map is read mirrored both ways
        hsv2rgb_rainbow(CHSV(hues[(height - 1 - i) * width + (width - 1 - j)], 255, values[i * width + j]), c);
        return c;
    };

    std::vector<CRGB> plain(width * height);
    fill_2dnoise8(plain.data(), width, height, false, 2, 100, 90, 200, 70, 300, 1, 4000, 40, 5000, 30, 600, false);
    std::vector<CRGB> serpentine(width * height);
    fill_2dnoise8(serpentine.data(), width, height, true, 2, 100, 90, 200, 70, 300, 1, 4000, 40, 5000, 30, 600, false);
    std::vector<CRGB> blended(width * height, CRGB(200, 101, 0));
    fill_2dnoise8(blended.data(), width, height, false, 2, 100, 90, 200, 70, 300, 1, 4000, 40, 5000, 30, 600, true);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const CRGB c = colourAt(j, i);
            EXPECT_EQ(plain[i * width + j], c) << j << "," << i;
            // Odd rows run backwards in the serpentine layout: the first pixel of row 1 is stored
            // at index 5 + 4 = 9.
            const int column = (i & 1) ? width - 1 - j : j;
            EXPECT_EQ(serpentine[i * width + column], c) << j << "," << i;
            // Old and new colour are halved separately, each rounding down: 101 and 3 give 50 + 1
            // = 51, not 52.
            EXPECT_EQ(blended[i * width + j], CRGB(uint8_t(100 + c.r / 2), uint8_t(50 + c.g / 2), uint8_t(c.b / 2)))
                << j << "," << i;
        }
    }

    // The 16-bit form takes its values from 16-bit noise and shifts the hue.
    std::vector<uint8_t> values16(width * height, 0);
    fill_raw_2dnoise16into8(values16.data(), width, height, 1, 0x10000, 0x2000, 0x30000, 0x1800, 0x999);
    std::vector<CRGB> wide(width * height);
    // The hue arguments equal those of the 8-bit calls, so the hues map is used again. The final
    // 100 is added to each hue and wraps at 256: 200 becomes 44.
    fill_2dnoise16(wide.data(), width, height, false, 1, 0x10000, 0x2000, 0x30000, 0x1800, 0x999, 1, 4000, 40, 5000, 30,
                   600, false, 100);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            CRGB c;
            hsv2rgb_rainbow(
                CHSV(uint8_t(hues[(height - 1 - i) * width + (width - 1 - j)] + 100), 255, values16[i * width + j]), c);
            EXPECT_EQ(wide[i * width + j], c) << j << "," << i;
        }
    }
}

} // namespace
