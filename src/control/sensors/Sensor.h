#pragma once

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

    // The value read now; a device that gave none says so through
    // notAnswering or notYet (and the number returned is not shown).
    virtual double getValue() = 0;

    // Reads the value (one getValue; reads of a sensor are serialised) and
    // keeps it for the reports. While the device does not answer, a warning
    // names the sensor and the device; it goes when the device answers.
    void refresh();
    // Appends {"label", "prefix", "postfix", "value", "valueType",
    // "formatted"} with the value last read, without waiting for a read in
    // progress. A sensor whose device gave no value (it does not answer, or
    // was not read yet) has "value" 0 and "--" in place of the number in
    // "formatted".
    void report(Json::Value& array);

    const std::string& getLabel() const noexcept { return m_label; }
    // How warnings name the sensor (its entry in the description file, or
    // its thermal zone); "Sensor" and the label until it is set.
    void setName(const std::string& name) { m_name = name; }
    const std::string& getName() const noexcept { return m_name; }
    // prefix + the value with `precision` decimals + postfix.
    std::string format(double value) const;

protected:
    // For getValue: the device (a file, a bus address) gave no value (no
    // data within the read budget, a failed or empty read). Returns 0.
    double notAnswering(const std::string& device);
    // For getValue: the device is still being looked for. Returns 0.
    double notYet() noexcept;

    std::string m_label;
    std::string m_prefix;
    std::string m_postfix;
    std::string m_valueType;
    int m_precision = 1;

private:
    enum class Outcome { Value, NotYet, NotAnswering };

    std::string m_name;

    // Guards a read and what it leaves for the next: the outcome getValue
    // sets, the device it names, and the warning shown.
    std::mutex m_readLock;
    Outcome m_outcome = Outcome::Value;
    std::string m_silentDevice;
    std::string m_warning;

    // The last read for the reports, which never wait for a read.
    mutable std::mutex m_lastLock;
    double m_lastValue = 0.0;
    bool m_lastIsReading = false; // nothing read before the first read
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
    std::string m_path;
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
    std::string m_path; // of the file opened
    int m_opens = 0;    // the input's file may appear after start: ten tries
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
