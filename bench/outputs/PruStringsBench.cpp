// Cost per frame of the PRU string outputs on the channel-output thread:
// the pixel-string output's frame (48 ports of 1600 RGB pixels interleaved
// into DDR, compared with the last frame, copied into the PRU RAM windows and
// handed over), and the shift-register output's bit planes for 64 ports of
// 1600 RGB pixels. Budgets: 2 ms and 5 ms of a 25 ms frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <json/json.h>

#include "BBB48StringOutput.h"
#include "BBShiftStringOutput.h"
#include "Sequence.h"
#include "outputs/pru/PruOutputTestSupport.h"

namespace {

constexpr int PORTS = 48;
constexpr int PIXELS = 1600;

void BM_BBB48StringFrame(benchmark::State& state) {
    zuvtest::PruStringsMachine machine;
    machine.writePinout("Bench48", zuvtest::FortyEightOutputPins());
    machine.fakeScript("BBB48String/compileWS2811x.sh", "VortanWS281x.out");
    Json::Value config;
    config["type"] = "BBB48String";
    config["subType"] = "Bench48";
    config["channelCount"] = PORTS * PIXELS * 3;
    for (int i = 0; i < PORTS; ++i) {
        config["outputs"].append(zuvtest::PortWithString(i, "\"startChannel\": " + std::to_string(i * PIXELS * 3) +
                                                                ", \"pixelCount\": 1600, \"colorOrder\": \"GRB\""));
    }
    BBB48StringOutput output(0, PORTS * PIXELS * 3);
    if (!output.Init(config)) {
        state.SkipWithError("the output did not start");
        return;
    }
    std::vector<uint8_t> channels(ZUV_CHANNEL_BUFFER_SIZE, 0);
    for (int i = 0; i < PORTS * PIXELS * 3; ++i) {
        channels[i] = (uint8_t)(i * 31 + 7);
    }
    uint8_t step = 0;
    for (auto _ : state) {
        channels[++step] ^= 1; // a changed frame is copied into the RAM windows
        output.PrepData(channels.data());
        benchmark::DoNotOptimize(output.SendData(channels.data()));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * PORTS * PIXELS * 3);
    output.Close();
}
BENCHMARK(BM_BBB48StringFrame)->Unit(benchmark::kMicrosecond);

void BM_ShiftStringBitFlip(benchmark::State& state) {
    const uint32_t blocks = PIXELS * 3;
    std::vector<uint8_t> source(64 * blocks);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = (uint8_t)(i * 151 + 7);
    }
    std::vector<uint8_t> planes(source.size());
    for (auto _ : state) {
        BBShiftStringOutput::bitFlipData(source.data(), planes.data(), blocks);
        benchmark::DoNotOptimize(planes.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)source.size());
}
BENCHMARK(BM_ShiftStringBitFlip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
