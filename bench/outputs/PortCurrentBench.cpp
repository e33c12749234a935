// GetPortCurrentValues as the current-based pixel count calls it every
// frame: a forced update of an ADS7828 that measures the currents of eight
// ports. The converter is a register model behind the I2CUtils seam, so
// this measures the host-side cost; the bus time it implies is reported
// from the counted transactions.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <json/json.h>

#include "CurrentMonitor.h"
#include "OutputMonitor.h"
#include "PortHardware.h"
#include "SensorCurrentMonitor.h"
#include "Sensors.h"
#include "support/RecordingI2C.h"

namespace {

class BenchMonitor : public OutputMonitor {
public:
    BenchMonitor() = default;
};

class RegistryHardware : public PortHardware {
public:
    explicit RegistryHardware(Sensors& sensors) : sensors(sensors) {}
    void watchPin(const PinCapabilities*, std::function<bool(int)>) override {}
    std::unique_ptr<CurrentMonitorBase> sensorCurrentMonitor(const std::string& port, const Json::Value& c) override {
        return MakeSensorCurrentMonitor(sensors, port, c);
    }
    void updateSensorSources(bool force) override { sensors.updateSensorSources(force); }
    void lockSensorsToGroup(int group) override { sensors.lockToGroup(group); }
    Sensors& sensors;
};

// One SMBus read-word transfer on the wire: start, address+W, command,
// repeated start, address+R, two data bytes, stop: five 9-bit bytes and
// two conditions.
constexpr double kBitsPerWordRead = 5 * 9 + 2;

void BM_GetPortCurrentValues_ForcedADS7828(benchmark::State& state) {
    auto buses = std::make_shared<zuvtest::I2CBuses>();
    auto model = std::make_shared<zuvtest::ADSModel>(12);
    for (int i = 0; i < 8; ++i) {
        model->values[i] = 400 + 100 * i;
    }
    buses->add(1, 0x48, model);
    zuvtest::ScopedI2COpener opener(buses);

    Sensors sensors;
    Json::Value sources;
    Json::Reader().parse(R"([{"type": "ads7828", "id": "ports", "i2cBus": 1, "i2cAddress": "0x48"}])", sources);
    sensors.addSensorSources(sources);
    RegistryHardware hardware(sensors);
    BenchMonitor monitor;
    monitor.SetPortHardware(&hardware);
    for (int p = 0; p < 8; ++p) {
        Json::Value pins;
        pins["currentSensor"]["sensor"] = "ports";
        pins["currentSensor"]["channel"] = p;
        pins["currentSensor"]["offset"] = 300;
        pins["currentSensor"]["scale"] = 1.5;
        monitor.AddPortConfiguration("Port #" + std::to_string(p + 1), pins);
    }
    buses->taken();
    float sum = 0;
    for (auto _ : state) {
        const std::vector<float> currents = monitor.GetPortCurrentValues();
        sum += currents[7];
        benchmark::DoNotOptimize(sum);
        // Keep the record from growing without bound over the run.
        state.PauseTiming();
        state.counters["smbus_reads_per_frame"] = (double)buses->taken().size();
        state.ResumeTiming();
    }
    const double reads = state.counters["smbus_reads_per_frame"];
    state.counters["bus_ms_at_100kHz"] = reads * kBitsPerWordRead / 100.0; // 100 bits per ms
}
BENCHMARK(BM_GetPortCurrentValues_ForcedADS7828)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
