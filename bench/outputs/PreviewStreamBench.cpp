// The per-frame work of the HTTP preview for a 100,000-pixel preview: find
// the pixels whose 6-bit colour changed and write the event, when every
// pixel changes (few colours and many) and when none does.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "PreviewStream.h"

namespace {

constexpr int WIDTH = 400;
constexpr int HEIGHT = 250; // 100,000 pixels, one at every map position

struct Preview {
    std::vector<virtualDisplayPixel> pixels;
    std::vector<unsigned char> sent;
    PreviewChangeEncoder encoder;

    Preview() {
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                virtualDisplayPixel p;
                const int i = static_cast<int>(pixels.size());
                p.x = x;
                p.y = y;
                p.channel = 3 * i;
                const int at = 3 * (x + WIDTH * (HEIGHT - 1 - y));
                p.r = at;
                p.g = at + 1;
                p.b = at + 2;
                pixels.push_back(p);
            }
        }
        sent.assign(3 * pixels.size(), 0);
        encoder.SetPixels(pixels, HEIGHT);
    }
    // What PrepData builds for a frame with a client connected.
    size_t frame(const std::vector<unsigned char>& channels, uint64_t id) {
        std::string data;
        if (!encoder.Encode(pixels, channels.data(), sent.data(), data)) {
            return 0;
        }
        return PreviewEventText(id, data).size();
    }
};

// Two frames that differ in every pixel; colours drawn from `colours`
// distinct values (0: random).
std::vector<std::vector<unsigned char>> twoFrames(int colours) {
    std::mt19937 random(1);
    std::vector<std::vector<unsigned char>> frames(2, std::vector<unsigned char>(3 * WIDTH * HEIGHT));
    for (size_t i = 0; i < frames[0].size(); ++i) {
        const unsigned char v =
            colours ? static_cast<unsigned char>((i / 3 % colours) * 8) : static_cast<unsigned char>(random() % 252);
        frames[0][i] = v;
        frames[1][i] = static_cast<unsigned char>(v + 4);
    }
    return frames;
}

void run(benchmark::State& state, const std::vector<std::vector<unsigned char>>& frames) {
    Preview preview;
    uint64_t id = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = preview.frame(frames[id % frames.size()], id);
        ++id;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["event_bytes"] = static_cast<double>(bytes);
}

void BM_PreviewAllChangeTwoColours(benchmark::State& state) {
    run(state, twoFrames(2));
}
void BM_PreviewAllChangeManyColours(benchmark::State& state) {
    run(state, twoFrames(0));
}
void BM_PreviewNoneChange(benchmark::State& state) {
    auto frames = twoFrames(0);
    frames.resize(1);
    run(state, frames);
}

BENCHMARK(BM_PreviewAllChangeTwoColours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewAllChangeManyColours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewNoneChange)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
