// The cost of one frame of every effect mode (service, then the flush into
// the model) on a 16 x 16 and on the largest, 255 x 255, matrix. A frame has
// 25 ms at 40 frames a second on the board.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unistd.h>

#include "overlays/ChannelModel.h"
#include "PixelOverlayModel.h"
#include "StripAdapter.h"

namespace {

int64_t fakeNow = 1000;
int64_t readFakeClock() {
    return fakeNow;
}

void modeFrames(benchmark::State& state, uint8_t mode, int width, int height) {
    PixelOverlayModel model(overlaytest::channelModel("modes-bench-" + std::to_string(getpid()) + "-" +
                                                          std::to_string(width),
                                                      1, width * height * 3, height));
    setEngineClock(&readFakeClock);
    {
        auto s = std::make_unique<WS2812FXExt>(&model, 0, 128, mode, 128, 128, 0, 0xFF0000, 0x0000FF, 0xFF0000, 128,
                                               128, 16, false, false, false, "Bench");
        WS2812FXExt::popCurrent();
        for (auto _ : state) {
            fakeNow += 25;
            s->serve();
        }
    }
    setEngineClock(nullptr);
    state.SetItemsProcessed(state.iterations() * width * height);
}

} // namespace

int main(int argc, char** argv) {
    // The mode names, from a strip made only to read them.
    std::unique_ptr<WS2812FXExt> names = std::make_unique<WS2812FXExt>();
    for (int id = 0; id < names->getModeCount(); ++id) {
        std::string data = names->getModeData(uint8_t(id));
        if (data == "RSVD")
            continue;
        const std::string label = std::to_string(id) + "_" + data.substr(0, data.find('@'));
        for (int side : { 16, 255 }) {
            benchmark::RegisterBenchmark((label + "/" + std::to_string(side)).c_str(),
                                         [id, side](benchmark::State& st) { modeFrames(st, uint8_t(id), side, side); })
                ->Unit(benchmark::kMillisecond);
        }
    }
    names.reset();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
