// Cost per frame of the PRU panel image: 8 outputs, each a chain of 16
// 64x32 panels (scan 16), at colour depth 8: 262,144 pixels and a 2 MiB
// image a frame. At 40 frames a second a frame has 25 ms; the image should
// take at most half of it on one core.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <json/value.h>

#include "BBBMatrix.h"
#include "ChannelLimits.h"
#include "PanelGridConfig.h"
#include "outputs/pru/PanelTestSupport.h"

namespace {

constexpr int kOutputs = 8;
constexpr int kChain = 16;
constexpr int kWidth = 64;
constexpr int kHeight = 32;

Json::Value benchMatrixConfig() {
    Json::Value config = PanelGridConfig("BBBMatrix", kOutputs, kChain, kWidth, kHeight);
    config["panelScan"] = 16;
    config["panelColorDepth"] = 8;
    return config;
}

void BM_BBBMatrixPrepData(benchmark::State& state) {
    // A made-up board: the pinout uses three outputs, so the bench's panels
    // run on a pinout of eight built from them.
    zuvtest::PanelMachine machine;
    Json::Value pinout = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
    while (pinout["outputs"].size() < kOutputs) {
        pinout["outputs"].append(pinout["outputs"][pinout["outputs"].size() % 3]);
    }
    machine.installPinout("Pannix", pinout.toStyledString());
    auto output = std::make_unique<BBBMatrix>(0, 0);
    if (!output->Init(benchMatrixConfig())) {
        state.SkipWithError("the output did not initialise");
        return;
    }
    std::vector<unsigned char> channels = PatternChannels(ZUV_MAX_CHANNELS, output->GetChannelCount());
    for (auto _ : state) {
        output->PrepData(channels.data());
        benchmark::DoNotOptimize(output->image());
    }
    state.SetItemsProcessed(state.iterations() * kOutputs * kChain * kWidth * kHeight);
    output->Close();
}
BENCHMARK(BM_BBBMatrixPrepData)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
