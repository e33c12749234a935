// The front panel's drawing costs in memory: status-page screens drawn and
// flushed onto a panel emulator, and the bytes one flush puts on the bus.
//
// At 100 kHz an I2C byte takes about 90 us (9 bits), so a 128x128 SSD1327
// flush of 8,256 bytes keeps the bus for about 0.74 s; such panels need the
// bus at 400 kHz.
#include <benchmark/benchmark.h>

#include <json/value.h>

#include "OLEDPage.h"
#include "PanelEmulators.h"
#include "SSD1306DisplayDriver.h"
#include "ZUVStatusOLEDPage.h"
#include "common.h"

namespace {

std::shared_ptr<zuvtest::PanelEmulator> showOnEmulator(int type) {
    auto panel = zuvtest::MakePanelEmulator(type);
    auto opener = std::make_shared<zuvtest::EmulatedI2COpener>();
    opener->attach("/dev/i2c-2", 0x3C, panel);
    OLEDPage::SetDriverFactory([opener](int t) { return std::make_unique<SSD1306DisplayDriver>(t, opener); });
    OLEDPage::InitializeDisplay(type);
    return panel;
}

void BM_StatusPageScreen(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    auto panel = showOnEmulator(type);
    const Json::Value status = LoadJsonFromString(
        R"({"mode_name": "player", "status_name": "playing", "current_sequence": "Intro.vseq",
            "current_song": "Intro.mp3", "time_elapsed": "00:05", "time_remaining": "03:10",
            "current_playlist": {"playlist": "Main"}, "sensors": []})");
    ZUVStatusOLEDPage page;
    for (auto _ : state) {
        page.drawStatus(true, status);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_flush"] =
        static_cast<double>(panel->dataBytes()) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    OLEDPage::ReleaseDisplay();
    OLEDPage::SetDriverFactory(nullptr);
}
// SSD1306 128x64, SSD1306 128x32, SH1106, SSD1327 128x128.
BENCHMARK(BM_StatusPageScreen)->Arg(1)->Arg(3)->Arg(5)->Arg(9);

void BM_Flush(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    auto panel = showOnEmulator(type);
    for (auto _ : state) {
        OLEDPage::flushDisplay();
    }
    state.counters["bytes_per_flush"] =
        static_cast<double>(panel->dataBytes()) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(panel->dataBytes()));
    OLEDPage::ReleaseDisplay();
    OLEDPage::SetDriverFactory(nullptr);
}
BENCHMARK(BM_Flush)->Arg(1)->Arg(3)->Arg(5)->Arg(9);

} // namespace

BENCHMARK_MAIN();
