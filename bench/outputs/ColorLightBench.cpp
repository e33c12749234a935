// Cost per frame of drawing a receiver card's picture: 8 outputs, each a
// chain of four 64x64 panels (64 rows of 256 pixels an output), every byte
// through its panel's map and the gamma table. At 40 frames a second a frame
// has 25 ms, of which sending takes its share.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <json/value.h>
#include <sched.h>

#include "ChannelLimits.h"
#include "ColorLight5a75Output.h"
#include "PanelGridConfig.h"

namespace {

constexpr int kOutputs = 8;
constexpr int kChain = 4;
constexpr int kPanel = 64;

Json::Value cardConfig() {
    Json::Value config = PanelGridConfig("ColorLight5a75", kOutputs, kChain, kPanel, kPanel);
    config["cfgVersion"] = 2;
    config["interface"] = "lo";
    return config;
}

void BM_ColorLightPrepData(benchmark::State& state) {
    // The socket is bound to the loopback interface of a network namespace
    // of the program's own; nothing is sent.
    if (unshare(CLONE_NEWNET) != 0) {
        state.SkipWithError("needs root for a network namespace of its own");
        return;
    }
    auto output = std::make_unique<ColorLight5a75Output>(0, 0);
    if (!output->Init(cardConfig())) {
        state.SkipWithError("the output did not initialise");
        return;
    }
    std::vector<unsigned char> channels = PatternChannels(ZUV_MAX_CHANNELS, output->GetChannelCount());
    for (auto _ : state) {
        output->PrepData(channels.data());
        benchmark::DoNotOptimize(output->picture().data());
    }
    state.SetItemsProcessed(state.iterations() * kOutputs * kPanel * kChain * kPanel);
}
BENCHMARK(BM_ColorLightPrepData)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
