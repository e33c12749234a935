/*
 * Sums octaves of noise into byte or 16-bit arrays and turns pairs of such arrays into LED
 * colours. The one-dimensional raw fills add to what the array already holds, so their callers
 * start from zeroed buffers, while the two-dimensional ones recurse to a base octave that replaces
 * the old contents and then blend the other octaves over it. The colour fills each make a value
 * map and a hue map with the raw fills and convert them pixel by pixel through hsv2rgb_rainbow.
 * Strips are worked in small chunks on the stack, pictures in one buffer per thread. Coordinates
 * wrap at their own width throughout.
 */
#include "NoiseFills.h"

#include <algorithm>
#include <vector>

#include "HsvConversion.h"
#include "Noise.h"

// Adds to data without clearing it, so the array must hold zeros or an earlier layer to build on.
// Each pass walks the whole array once for one octave, and zero octaves leave it as it was.
void fill_raw_noise8(uint8_t* data, uint8_t count, uint8_t octaves, uint16_t x, uint16_t scale,
                     uint16_t time) noexcept {
    // From the ninth octave on the noise is shifted away entirely, so those
    // octaves are skipped rather than shifted past the width of an int.
    const unsigned audible = std::min<unsigned>(octaves, 8);
    for (unsigned octave = 0; octave < audible; ++octave) {
        for (unsigned j = 0; j < count; ++j) {
            // The position wraps at 16 bits, so a long run continues from the start of the noise
            // range instead of leaving it.
            const uint16_t position = static_cast<uint16_t>(x + j * scale);
            // The shift halves the weight per octave: noise of 200 adds 200, then 100, then 50 in
            // the next octaves. qadd8 holds the sum at 255, where a plain addition would wrap a
            // bright cell to dark.
            data[j] = qadd8(data[j], static_cast<uint8_t>(inoise8(position, time) >> octave));
        }
        // Start and step must double together, so that cell j sits at exactly twice its former
        // coordinate in the next octave.
        x = static_cast<uint16_t>(x * 2);
        scale = static_cast<uint16_t>(scale * 2);
    }
}

void fill_raw_noise16into8(uint8_t* data, uint8_t count, uint8_t octaves, uint32_t x, int32_t scale,
                           uint32_t time) noexcept {
    // A 16-bit noise value shifted by 16 or more is zero, so further octaves could add nothing.
    const unsigned audible = std::min<unsigned>(octaves, 16);
    for (unsigned octave = 0; octave < audible; ++octave) {
        for (unsigned j = 0; j < count; ++j) {
            const uint32_t position = x + j * static_cast<uint32_t>(scale);
            // The byte is widened to the top half of a 16-bit sum before the noise is added. With
            // data at 100 and noise 40000 in the second octave this is 25600 + 20000 = 45600,
            // which is stored as 178. The low byte is dropped after each octave and not carried
            // into the next.
            const uint32_t sum = data[j] * 256u + (inoise16(position, time) >> octave);
            // Two full operands can reach 130815, so the sum is capped before the shift; otherwise
            // the cast to a byte would wrap.
            data[j] = static_cast<uint8_t>(std::min(sum, 65535u) >> 8);
        }
        x *= 2;
        // Doubled as unsigned because a signed overflow would be undefined; a negative scale keeps
        // its meaning modulo 2^32.
        scale = static_cast<int32_t>(static_cast<uint32_t>(scale) * 2);
    }
}

namespace {

// v × q for the fixed-point factors: integer part in the low bits, fraction
// in the high bits. Results wrap like the coordinates they become.
uint16_t timesQ44(uint16_t v, q44 q) noexcept {
    // With q = 0x82 the integer part is 2 and the fraction 8/16, so v = 100 gives 200 + 50 = 250.
    // A plain 2 has no fraction and simply doubles.
    return static_cast<uint16_t>(v * (q & 15u) + ((v * (q >> 4u)) >> 4));
}
int16_t timesQ44(int16_t v, q44 q) noexcept {
    // The signed overloads serve the scales, which may be negative so that the noise runs
    // backwards. The right shift rounds down, so -3 at a fraction of one half contributes -2.
    return static_cast<int16_t>(v * (q & 15) + ((v * (q >> 4)) >> 4));
}
uint32_t timesQ44(uint32_t v, q44 q) noexcept {
    // The product is formed in 64 bits so that the fraction is taken from all of it; only the
    // final result is cut to 32 bits.
    return static_cast<uint32_t>(uint64_t{ v } * (q & 15u) + ((uint64_t{ v } * (q >> 4u)) >> 4));
}
int32_t timesQ44(int32_t v, q44 q) noexcept {
    return static_cast<int32_t>(int64_t{ v } * (q & 15) + ((int64_t{ v } * (q >> 4)) >> 4));
}
uint32_t timesQ88(uint32_t v, q88 q) noexcept {
    // As in the 4.4 versions, but with eight bits for each part: 0x8002 stands for 2.5.
    return static_cast<uint32_t>(uint64_t{ v } * (q & 255u) + ((uint64_t{ v } * (q >> 8u)) >> 8));
}
int32_t timesQ88(int32_t v, q88 q) noexcept {
    return static_cast<int32_t>(int64_t{ v } * (q & 255) + ((int64_t{ v } * (q >> 8)) >> 8));
}

// Walks the picture in skip × skip blocks (clipped to it), the noise
// coordinates stepping by scale × skip from (x, y) and wrapping like their
// type: every cell of a block gets blend(index, noiseAt(xx, yy)) of the
// block's corner.
template <typename Coord, typename Scale, typename NoiseAt, typename Blend>
void blendNoiseBlocks(int width, int height, int skip, Coord x, Scale scalex, Coord y, Scale scaley, NoiseAt noiseAt,
                      Blend blend) noexcept {
    // A signed scale is converted to the coordinate type first, so a negative one becomes a large
    // step that moves backwards through wrapping.
    const Coord stepX = static_cast<Coord>(static_cast<Coord>(scalex) * static_cast<Coord>(skip));
    const Coord stepY = static_cast<Coord>(static_cast<Coord>(scaley) * static_cast<Coord>(skip));
    Coord yy = y;
    // The row advances by skip, so skip must be at least 1 for the loop to end; the callers clamp
    // it before they get here.
    for (int row = 0; row < height; row += skip, yy = static_cast<Coord>(yy + stepY)) {
        Coord xx = x;
        for (int column = 0; column < width; column += skip, xx = static_cast<Coord>(xx + stepX)) {
            // The noise is evaluated once per block, not per cell, which makes larger blocks
            // cheaper as well as coarser.
            const auto value = noiseAt(xx, yy);
            // The last blocks may stick out of the picture: with a width of 5 and skip 2 the
            // columns go 0-1, 2-3 and then 4 alone.
            const int rowEnd = std::min(row + skip, height);
            const int columnEnd = std::min(column + skip, width);
            for (int i = row; i < rowEnd; ++i) {
                for (int j = column; j < columnEnd; ++j) {
                    blend(i * width + j, value);
                }
            }
        }
    }
}

// 16-bit noise folded around its middle into 0 to 32768 and doubled.
uint32_t foldedNoise16(uint32_t x, uint32_t y, uint32_t time) noexcept {
    // 32767 gives 0, 32768 gives 2, 0 gives 65534 and 65535 gives 65536. The top value needs 17
    // bits, hence the 32-bit result; multiplied by an amplitude of up to 65535 it still fits in 32
    // bits.
    const uint32_t n = inoise16(x, y, time);
    return (n >= 32768 ? n - 32767 : 32767 - n) * 2;
}

} // namespace

// Recurses before drawing, so the deepest call lays the base and the outermost, at the caller's
// own coordinates and skip, is blended last. Three octaves with skip 1 draw blocks of 3, then 2,
// then 1. An octave count of 0 acts like 1.
void fill_raw_2dnoise8(uint8_t* data, int width, int height, uint8_t octaves, q44 freq44, uint8_t amplitude, int skip,
                       uint16_t x, int16_t scalex, uint16_t y, int16_t scaley, uint16_t time) noexcept {
    if (width < 1 || height < 1) {
        return;
    }
    // Zero or a negative skip would keep the block loops from advancing.
    skip = std::max(skip, 1);
    // The coarser octaves first, at freq44 times the frequency each; the
    // last of them lays the base at full amplitude.
    if (octaves > 1) {
        fill_raw_2dnoise8(data, width, height, octaves - 1, freq44, amplitude, skip + 1, timesQ44(x, freq44),
                          timesQ44(scalex, freq44), timesQ44(y, freq44), timesQ44(scaley, freq44), time);
    } else {
        // The parameter is a copy, so only the base octave gets full amplitude. Its invamp is then
        // 0, which wipes the old contents of data.
        amplitude = 255;
    }

    // The two weights add up to 255, so the scaled old byte plus the new value cannot exceed a
    // byte.
    const uint8_t invamp = 255 - amplitude;
    blendNoiseBlocks(
        width, height, skip, x, scalex, y, scaley,
        [&](uint16_t xx, uint16_t yy) {
            // Folding measures the distance from the middle: noise of 200 gives 73, and at
            // amplitude 128 the result is 73 * 2 * 128 / 256 = 73.
            const unsigned n = inoise8(xx, yy, time);
            const unsigned folded = n >= 128 ? n - 127 : 127 - n;
            // Kept whole: the brightest noise doubles to 256, which is full amplitude.
            return static_cast<uint8_t>((folded * 2 * amplitude) >> 8);
        },
        [&](int k, uint8_t value) { data[k] = static_cast<uint8_t>(scale8(data[k], invamp) + value); });
}

void fill_raw_2dnoise8(uint8_t* data, int width, int height, uint8_t octaves, uint16_t x, int16_t scalex, uint16_t y,
                       int16_t scaley, uint16_t time) noexcept {
    // Amplitude 128 gives each later octave about half of the result, so three octaves weigh
    // roughly a quarter for the base, a quarter and a half.
    fill_raw_2dnoise8(data, width, height, octaves, 2, 128, 1, x, scalex, y, scaley, time);
}

void fill_raw_2dnoise16(uint16_t* data, int width, int height, uint8_t octaves, q88 freq88, uint16_t amplitude,
                        int skip, uint32_t x, int32_t scalex, uint32_t y, int32_t scaley, uint32_t time) noexcept {
    if (width < 1 || height < 1) {
        return;
    }
    skip = std::max(skip, 1);
    if (octaves > 1) {
        fill_raw_2dnoise16(data, width, height, octaves - 1, freq88, amplitude, skip + 1, timesQ88(x, freq88),
                           timesQ88(scalex, freq88), timesQ88(y, freq88), timesQ88(scaley, freq88), time);
    } else {
        amplitude = 65535;
    }

    // Must be unsigned 32-bit: old value times weight can reach 65535 * 65535, which fits here but
    // would overflow an int. As in the 8-bit version, the weights add up to the full range.
    const uint32_t invamp = 65535u - amplitude;
    blendNoiseBlocks(
        width, height, skip, x, scalex, y, scaley,
        [&](uint32_t xx, uint32_t yy) {
            return static_cast<uint16_t>((foldedNoise16(xx, yy, time) * amplitude) >> 16);
        },
        [&](int k, uint16_t value) { data[k] = static_cast<uint16_t>(data[k] * invamp / 65536u + value); });
}

void fill_raw_2dnoise16into8(uint8_t* data, int width, int height, uint8_t octaves, q44 freq44, uint8_t amplitude,
                             int skip, uint32_t x, int32_t scalex, uint32_t y, int32_t scaley, uint32_t time) noexcept {
    if (width < 1 || height < 1) {
        return;
    }
    skip = std::max(skip, 1);
    if (octaves > 1) {
        fill_raw_2dnoise16into8(data, width, height, octaves - 1, freq44, amplitude, skip + 1, timesQ44(x, freq44),
                                timesQ44(scalex, freq44), timesQ44(y, freq44), timesQ44(scaley, freq44), time);
    } else {
        amplitude = 255;
    }

    // The folded noise reaches 65536, so the shift by 16 leaves at most the amplitude itself, and
    // adding it to the old byte scaled by invamp stays within 255.
    const uint8_t invamp = 255 - amplitude;
    blendNoiseBlocks(
        width, height, skip, x, scalex, y, scaley,
        [&](uint32_t xx, uint32_t yy) { return static_cast<uint8_t>((foldedNoise16(xx, yy, time) * amplitude) >> 16); },
        [&](int k, uint8_t value) { data[k] = static_cast<uint8_t>(scale8(data[k], invamp) + value); });
}

void fill_raw_2dnoise16into8(uint8_t* data, int width, int height, uint8_t octaves, uint32_t x, int32_t scalex,
                             uint32_t y, int32_t scaley, uint32_t time) noexcept {
    // At 171 of 255 each later octave takes about two thirds, so two octaves mix one third base
    // with two thirds of the other.
    fill_raw_2dnoise16into8(data, width, height, octaves, 2, 171, 1, x, scalex, y, scaley, time);
}

namespace {

// The raw fills take their count as a uint8_t, so 255 is the longest run; 256 would become 0 and
// fill nothing.
constexpr int NOISE_CHUNK = 255;

// Value and hue bytes of one chunk of a one-dimensional colour noise.
struct NoiseChunk {
    uint8_t value[NOISE_CHUNK] = {};
    uint8_t hue[NOISE_CHUNK] = {};
};

// fillValues(buffer, n) supplies the brightness and must use the same start for each chunk, as the
// hue does here. A count of 600 is done as 255, 255 and 90, and entries 255 and 510 repeat the
// colour of entry 0.
template <typename FillValues>
void fillNoiseChunks(CRGB* leds, int count, uint8_t hueOctaves, uint16_t hueX, uint16_t hueScale, uint16_t time,
                     uint8_t hueShift, FillValues fillValues) noexcept {
    for (int start = 0; start < count; start += NOISE_CHUNK) {
        const uint8_t n = static_cast<uint8_t>(std::min(NOISE_CHUNK, count - start));
        // Made anew for each chunk because the raw fills add to their buffer, and leftovers would
        // brighten the next chunk.
        NoiseChunk chunk;
        fillValues(chunk.value, n);
        fill_raw_noise8(chunk.hue, n, hueOctaves, hueX, hueScale, time);
        for (int i = 0; i < n; ++i) {
            hsv2rgb_rainbow(CHSV(static_cast<uint8_t>(chunk.hue[i] + hueShift), 255, chunk.value[i]), leds[start + i]);
        }
    }
}

} // namespace

void fill_noise8(CRGB* leds, int count, uint8_t octaves, uint16_t x, uint16_t scale, uint8_t hueOctaves, uint16_t hueX,
                 uint16_t hueScale, uint16_t time) noexcept {
    fillNoiseChunks(leds, count, hueOctaves, hueX, hueScale, time, 0,
                    [&](uint8_t* values, uint8_t n) { fill_raw_noise8(values, n, octaves, x, scale, time); });
}

void fill_noise16(CRGB* leds, int count, uint8_t octaves, uint32_t x, int32_t scale, uint8_t hueOctaves, uint16_t hueX,
                  uint16_t hueScale, uint32_t time, uint8_t hueShift) noexcept {
    // The hue comes from 8-bit noise and sees only the low 16 bits of time, while the brightness
    // uses all 32.
    fillNoiseChunks(leds, count, hueOctaves, hueX, hueScale, static_cast<uint16_t>(time), hueShift,
                    [&](uint8_t* values, uint8_t n) { fill_raw_noise16into8(values, n, octaves, x, scale, time); });
}

namespace {

// Writes the colours of a value map and a hue map (read mirrored) into a
// width × height picture.
void paintNoise(CRGB* leds, int width, int height, bool serpentine, const uint8_t* values, const uint8_t* hues,
                bool blend, uint8_t hueShift) noexcept {
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            // In a picture 4 wide and 3 high the first cell takes value 0 but hue 11, the last
            // one. This keeps hue and brightness from following the same pattern when both maps
            // have equal settings.
            const uint8_t hue = hues[(height - 1 - i) * width + (width - 1 - j)];
            CRGB colour;
            hsv2rgb_rainbow(CHSV(static_cast<uint8_t>(hue + hueShift), 255, values[i * width + j]), colour);
            // Only the place written to is flipped; both maps are still read in picture order, so
            // the image itself looks the same on either wiring.
            const int column = serpentine && (i & 1) ? width - 1 - j : j;
            CRGB& pixel = leds[i * width + column];
            if (blend) {
                // Each side is halved before the addition, so the sum stays within a byte. The
                // lost low bits make 255 over 255 come out as 254.
                pixel = CRGB(static_cast<uint8_t>((pixel.r >> 1) + (colour.r >> 1)),
                             static_cast<uint8_t>((pixel.g >> 1) + (colour.g >> 1)),
                             static_cast<uint8_t>((pixel.b >> 1) + (colour.b >> 1)));
            } else {
                pixel = colour;
            }
        }
    }
}

// Value and hue maps, kept per thread so that a frame's fill allocates nothing.
std::vector<uint8_t>& noiseMaps(std::size_t cells) {
    thread_local std::vector<uint8_t> maps;
    // assign keeps the capacity, so memory is requested only when a picture is larger than those
    // this thread has done before. The returned reference is to the same vector each time, so
    // another call on the thread overwrites the maps.
    maps.assign(2 * cells, 0);
    return maps;
}

} // namespace

// Both maps come from a single noiseMaps call, values in the first half and hues in the second.
// Unlike the raw fills this is not noexcept, since growing the buffer can throw.
void fill_2dnoise8(CRGB* leds, int width, int height, bool serpentine, uint8_t octaves, uint16_t x, int16_t xscale,
                   uint16_t y, int16_t yscale, uint16_t time, uint8_t hueOctaves, uint16_t hueX, int16_t hueXscale,
                   uint16_t hueY, int16_t hueYscale, uint16_t hueTime, bool blend) {
    // Must come before the cell count, where a negative size would turn into a huge unsigned one.
    if (width < 1 || height < 1) {
        return;
    }
    const std::size_t cells = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<uint8_t>& maps = noiseMaps(cells);
    uint8_t* values = maps.data();
    uint8_t* hues = values + cells;
    fill_raw_2dnoise8(values, width, height, octaves, x, xscale, y, yscale, time);
    fill_raw_2dnoise8(hues, width, height, hueOctaves, hueX, hueXscale, hueY, hueYscale, hueTime);
    paintNoise(leds, width, height, serpentine, values, hues, blend, 0);
}

// Only the brightness uses 16-bit noise; the hue map is the same 8-bit noise as in fill_2dnoise8,
// which is why its coordinates are narrower.
void fill_2dnoise16(CRGB* leds, int width, int height, bool serpentine, uint8_t octaves, uint32_t x, int32_t xscale,
                    uint32_t y, int32_t yscale, uint32_t time, uint8_t hueOctaves, uint16_t hueX, int16_t hueXscale,
                    uint16_t hueY, int16_t hueYscale, uint16_t hueTime, bool blend, uint8_t hueShift) {
    if (width < 1 || height < 1) {
        return;
    }
    const std::size_t cells = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<uint8_t>& maps = noiseMaps(cells);
    uint8_t* values = maps.data();
    uint8_t* hues = values + cells;
    fill_raw_2dnoise16into8(values, width, height, octaves, x, xscale, y, yscale, time);
    fill_raw_2dnoise8(hues, width, height, hueOctaves, hueX, hueXscale, hueY, hueYscale, hueTime);
    paintNoise(leds, width, height, serpentine, values, hues, blend, hueShift);
}
