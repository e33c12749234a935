// One main-loop pass of the GPIO inputs (CheckGPIOInputs) with twenty
// polled file-backed pins, and with none.
#include <benchmark/benchmark.h>

#include <string>
#include <unistd.h>

#include "TmpFilePinCapabilities.h"
#include "common.h"
#include "gpio.h"

namespace {

void useTmpFilePins() {
    static bool done = false;
    if (!done) {
        PinCapabilities::InitGPIO("ZUVD", new TmpFilePinProvider());
        done = true;
    }
}

// Twenty polled pins, all low (arg 0) or all high (arg 1); the levels do
// not change, so a pass reads every pin and runs nothing.
void BM_CheckGPIOInputs_TwentyPolledPins(benchmark::State& state) {
    useTmpFilePins();
    const bool high = state.range(0) != 0;
    GPIOManager manager;
    for (int i = 1; i <= 20; ++i) {
        const PinCapabilities& pin = PinCapabilities::getPinByName("TF-" + std::to_string(i));
        pin.setValue(high);
        manager.AddGPIOCallback(&pin, [](int) { return false; });
    }
    for (auto _ : state) {
        manager.CheckGPIOInputs();
    }
    for (int i = 1; i <= 20; ++i) {
        PinCapabilities::getPinByName("TF-" + std::to_string(i)).setValue(false);
    }
}
BENCHMARK(BM_CheckGPIOInputs_TwentyPolledPins)->Arg(0)->Arg(1);

void BM_CheckGPIOInputs_NoInputs(benchmark::State& state) {
    GPIOManager manager;
    for (auto _ : state) {
        manager.CheckGPIOInputs();
    }
}
BENCHMARK(BM_CheckGPIOInputs_NoInputs);

} // namespace

BENCHMARK_MAIN();
