// A header pin's value set and read through the mapped GPIO bank registers,
// here a sparse file standing in for /dev/mem: after the one-time mapping
// each call should be one store or one load. The shift-register outputs
// clock every bit of a frame through setValue.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "BBBUtils.h"
#include "SystemRoot.h"

namespace {

// A root with the GPIO banks' pages (up to bank 3 at 0x481AE000).
struct Root {
    std::string dir;
    Root() {
        char tmpl[] = "/tmp/zuvbench-XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/dev").c_str(), 0755);
        int fd = open((dir + "/dev/mem").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, 0x48200000) != 0) {
            abort();
        }
        close(fd);
        SetSystemRoot(dir);
    }
    ~Root() {
        unlink((dir + "/dev/mem").c_str());
        rmdir((dir + "/dev").c_str());
        rmdir(dir.c_str());
    }
};

const BBBPinCapabilities& pin() {
    static Root root;
    static const BBBPinCapabilities p912("P9-12", 60);
    p912.getValue(); // maps the banks
    return p912;
}

void BM_SetValue(benchmark::State& state) {
    const PinCapabilities& p = pin(); // as the outputs call it
    bool v = false;
    for (auto _ : state) {
        p.setValue(v);
        v = !v;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetValue);

void BM_GetValue(benchmark::State& state) {
    const PinCapabilities& p = pin(); // as the outputs call it
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.getValue());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetValue);

} // namespace

BENCHMARK_MAIN();
