// What an image entry costs its image thread: a 4K JPEG made ready for a
// 64 x 32 model, read and scaled from the source, and again from the cache.
// The playlist's own thread only copies the prepared 6 KB into the model.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "GraphicsLibrary.h"
#include "ImagePreparation.h"

namespace {

struct Files {
    std::string dir;
    std::string jpeg;
    std::string cache;

    Files() {
        char templ[] = "/tmp/zuvbench-image-XXXXXX";
        dir = mkdtemp(templ);
        jpeg = dir + "/photo.jpg";
        cache = dir + "/cache";
        InitGraphicsLibrary("zuv-bench");
        const std::string make = "gm convert -size 3840x2160 gradient:orange-navy -fill green -draw "
                                 "'circle 1900,1000 2500,1300' -fill white -draw 'rectangle 200,200 1200,900' "
                                 "-quality 90 '" +
                                 jpeg + "'";
        if (system(make.c_str()) != 0) {
            fprintf(stderr, "could not make %s\n", jpeg.c_str());
        }
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Files& files() {
    static Files f;
    return f;
}

void BM_Prepare4KJpegFor64x32(benchmark::State& state) {
    Files& f = files();
    const bool cached = state.range(0) != 0;
    const std::string cacheFile = ImagePreparation::cacheFileFor(f.cache, f.jpeg);
    std::vector<uint8_t> rgb;
    std::filesystem::remove(cacheFile);
    if (cached && !ImagePreparation::prepare(f.jpeg, f.cache, 64, 32, rgb)) {
        state.SkipWithError("preparation failed");
        return;
    }
    for (auto _ : state) {
        if (!cached) {
            state.PauseTiming();
            std::filesystem::remove(cacheFile);
            state.ResumeTiming();
        }
        if (!ImagePreparation::prepare(f.jpeg, f.cache, 64, 32, rgb)) {
            state.SkipWithError("preparation failed");
            return;
        }
        benchmark::DoNotOptimize(rgb.data());
    }
}
BENCHMARK(BM_Prepare4KJpegFor64x32)->ArgNames({ "cached" })->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
