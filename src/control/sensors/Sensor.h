#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "SystemHandles.h"

class SensorSource;

// One reported value: a board temperature, a voltage, a current. The value
// is read by refresh (the sensor thread, or the report itself when nothing
// reads on a schedule); reports from HTTP threads show the last one read.
class Sensor {
public:
    // Reads "label", "prefix", "postfix", "valueType" and "precision"
    // (decimals of the formatted text, 1 when missing). The registry has
    // checked their types.
    explicit Sensor(const Json::Value& config);
    virtual ~Sensor();
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    virtual double getValue() = 0;

    // Reads the value (one getValue; reads of a sensor are serialised) and
    // keeps it for the reports.
    void refresh();
    // Appends {"label", "prefix", "postfix", "value", "valueType",
    // "formatted"} with the value last read (0 before the first), without
    // waiting for a read in progress.
    void report(Json::Value& array);

    const std::string& getLabel() const noexcept { return m_label; }
    // prefix + the value with `precision` decimals + postfix.
    std::string format(double value) const;

protected:
    std::string m_label;
    std::string m_prefix;
    std::string m_postfix;
    std::string m_valueType;
    int m_precision = 1;

private:
    std::mutex m_readLock;
    std::atomic<double> m_lastValue{ 0.0 };
};

// Reads a whole decimal number from the start of an open sysfs file; false
// when nothing could be read.
bool ReadNumberAt(int fd, double& value, size_t maxBytes = 20);

// A thermal zone of the SoC, in degrees (the kernel gives millidegrees).
class ThermalSensor : public Sensor {
public:
    // "path": the zone's temp file.
    explicit ThermalSensor(const Json::Value& config);
    double getValue() override;
    // Whether the zone has a value to read within the calling thread's read
    // budget; a file that did not open counts, as it reads 0 at once.
    bool answers() const;

private:
    FileDescriptor m_file;
};

// One analog input of the SoC's converter (iio device 0), scaled to
// min..max. The span is max - min + 1, which stored presets rely on.
class AINSensor : public Sensor {
public:
    // "address": the input number (digits only, checked by the registry).
    explicit AINSensor(const Json::Value& config);
    double getValue() override;

private:
    std::string m_address;
    double m_min = 0;
    double m_max = 100;
    FileDescriptor m_file;
    int m_opens = 0; // the input's file may appear after start: ten tries
};

// One channel of a sensor source, offset and scaled, optionally mapped into
// min..max (with the span max - min + 1 as for analog inputs).
class SensorSourceSensor : public Sensor {
public:
    // The channel is enabled on the source here; a null source reads 0.
    SensorSourceSensor(const Json::Value& config, SensorSource* source);
    double getValue() override;

private:
    SensorSource* m_source;
    int m_channel = 0;
    double m_scale = 1.0;
    double m_offset = 0.0;
    double m_min = 0;
    double m_max = 0;
    bool m_hasRange = false;
};
