// One engine frame (service, then the flush into the model) on a 64 x 64
// matrix and a 300-pixel line, with a mode that draws every pixel each
// frame: along the colour wheel, or along a gradient palette. A frame has
// 25 ms at 40 frames a second on the board.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unistd.h>

#include "PixelOverlayModel.h"
#include "StripAdapter.h"
#include "overlays/ChannelModel.h"

namespace {

int64_t fakeNow = 1000;
int64_t readFakeClock() {
    return fakeNow;
}

uint16_t mode_wheel() {
    WS2812FX& s = strip();
    Segment& seg = s.getCurrentSegment();
    const uint16_t len = s._virtualSegmentLength;
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, seg.color_wheel(uint8_t(i + seg.call)));
    }
    return s.getFrameTime();
}

uint16_t mode_palette() {
    WS2812FX& s = strip();
    Segment& seg = s.getCurrentSegment();
    const uint16_t len = s._virtualSegmentLength;
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, seg.color_from_palette(uint16_t(i + seg.call), true, true, 0));
    }
    return s.getFrameTime();
}

void serviceFrames(benchmark::State& state, mode_ptr mode, uint8_t palette) {
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    PixelOverlayModel model(overlaytest::channelModel(
        "engine-bench-" + std::to_string(getpid()) + "-" + std::to_string(width), 1, width * height * 3, height));
    setEngineClock(&readFakeClock);
    auto s = std::make_unique<WS2812FXExt>(&model, 0, 128, 0, 128, 128, palette, 0xFF0000, 0x00FF00, 0x0000FF, 128, 128,
                                           16, false, false, false, "");
    s->addEffect(5, mode, "Bench");
    s->getSegment(0).mode = 5;
    WS2812FXExt::popCurrent();
    for (auto _ : state) {
        fakeNow += 25;
        s->serve();
    }
    setEngineClock(nullptr);
    // pixels a second; the time per iteration is the time of one frame
    state.SetItemsProcessed(state.iterations() * width * height);
}

void BM_ServiceWheel(benchmark::State& state) {
    serviceFrames(state, &mode_wheel, 0);
}

void BM_ServicePalette(benchmark::State& state) {
    serviceFrames(state, &mode_palette, 13);
}

BENCHMARK(BM_ServiceWheel)->Args({ 64, 64 })->Args({ 300, 1 });
BENCHMARK(BM_ServicePalette)->Args({ 64, 64 })->Args({ 300, 1 });

} // namespace

BENCHMARK_MAIN();
