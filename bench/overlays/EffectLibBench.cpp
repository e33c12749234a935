/*
 * Times the colour library's palette lookups and noise functions on their own, without an effect
 * engine or a model around them. Buffers and palettes are made before the timed loop, so an
 * iteration holds the library calls and little else. The noise benchmarks move their time or
 * position on with each iteration, so that they don't compute one result over and over, and
 * DoNotOptimize keeps the compiler from dropping results nobody reads. Picture benchmarks report
 * pixels as items, so their rates compare across functions; the single-value ones give the time of
 * one call.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "ColourLibrary.h"

// Every effect frame looks colours up in palettes and many fill a picture
// with noise; these measure one 64 × 64 picture of each.

namespace {

constexpr int WIDTH = 64;
constexpr int HEIGHT = 64;
constexpr int PIXELS = WIDTH * HEIGHT;

// Spreads 0 to 255 evenly over the entries, both ends included, so a palette needs at least two.
// With 16 entries, i = 5 gives v = 85 and the colour (85, 170, 255); at i = 6, v * 3 = 306 wraps
// to 50.
template <typename Palette>
Palette rampPalette() {
    Palette palette;
    for (std::size_t i = 0; i < Palette::size(); ++i) {
        const auto v = static_cast<uint8_t>(i * 255 / (Palette::size() - 1));
        // Indexing a non-const palette yields a reference to its entry, so the type compared with
        // has to be CHSV& and not CHSV.
        if constexpr (std::is_same_v<decltype(palette[0]), CHSV&>) {
            palette[i] = CHSV(v, 255, 255);
        } else {
            palette[i] = CRGB(v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v * 3));
        }
    }
    return palette;
}

// A 64 × 64 picture looked up along the palette, args: blend type, brightness.
template <typename Palette>
void BM_PaletteLookup(benchmark::State& state) {
    const auto palette = rampPalette<Palette>();
    const auto blendType = static_cast<TBlendType>(state.range(0));
    const auto brightness = static_cast<uint8_t>(state.range(1));
    using Colour = std::remove_cvref_t<decltype(palette[0])>;
    // The element type follows the palette, so a CHSV palette fills a CHSV picture and no
    // conversion to RGB is timed.
    std::vector<Colour> picture(PIXELS);
    for (auto _ : state) {
        for (int i = 0; i < PIXELS; ++i) {
            // The index wraps at 256: i = 37 gives 259, so 3. As 7 and 256 share no factor, the
            // 4,096 pixels use each index 16 times, in steps that jump about the palette instead
            // of walking it.
            picture[i] = ColorFromPalette(palette, static_cast<uint8_t>(i * 7), brightness, blendType);
        }
        // The pair makes the compiler treat the picture as read, so the stores of each pass must
        // really happen.
        benchmark::DoNotOptimize(picture.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}

void lookupArgs(benchmark::internal::Benchmark* b) {
    for (int blendType : { NOBLEND, LINEARBLEND, LINEARBLEND_NOWRAP }) {
        for (int brightness : { 255, 128 }) {
            b->Args({ blendType, brightness });
        }
    }
}

} // namespace

BENCHMARK(BM_PaletteLookup<CRGBPalette16>)->Apply(lookupArgs);
BENCHMARK(BM_PaletteLookup<CRGBPalette32>)->Apply(lookupArgs);
// No blending runs here: with 256 entries an 8-bit index always meets an entry exactly, and
// nothing lies between two of them.
BENCHMARK(BM_PaletteLookup<CRGBPalette256>)->Args({ NOBLEND, 255 })->Args({ NOBLEND, 128 });
BENCHMARK(BM_PaletteLookup<CHSVPalette16>)->Args({ LINEARBLEND, 255 })->Args({ LINEARBLEND, 128 });

// One picture of 8-bit noise octaves, arg: octaves.
static void BM_Raw2dNoise8(benchmark::State& state) {
    std::vector<uint8_t> data(PIXELS);
    uint16_t time = 0;
    for (auto _ : state) {
        fill_raw_2dnoise8(data.data(), WIDTH, HEIGHT, static_cast<uint8_t>(state.range(0)), 1000, 60, 2000, 60, time++);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}
BENCHMARK(BM_Raw2dNoise8)->Arg(1)->Arg(2)->Arg(3);

static void BM_Raw2dNoise16into8(benchmark::State& state) {
    std::vector<uint8_t> data(PIXELS);
    uint32_t time = 0;
    for (auto _ : state) {
        fill_raw_2dnoise16into8(data.data(), WIDTH, HEIGHT, static_cast<uint8_t>(state.range(0)), 0x10000, 0x1800,
                                0x20000, 0x1800, time += 0x100);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}
BENCHMARK(BM_Raw2dNoise16into8)->Arg(1)->Arg(2)->Arg(3);

// Colour noise: value and hue maps, each of the given octaves.
static void BM_ColourNoise2d8(benchmark::State& state) {
    std::vector<CRGB> leds(PIXELS);
    const auto octaves = static_cast<uint8_t>(state.range(0));
    uint16_t time = 0;
    for (auto _ : state) {
        fill_2dnoise8(leds.data(), WIDTH, HEIGHT, true, octaves, 1000, 60, 2000, 60, time, octaves, 3000, 20, 4000, 20,
                      time, false);
        // Moved on after the call, since time is passed twice, for the value map and for the hue
        // map, and both need the same moment.
        ++time;
        benchmark::DoNotOptimize(leds.data());
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}
BENCHMARK(BM_ColourNoise2d8)->Arg(1)->Arg(3);

static void BM_ColourNoise2d16(benchmark::State& state) {
    std::vector<CRGB> leds(PIXELS);
    const auto octaves = static_cast<uint8_t>(state.range(0));
    uint32_t time = 0;
    for (auto _ : state) {
        // The hue map takes a 16-bit time. Shifted by 8, it advances by 1 for each step of 0x100:
        // after three frames time is 0x300 and the hue's is 3.
        fill_2dnoise16(leds.data(), WIDTH, HEIGHT, true, octaves, 0x10000, 0x1800, 0x20000, 0x1800, time, octaves, 3000,
                       20, 4000, 20, static_cast<uint16_t>(time >> 8), false, 0);
        time += 0x100;
        benchmark::DoNotOptimize(leds.data());
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}
BENCHMARK(BM_ColourNoise2d16)->Arg(1)->Arg(3);

// Single noise values, the cost a mode pays per pixel when it calls them itself.
static void BM_Noise8_3d(benchmark::State& state) {
    uint16_t x = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(inoise8(x, 1234, 5678));
        // A moving position keeps the call from being folded into a constant; x simply wraps at
        // 65,536.
        x += 37;
    }
}
BENCHMARK(BM_Noise8_3d);

static void BM_Noise16_3d(benchmark::State& state) {
    uint32_t x = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(inoise16(x, 0x12345, 0x6789A));
        x += 0x3701;
    }
}
BENCHMARK(BM_Noise16_3d);

BENCHMARK_MAIN();
