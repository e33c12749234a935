#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "ArithmeticExpression.h"
#include "ExpressionProcessor.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// A log call whose level is above the facility's: the cost every output
// thread pays for its debug lines.
static void BM_SuppressedLogCall(benchmark::State& state) {
    ZUVLogger::INSTANCE.SetLevel("ChannelOut", LOG_INFO);
    int frame = 0;
    for (auto _ : state) {
        LogDebug(VB_CHANNELOUT, "frame %d sent to %s\n", frame++, "output");
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_SuppressedLogCall);

static void BM_WillLog(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(WillLog(LOG_EXCESS, VB_CHANNELOUT));
    }
}
BENCHMARK(BM_WillLog);

// A line that is written, to a file opened for every line as the daemon's
// log is: a plain one, and one whose quoted name needs escaping.
static void BM_WrittenLogLine(benchmark::State& state) {
    ZUVLogger::INSTANCE.SetLevel("Playlist", LOG_INFO);
    SetLogFile("/dev/null", false);
    const char* name = state.range(0) ? "Show\n\xc3\xab \\ 2" : "Show 2 of the evening";
    for (auto _ : state) {
        LogInfo(VB_PLAYLIST, "Starting playlist %s at item %d\n", name, 3);
    }
    SetLogFile("", true);
}
BENCHMARK(BM_WrittenLogLine)->Arg(0)->Arg(1);

// Escaping a path of the longest kind the file system allows.
static void BM_EscapeLongestPath(benchmark::State& state) {
    std::string path(kLongestPath, 'p');
    path[100] = '\n';
    for (auto _ : state) {
        benchmark::DoNotOptimize(EscapeText(path));
    }
}
BENCHMARK(BM_EscapeLongestPath);

// Reading a configuration file whole, as the presets resource does on
// every request: a small file and a large one.
static void BM_GetFileContents(benchmark::State& state) {
    char path[] = "/tmp/zuv-bench-read-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    PutFileContents(path, std::string((size_t)state.range(0), 'x'));
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetFileContents(path));
    }
    unlink(path);
}
BENCHMARK(BM_GetFileContents)->Arg(1024)->Arg(256 * 1024);

static void BM_GetSetting(benchmark::State& state) {
    SetSetting("BenchText", "some value");
    for (auto _ : state) {
        benchmark::DoNotOptimize(getSetting("BenchText"));
    }
}
BENCHMARK(BM_GetSetting);

static void BM_GetSettingInt(benchmark::State& state) {
    SetSetting("BenchNumber", 42);
    for (auto _ : state) {
        benchmark::DoNotOptimize(getSettingInt("BenchNumber"));
    }
}
BENCHMARK(BM_GetSettingInt);

// Lookups from several threads at once share the store's read lock.
static void BM_GetSettingIntThreaded(benchmark::State& state) {
    if (state.thread_index() == 0) {
        SetSetting("BenchNumber", 42);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(getSettingInt("BenchNumber"));
    }
}
BENCHMARK(BM_GetSettingIntThreaded)->Threads(4);

static void BM_GetSettingMissing(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(getSettingInt("NoSuchSetting", 7));
    }
}
BENCHMARK(BM_GetSettingMissing);

// A template with text, a variable and an expression, produced again: what
// a caller pays each time it shows one.
static void BM_ExpressionTemplateEvaluate(benchmark::State& state) {
    ExpressionProcessor processor;
    auto level = std::make_shared<ExpressionProcessor::ExpressionVariable>("level");
    level->setValue("21");
    processor.bindVariable(level);
    processor.compile("Level %%level%% is ==hsv(level/100, 1, 1) + level*2==%");
    for (auto _ : state) {
        benchmark::DoNotOptimize(processor.evaluate());
    }
}
BENCHMARK(BM_ExpressionTemplateEvaluate);

static void BM_ExpressionCompile(benchmark::State& state) {
    double x = 1;
    const std::vector<ExpressionBinding> bindings = { { "x", &x } };
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ArithmeticExpression::Compile("sin(x*pi/180)^2 + if(x, rgb(255,128,0), 0) - x%7", bindings));
    }
}
BENCHMARK(BM_ExpressionCompile);

static void BM_ExpressionEvaluate(benchmark::State& state) {
    double x = 1;
    const std::vector<ExpressionBinding> bindings = { { "x", &x } };
    auto e = ArithmeticExpression::Compile("sin(x*pi/180)^2 + if(x, rgb(255,128,0), 0) - x%7", bindings);
    for (auto _ : state) {
        x += 1;
        benchmark::DoNotOptimize(e->evaluate());
    }
}
BENCHMARK(BM_ExpressionEvaluate);

BENCHMARK_MAIN();
