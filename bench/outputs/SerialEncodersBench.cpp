// Cost per frame of the serial encoders that run on the channel-output
// thread: LOR enhanced packets for 16 units of 170 pixels, and a Renard
// frame of 4584 channels. Each must stay well under a frame (0.2 ms is the
// budget). The counters give the time the frame then takes on the wire,
// which the protocol fixes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "LOREnhancedOutput.h"
#include "SerialFrameWriter.h"
#include "USBRenardOutput.h"

namespace {

std::vector<uint8_t> channelData(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return data;
}

void BM_LOREnhanced16Units(benchmark::State& state) {
    constexpr int units = 16;
    const auto channels = channelData(units * 510);
    std::vector<LOREnhancedOutputUnit> config;
    for (int u = 0; u < units; ++u) {
        config.push_back({ u + 1, 170, 1, u * 510 + 1 });
    }
    const auto table = LOREnhancedValueTable();
    std::vector<uint8_t> out(units * LOREnhancedPacketSize);
    size_t size = 0;
    for (auto _ : state) {
        size = 0;
        for (const auto& unit : config) {
            size += EncodeLOREnhancedUnit(unit, channels.data(), channels.size(), table, out.data() + size);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["wire_ms_500k"] = SerialFrameWriter("bench", 500000, "8N1").wireMicros(size) / 1000.0;
}
BENCHMARK(BM_LOREnhanced16Units)->Unit(benchmark::kMicrosecond);

void BM_Renard4584Channels(benchmark::State& state) {
    constexpr unsigned int count = 4584;
    const auto channels = channelData(count);
    std::vector<uint8_t> out(RenardFrameSize(count));
    size_t size = 0;
    for (auto _ : state) {
        size = EncodeRenardFrame(channels.data(), count, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["wire_ms_921k"] = SerialFrameWriter("bench", 921600, "8N1").wireMicros(size) / 1000.0;
}
BENCHMARK(BM_Renard4584Channels)->Unit(benchmark::kMicrosecond);

// Not an encoder: the fixed wire time of a full Open Pixelnet frame at
// 1 Mbaud 8N2, for the record (about 45 ms, so at most 22 frames a second).
void BM_PixelnetOpenWireTime(benchmark::State& state) {
    SerialFrameWriter writer("bench", 1000000, "8N2");
    int64_t micros = 0;
    for (auto _ : state) {
        micros = writer.wireMicros(4102);
        benchmark::DoNotOptimize(micros);
    }
    state.counters["wire_ms"] = micros / 1000.0;
}
BENCHMARK(BM_PixelnetOpenWireTime);

} // namespace

BENCHMARK_MAIN();
