/*
 * Reads single values from thermal zones, analog inputs and sensor source channels, and turns them
 * into JSON entries. refresh calls the subclass's getValue, which returns a number and may mark
 * the outcome through notAnswering or notYet; refresh then stores the result and raises or clears
 * the warning. report works only from the stored result, so a slow device does not hold it up. Two
 * locks keep this apart: one for the whole read, one for the short copy of the last value.
 */
#include "Sensor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "SensorJson.h"
#include "SensorReadBudget.h"
#include "SensorSource.h"
#include "SystemRoot.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"

using namespace sensorjson;

Sensor::Sensor(const Json::Value& config) :
    m_label(text(config, "label")),
    m_prefix(text(config, "prefix")),
    m_postfix(text(config, "postfix")),
    m_valueType(text(config, "valueType")),
    m_precision(integer(config, "precision", 1)),
    m_name(m_label.empty() ? std::string("Sensor") : "Sensor \"" + m_label + "\"") {
    if (m_precision < 0) {
        m_precision = 1;
    }
}

Sensor::~Sensor() {
    // The warning is held outside this object and would otherwise stay on show after the sensor is
    // gone.
    if (!m_warning.empty()) {
        WarningHolder::RemoveWarning(m_warning);
    }
}

std::string Sensor::format(double value) const {
    char buf[64];
    // Decimals are capped at 15 and snprintf cuts the text at the buffer's size. With precision 2,
    // 3.14159 becomes "3.14".
    snprintf(buf, sizeof(buf), "%.*f", m_precision > 15 ? 15 : m_precision, value);
    return m_prefix + buf + m_postfix;
}

double Sensor::notAnswering(const std::string& device) {
    // The outcome, not the returned 0, tells refresh that there was no reading; a plain return of
    // 0 counts as a real value.
    m_outcome = Outcome::NotAnswering;
    m_silentDevice = device;
    return 0;
}

double Sensor::notYet() noexcept {
    m_outcome = Outcome::NotYet;
    return 0;
}

void Sensor::refresh() {
    std::lock_guard<std::mutex> lock(m_readLock);
    // Reset before each read, so that a getValue which marks nothing counts as a reading and an
    // earlier failure does not linger.
    m_outcome = Outcome::Value;
    const double value = getValue();
    const bool reading = m_outcome == Outcome::Value;
    {
        // Taken only after the device has been read, so a report waits for two assignments at
        // most.
        std::lock_guard<std::mutex> last(m_lastLock);
        m_lastValue = reading ? value : 0.0;
        m_lastIsReading = reading;
    }
    if (m_outcome == Outcome::NotAnswering) {
        const std::string warning =
            m_name + ": " + m_silentDevice + " does not answer; it shows no value until it does";
        // A device that stays silent gives the same text each time, so it is logged once. A
        // different name or device gives a new text, which replaces the old warning.
        if (warning != m_warning) {
            if (!m_warning.empty()) {
                WarningHolder::RemoveWarning(m_warning);
            }
            m_warning = warning;
            LogWarn(VB_GENERAL, "%s\n", m_warning.c_str());
            WarningHolder::AddWarning(m_warning);
        }
    } else if (reading && !m_warning.empty()) {
        // m_silentDevice still names the device of the last failure here, as successful reads do
        // not touch it. A notYet outcome reaches neither branch and leaves the warning standing.
        LogInfo(VB_GENERAL, "%s: %s answers again\n", m_name.c_str(), m_silentDevice.c_str());
        WarningHolder::RemoveWarning(m_warning);
        m_warning.clear();
    }
}

void Sensor::report(Json::Value& array) {
    double value;
    bool reading;
    {
        // Value and flag are copied under one lock, so they belong to the same read.
        std::lock_guard<std::mutex> last(m_lastLock);
        value = m_lastValue;
        reading = m_lastIsReading;
    }
    Json::Value entry(Json::objectValue);
    entry["label"] = m_label;
    entry["prefix"] = m_prefix;
    entry["postfix"] = m_postfix;
    entry["value"] = value;
    entry["valueType"] = m_valueType;
    // A number would pass for a reading.
    entry["formatted"] = reading ? format(value) : m_prefix + "--" + m_postfix;
    array.append(entry);
}

bool ReadNumberAt(int fd, double& value, size_t maxBytes) {
    if (fd < 0 || !SensorReadBudget::WaitReadable(fd)) {
        return false;
    }
    char buf[32] = {};
    // Leaves room for the terminator that strtod needs.
    if (maxBytes > sizeof(buf) - 1) {
        maxBytes = sizeof(buf) - 1;
    }
    // Reading at offset 0 lets the same open descriptor be read again and again without a seek.
    ssize_t n = pread(fd, buf, maxBytes, 0);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    // Text that does not start with a number gives 0 and still counts as read.
    value = strtod(buf, nullptr);
    return true;
}

// ---- thermal zones ----

ThermalSensor::ThermalSensor(const Json::Value& config) :
    Sensor(config),
    m_path(text(config, "path")),
    m_file(OpenDeviceFile(m_path)) {
}

bool ThermalSensor::answers() const {
    return !m_file.valid() || SensorReadBudget::WaitReadable(m_file.get());
}

double ThermalSensor::getValue() {
    // A zone whose file did not open reads 0 as an ordinary value, without a warning.
    if (!m_file.valid()) {
        return 0;
    }
    double v = 0;
    if (!ReadNumberAt(m_file.get(), v)) {
        return notAnswering(m_path);
    }
    // A file holding 47250 gives 47.25 degrees.
    return v / 1000.0;
}

// ---- analog inputs ----

AINSensor::AINSensor(const Json::Value& config) :
    Sensor(config),
    m_address(numberText(config, "address")),
    m_min(number(config, "min", 0)),
    m_max(number(config, "max", 100)) {
}

// Opens the input's file on demand and keeps it for later reads. The raw count is scaled over a
// span of max - min + 1: with 0 to 100, a count of 2048 gives 101 * 2048 / 4096 = 50.5. An input
// without a file reads 0.
double AINSensor::getValue() {
    while (!m_file.valid() && m_opens < 10) {
        ++m_opens;
        const std::string path = SystemPath("/sys/bus/iio/devices/iio:device0/in_voltage" + m_address + "_raw");
        if (FileExists(path)) {
            m_file.reset(OpenDeviceFile(path));
            m_path = path;
        }
    }
    if (!m_file.valid()) {
        return 0;
    }
    double raw = 0;
    if (!ReadNumberAt(m_file.get(), raw)) {
        return notAnswering(m_path);
    }
    // A 12-bit converter.
    return m_min + (m_max - m_min + 1) * raw / 4096.0;
}

// ---- channels of sensor sources ----

SensorSourceSensor::SensorSourceSensor(const Json::Value& config, SensorSource* source) :
    Sensor(config),
    m_source(source),
    m_channel(integer(config, "channel", 0)),
    m_scale(number(config, "scale", 1.0)),
    m_offset(number(config, "offset", 0.0)),
    m_min(number(config, "min", 0)),
    m_max(number(config, "max", 0)),
    m_hasRange(member(config, "min") != nullptr || member(config, "max") != nullptr) {
    if (m_source) {
        m_source->enable(m_channel);
    }
}

double SensorSourceSensor::getValue() {
    if (!m_source) {
        return 0;
    }
    // The offset is in the source's raw units and comes off before scaling: raw 512 with offset
    // 500 and scale 0.5 gives 6.
    const double v = (m_source->getValue(m_channel) - m_offset) * m_scale;
    // One of "min" and "max" is enough to switch the mapping on; the other is then 0. The scaled
    // value acts as a fraction of the span: 0.5 with 0 to 100 gives 50.5.
    if (m_hasRange) {
        return m_min + (m_max - m_min + 1) * v;
    }
    return v;
}
