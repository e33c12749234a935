// The PRU serial output's work per frame on its send thread: packing 8 lines
// of 512 DMX channels into the interleaved frame, comparing it with the last
// one and copying it into the DDR region (here plain memory: the copy into
// uncached device memory on the board costs more). Well under 0.1 ms is the
// aim: the thread must be back waiting long before the next frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "BBBSerialFrame.h"

namespace {

void BM_SerialPackCompareCopy8Lines(benchmark::State& state) {
    const bool pixelnet = state.range(0) != 0;
    BBBSerialFrame frame(pixelnet);
    std::vector<uint8_t> channels(BBBSerialFrame::LINES * frame.values());
    for (int line = 0; line < BBBSerialFrame::LINES; ++line) {
        frame.setLine(line, line * (int)frame.values());
    }
    std::vector<uint8_t> ddr(frame.size());
    uint8_t step = 0;
    for (auto _ : state) {
        // A new value per frame, so every frame is copied.
        channels[0] = ++step;
        frame.pack(channels.data());
        if (frame.changed()) {
            memcpy(ddr.data(), frame.next(), frame.size());
            frame.handedOver();
        }
        benchmark::DoNotOptimize(ddr.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * BBBSerialFrame::LINES * frame.values());
    state.counters["frame_bytes"] = frame.size();
}
BENCHMARK(BM_SerialPackCompareCopy8Lines)->Arg(0)->ArgName("pixelnet")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerialPackCompareCopy8Lines)->Arg(1)->ArgName("pixelnet")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
