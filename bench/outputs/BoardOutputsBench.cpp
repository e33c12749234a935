// The daughterboard output's frame escaping and hand-off to its send thread,
// and the time one shift-register frame of the GPIO595 output takes, with
// the busy-wait it uses and with the 1 µs sleeps it would take otherwise.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "ChannelOutput.h"
#include "HXBDaughterboard.h"
#include "HXBOutput.h"
#include "PinCapabilities.h"
#include "Plugin.h"
#include "PluginManager.h"
#include "SPIUtils.h"
#include "ThreadedChannelOutput.h"
#include "VortanHardware.h"
#include "settings.h"
#include "support/MemoryPins.h"

namespace {

// The channel and packet buffers are allocated once, before the timed loop, so the figure covers
// the escaping alone. Each iteration escapes the same input again and overwrites the same packet.
void BM_HXBEscape(benchmark::State& state) {
    std::vector<uint8_t> channels(HXB_MAX_CHANNELS);
    for (size_t i = 0; i < channels.size(); ++i) {
        // Because 7 and 256 share no factor, each run of 256 channels holds each byte value
        // exactly once (channel 37 gives 259, stored as 3). Whichever values need escaping, the
        // input contains them.
        channels[i] = static_cast<uint8_t>(i * 7);
    }
    std::vector<uint8_t> packet(HXB_PACKET_SIZE);
    for (auto _ : state) {
        HXBEscapeInto(packet.data(), channels.data(), HXB_MAX_CHANNELS);
        benchmark::DoNotOptimize(packet.data());
    }
    // The rate counts channel bytes going in, not the size of the escaped packet.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * HXB_MAX_CHANNELS);
}
BENCHMARK(BM_HXBEscape);

// A daughterboard that notes when each transfer starts.
class TimingSpi : public SPIUtils {
public:
    TimingSpi() : SPIUtils(0, 8000000, StandIn{}) {}
    int xfer(uint8_t*, uint8_t*, int count) override {
        // The start time is stored before the counter goes up. A reader that sees the new count is
        // therefore sure to see the time belonging to it; the other order could pair a new count
        // with an old time.
        started = std::chrono::steady_clock::now().time_since_epoch().count();
        transfers.fetch_add(1);
        return count;
    }
    // Static because the opener hands the object away in a unique_ptr, which leaves the benchmark
    // no pointer to read the results through.
    static std::atomic<int64_t> started;
    static std::atomic<int> transfers;
};
std::atomic<int64_t> TimingSpi::started{ 0 };
std::atomic<int> TimingSpi::transfers{ 0 };

// From HXB_SendData on the channel-output thread to the start of the SPI
// transfer on the send thread, for a full 32,768-channel frame.
void BM_HXBHandOffLatency(benchmark::State& state) {
    // A writable array, not a string literal, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/hxbbenchXXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    setZUVMediaDir(dir);
    system((std::string("mkdir -p ") + dir + "/config").c_str());
    SetVortanSpiOpener([](int, int) -> std::unique_ptr<SPIUtils> { return std::make_unique<TimingSpi>(); });
    vortanSpi.reset();
    SetHXBDaughterboard(&VortanDaughterboard());
    void* priv = nullptr;
    if (!HXB_Open("", &priv)) {
        state.SkipWithError("HXB_Open failed");
        return;
    }
    HXB_StartOutputThread(priv);
    std::vector<char> frame(HXB_MAX_CHANNELS, 0x42);
    for (auto _ : state) {
        // Read before the send. Read afterwards, it could already include this frame's transfer,
        // and the wait below would not end.
        const int before = TimingSpi::transfers.load();
        const int64_t sent = std::chrono::steady_clock::now().time_since_epoch().count();
        HXB_SendData(priv, frame.data(), HXB_MAX_CHANNELS);
        // Spinning adds nothing to the result, which uses the time noted inside xfer and not the
        // moment this loop notices it. Each send must lead to a transfer for the loop to finish.
        while (TimingSpi::transfers.load() == before) {
        }
        // SetIterationTime takes seconds, so the division treats clock ticks as nanoseconds:
        // 25,000 ticks become 0.000025 s.
        state.SetIterationTime(static_cast<double>(TimingSpi::started.load() - sent) / 1e9);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * HXB_MAX_CHANNELS);
    HXB_Close(priv);
    free(priv);
    vortanSpi.reset();
    SetVortanSpiOpener(nullptr);
    system((std::string("rm -rf ") + dir).c_str());
}
// Manual time makes the library report the values given to SetIterationTime instead of timing the
// whole loop body, spin included.
BENCHMARK(BM_HXBHandOffLatency)->UseManualTime();

// One frame of the shift-register chain on pins held in memory.
void BM_GPIO595Frame(benchmark::State& state) {
    zuvtest::MemoryBoard();
    auto* plugin =
        dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(PluginManager::INSTANCE.findPlugin("GPIO595", "zuv-co-GPIO595"));
    if (!plugin) {
        state.SkipWithError("no GPIO595 plug-in");
        return;
    }
    const int channels = static_cast<int>(state.range(0));
    std::unique_ptr<ChannelOutput> out(plugin->createChannelOutput(0, channels));
    Json::Value config;
    config["clockPin"] = 1;
    config["dataPin"] = 2;
    config["latchPin"] = 3;
    if (!out->Init(config)) {
        state.SkipWithError("GPIO595 Init failed");
        return;
    }
    std::vector<unsigned char> frame(channels, 0);
    // Every third channel is lit from channel 0 on, 22 of 64. The sleeping variant below uses the
    // same pattern, which keeps the two comparable.
    for (int i = 0; i < channels; i += 3) {
        frame[i] = 255;
    }
    // An unchecked cast: it holds only while the plug-in's output derives from
    // ThreadedChannelOutput. RawSendData is then called directly on this thread, so no hand-over
    // is in the figure.
    auto* threaded = static_cast<ThreadedChannelOutput*>(out.get());
    for (auto _ : state) {
        threaded->RawSendData(frame.data());
    }
    out->Close();
}
BENCHMARK(BM_GPIO595Frame)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

// The same frame with a 1 µs nanosleep for every pause, as written first.
void BM_GPIO595FrameWithSleeps(benchmark::State& state) {
    const auto& board = zuvtest::MemoryBoard();
    (void)board;
    const PinCapabilities& clock = PinCapabilities::getPinByGPIO(1);
    const PinCapabilities& data = PinCapabilities::getPinByGPIO(2);
    const PinCapabilities& latch = PinCapabilities::getPinByGPIO(3);
    const int channels = static_cast<int>(state.range(0));
    const timespec wait{ 0, 1000 };
    for (auto _ : state) {
        latch.setValue(false);
        nanosleep(&wait, nullptr);
        // The highest channel goes first because a shift register pushes earlier bits further
        // along; channel 0 goes in last and stays nearest the input.
        for (int i = channels - 1; i >= 0; --i) {
            // The data pin must be settled before the clock rises, as a 595 takes the bit in on
            // that edge. The latch's own rising edge, after the loop, shows the whole frame at
            // once.
            data.setValue(i % 3 == 0);
            clock.setValue(true);
            nanosleep(&wait, nullptr);
            clock.setValue(false);
            nanosleep(&wait, nullptr);
        }
        latch.setValue(true);
        nanosleep(&wait, nullptr);
    }
}
BENCHMARK(BM_GPIO595FrameWithSleeps)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
