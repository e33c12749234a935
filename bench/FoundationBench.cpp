/*
 * Times the paths that daemon code takes most often: a log call that is filtered out, the level
 * check behind such a call, and settings lookups. Each benchmark prepares its level or key before
 * the timed loop, so only the call itself is measured. Results go through DoNotOptimize, without
 * which the compiler could drop the work.
 */
#include <benchmark/benchmark.h>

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
    // Only thread 0 writes the key. The library holds every thread at the start of the loop until
    // all have arrived, so no lookup runs before the value is stored.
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

BENCHMARK_MAIN();
