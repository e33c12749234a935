// Frames per second of the X11 matrix preview at scale 10: drawing the
// scaled picture and putting it into the window of an Xvfb server the
// program starts, as the output's send thread does for each frame.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "Plugin.h"
#include "PluginManager.h"
#include "ThreadedChannelOutput.h"
#include "support/XvfbServer.h"

namespace {

// Made in main before any benchmark runs and deleted after the last, since the outputs draw into
// its display.
zuvtest::XvfbServer* server = nullptr;

// width × height pixels at scale 10.
void BM_X11MatrixFrame(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    auto* plugin = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(
        PluginManager::INSTANCE.findPlugin("X11Matrix", "zuv-co-X11Matrix"));
    if (!plugin || server->display().empty()) {
        state.SkipWithError("no X11Matrix plug-in or no Xvfb");
        return;
    }
    const unsigned channels = static_cast<unsigned>(width * height * 3);
    // RawSendData is called through ThreadedChannelOutput; an output of another type casts to null
    // and is caught before Init.
    std::unique_ptr<ThreadedChannelOutput> output(
        dynamic_cast<ThreadedChannelOutput*>(plugin->createChannelOutput(0, channels)));
    Json::Value config;
    config["type"] = "X11Matrix";
    config["width"] = width;
    config["height"] = height;
    config["scale"] = 10;
    if (!output || !output->Init(config)) {
        state.SkipWithError("the output did not start");
        return;
    }
    std::vector<unsigned char> frame(channels);
    unsigned step = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < frame.size(); ++i) {
            // Every byte changes with each step and wraps at 256, so no frame equals the one
            // before it.
            frame[i] = static_cast<unsigned char>(i + step);
        }
        ++step;
        // Called directly on this thread, so the frame does not wait for the output's own thread
        // to be woken.
        output->RawSendData(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
    // kIsRate divides by the elapsed time, which is wall time under UseRealTime: 300 frames in 2
    // seconds give 150.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    output->Close();
}
BENCHMARK(BM_X11MatrixFrame)
    ->ArgNames({ "width", "height" })
    ->Args({ 32, 16 })
    ->Args({ 64, 32 })
    ->Args({ 128, 64 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    server = new zuvtest::XvfbServer("1920x1080x24");
    // Has to be set before an output is initialised. The 1 replaces a DISPLAY already in the
    // environment, so the windows open on the Xvfb server and not on the user's desktop.
    setenv("DISPLAY", server->display().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete server;
    return 0;
}
