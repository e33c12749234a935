// The daemon's first pinout lookup runs cape detection read-only. On a
// machine without an I2C bus it must not wait for one: an output set-up
// would stall for the bus driver's 15 s otherwise. Each iteration is one
// whole detection over a small vendor image (header, a pinout, a
// description, two key/value records) and the lookup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "CapeUtils.h"
#include "SystemActions.h"
#include "SystemRoot.h"
#include "settings.h"

namespace {

std::string padded(const std::string& text, size_t size) {
    std::string out = text.substr(0, size);
    out.resize(size, '\0');
    return out;
}

std::string number(long value, size_t digits) {
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "%0*ld", (int)digits, value);
    return buffer;
}

std::string fileRecord(const std::string& name, const std::string& data) {
    return number((long)data.size(), 6) + "00" + padded(name, 64) + data;
}

std::string keyRecord(const std::string& key, const std::string& value) {
    return number((long)(12 + value.size()), 6) + "97" + padded(key, 12) + value;
}

class CapeMachine {
public:
    CapeMachine() {
        char tmpl[] = "/tmp/zuvcapebench-XXXXXX";
        m_dir = mkdtemp(tmpl);
        std::filesystem::create_directories(m_dir + "/root/opt/zuv-vendor");
        std::filesystem::create_directories(m_dir + "/media/tmp");
        std::string image = "ZUV02 " + padded("Bench-Cape", 26) + padded("1.0", 10) + padded("SN1", 16);
        image += fileRecord("tmp/strings/Bench.json", R"({"outputs": [{"pin": "P8-03"}, {"pin": "P8-04"}]})");
        image += fileRecord("tmp/cape-info.json", R"({"id": "Bench"})");
        image += keyRecord("revision", "A");
        image += keyRecord("feature", "pixels");
        image += "000000";
        std::ofstream(m_dir + "/root/opt/zuv-vendor/cape-eeprom.bin", std::ios::binary) << image;
        SetSystemRoot(m_dir + "/root");
        setZUVMediaDir(m_dir + "/media");
        SetSystemActions(&m_recorder);
    }
    ~CapeMachine() {
        SetSystemActions(nullptr);
        SetSystemRoot("");
        setZUVMediaDir("");
        std::filesystem::remove_all(m_dir);
    }

private:
    std::string m_dir;
    RecordingSystemActions m_recorder;
};

void BM_FirstStringConfigWithoutI2CBus(benchmark::State& state) {
    CapeMachine machine;
    // The run's messages are the tool's; keep them out of the figures.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devNull, STDOUT_FILENO);
    for (auto _ : state) {
        CapeUtils utils;
        Json::Value pinout;
        bool found = utils.getStringConfig("Bench", pinout);
        benchmark::DoNotOptimize(found);
        if (!found) {
            state.SkipWithError("pinout not found");
            break;
        }
    }
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(devNull);
}
BENCHMARK(BM_FirstStringConfigWithoutI2CBus)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
