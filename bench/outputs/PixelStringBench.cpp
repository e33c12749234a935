// Cost per frame of building the wire bytes of a fully loaded pixel-string
// board: 48 ports of 1,600 RGB pixels each, every byte through the port's
// map and its string's brightness table. At 40 frames a second a frame has
// 25 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "PixelString.h"
#include "Sequence.h"

namespace {

constexpr int kPorts = 48;
constexpr int kPixels = 1600;

Json::Value portConfig(int port) {
    // Colour orders and gamma vary between ports as they do on a real show;
    // the map walk costs the same whatever the options.
    const std::string text = R"({"portNumber": )" + std::to_string(port) + R"(, "virtualStrings": [{"startChannel": )" +
                             std::to_string(port * kPixels * 3) + R"(, "pixelCount": )" + std::to_string(kPixels) +
                             R"(, "colorOrder": ")" + (port % 2 ? "GRB" : "RGB") +
                             R"(", "brightness": 90, "gamma": "2.2", "zigZag": 50}]})";
    Json::Value config;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &config, nullptr);
    return config;
}

void BM_PixelStringPrepareOutput(benchmark::State& state) {
    std::vector<std::unique_ptr<PixelString>> ports;
    for (int p = 0; p < kPorts; ++p) {
        ports.push_back(std::make_unique<PixelString>());
        if (!ports.back()->Init(portConfig(p))) {
            state.SkipWithError("port set-up failed");
            return;
        }
    }
    std::vector<uint8_t> channels(ZUV_CHANNEL_BUFFER_SIZE);
    for (size_t i = 0; i < channels.size(); ++i) {
        channels[i] = static_cast<uint8_t>(i * 7);
    }
    for (auto _ : state) {
        for (auto& port : ports) {
            benchmark::DoNotOptimize(port->prepareOutput(channels.data()));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPorts * kPixels * 3);
}
BENCHMARK(BM_PixelStringPrepareOutput)->Unit(benchmark::kMicrosecond);

} // namespace
