// Cost per frame of the overlay step: eight 170 x 100 RGB models in one
// state, plus 100 range overlays, laid over the channel buffer; and the test
// the frame path makes when nothing is active.
#include <benchmark/benchmark.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "ChannelLimits.h"
#include "PixelOverlay.h"
#include "Plugin.h"
#include "PluginManager.h"
#include "channeloutputthread.h"
#include "overlays/ChannelModel.h"

namespace {

constexpr int kModels = 8;
constexpr int kWidth = 170;
constexpr int kHeight = 100;
constexpr int kChannelsPerModel = kWidth * kHeight * 3;
constexpr int kRanges = 100;

std::vector<PixelOverlayModel*> addModels() {
    std::vector<PixelOverlayModel*> models;
    for (int i = 0; i < kModels; ++i) {
        PixelOverlayModel* m = PixelOverlayManager::INSTANCE.addModel(
            overlaytest::channelModel("bench-" + std::to_string(getpid()) + "-" + std::to_string(i),
                                      1 + i * kChannelsPerModel, kChannelsPerModel, kHeight));
        // Half the pixels lit, so the transparent states have work to do.
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                if ((x + y) % 2) {
                    m->setPixelValue(x, y, x, y, 200);
                }
            }
        }
        models.push_back(m);
    }
    return models;
}

void BM_NothingActive(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(PixelOverlayManager::INSTANCE.hasActiveOverlays());
    }
}
BENCHMARK(BM_NothingActive);

// Arguments: the state (1 Enabled, 2 Transparent, 3 TransparentRGB); whether
// something else draws (a plug-in is loaded), which makes the transparent
// states mix byte by byte; whether each frame flushes every model's overlay
// buffer first (pixels written through shared memory every frame).
void BM_DoOverlays(benchmark::State& state) {
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    std::vector<uint8_t> frame(ZUV_MAX_CHANNELS, 7);
    std::vector<PixelOverlayModel*> models = addModels();
    if (state.range(1)) {
        PluginManager::INSTANCE.addPlugin(new ZUVPlugins::Plugin("bench"));
    }
    for (PixelOverlayModel* m : models) {
        m->setState(static_cast<PixelOverlayState>(state.range(0)));
        m->getOverlayBuffer();
    }
    for (int i = 0; i < kRanges; ++i) {
        manager.setRangeOverlay(500000 + i * 20, 500000 + i * 20 + 9, i);
    }
    const bool flush = state.range(2) != 0;
    for (auto _ : state) {
        if (flush) {
            for (PixelOverlayModel* m : models) {
                m->setOverlayBufferDirty(true);
            }
        }
        manager.doOverlays(frame.data(), false);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
    manager.Cleanup();
    PluginManager::INSTANCE.Cleanup();
    StopChannelOutputThread();
}
BENCHMARK(BM_DoOverlays)
    ->ArgNames({ "state", "othersDraw", "flush" })
    ->Args({ 1, 0, 0 })
    ->Args({ 2, 0, 0 })
    ->Args({ 3, 0, 0 })
    ->Args({ 2, 1, 0 })
    ->Args({ 3, 1, 0 })
    ->Args({ 1, 0, 1 })
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
