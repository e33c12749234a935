// The cost of one frame of every effect mode (service, then the flush into
// the model) on a 16 x 16 and on the largest, 255 x 255, matrix. A frame has
// 25 ms at 40 frames a second on the board.
//
// --pace_ms=N draws one frame every N ms instead of back to back (the time
// between frames not counted, 60 frames a mode), as the daemon's effect
// thread does: a mode that finds its tables gone from the caches after each
// wait costs more per frame than one drawn in a tight loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "PixelOverlayModel.h"
#include "StripAdapter.h"
#include "overlays/ChannelModel.h"

namespace {

int64_t fakeNow = 1000;
int paceMs = 0;
constexpr int PACED_FRAMES = 60;
int64_t readFakeClock() {
    return fakeNow;
}

void modeFrames(benchmark::State& state, uint8_t mode, int width, int height) {
    PixelOverlayModel model(overlaytest::channelModel(
        "modes-bench-" + std::to_string(getpid()) + "-" + std::to_string(width), 1, width * height * 3, height));
    setEngineClock(&readFakeClock);
    {
        auto s = std::make_unique<WS2812FXExt>(&model, 0, 128, mode, 128, 128, 0, 0xFF0000, 0x0000FF, 0xFF0000, 128,
                                               128, 16, false, false, false, "Bench");
        WS2812FXExt::popCurrent();
        for (auto _ : state) {
            fakeNow += 25;
            s->serve();
            if (paceMs > 0) {
                state.PauseTiming();
                std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
                state.ResumeTiming();
            }
        }
    }
    setEngineClock(nullptr);
    state.SetItemsProcessed(state.iterations() * width * height);
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pace_ms=", 10) == 0) {
            paceMs = std::atoi(argv[i] + 10);
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            break;
        }
    }
    // The mode names, from a strip made only to read them.
    std::unique_ptr<WS2812FXExt> names = std::make_unique<WS2812FXExt>();
    for (int id = 0; id < names->getModeCount(); ++id) {
        std::string data = names->getModeData(uint8_t(id));
        if (data == "RSVD") {
            continue;
        }
        const std::string label = std::to_string(id) + "_" + data.substr(0, data.find('@'));
        for (int side : { 16, 255 }) {
            auto* b = benchmark::RegisterBenchmark(
                (label + "/" + std::to_string(side)).c_str(),
                [id, side](benchmark::State& st) { modeFrames(st, uint8_t(id), side, side); });
            b->Unit(benchmark::kMillisecond);
            if (paceMs > 0) {
                b->Iterations(PACED_FRAMES);
            }
        }
    }
    names.reset();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
