#include "Sensor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "SensorJson.h"
#include "SensorReadBudget.h"
#include "SensorSource.h"
#include "SystemRoot.h"
#include "common.h"

using namespace sensorjson;

Sensor::Sensor(const Json::Value& config) :
    m_label(text(config, "label")),
    m_prefix(text(config, "prefix")),
    m_postfix(text(config, "postfix")),
    m_valueType(text(config, "valueType")),
    m_precision(integer(config, "precision", 1)) {
    if (m_precision < 0) {
        m_precision = 1;
    }
}

Sensor::~Sensor() = default;

std::string Sensor::format(double value) const {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.*f", m_precision > 15 ? 15 : m_precision, value);
    return m_prefix + buf + m_postfix;
}

void Sensor::refresh() {
    std::lock_guard<std::mutex> lock(m_readLock);
    m_lastValue.store(getValue(), std::memory_order_relaxed);
}

void Sensor::report(Json::Value& array) {
    const double value = m_lastValue.load(std::memory_order_relaxed);
    Json::Value entry(Json::objectValue);
    entry["label"] = m_label;
    entry["prefix"] = m_prefix;
    entry["postfix"] = m_postfix;
    entry["value"] = value;
    entry["valueType"] = m_valueType;
    entry["formatted"] = format(value);
    array.append(entry);
}

bool ReadNumberAt(int fd, double& value, size_t maxBytes) {
    if (fd < 0 || !SensorReadBudget::WaitReadable(fd)) {
        return false;
    }
    char buf[32] = {};
    if (maxBytes > sizeof(buf) - 1) {
        maxBytes = sizeof(buf) - 1;
    }
    ssize_t n = pread(fd, buf, maxBytes, 0);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    value = strtod(buf, nullptr);
    return true;
}

// ---- thermal zones ----

ThermalSensor::ThermalSensor(const Json::Value& config) : Sensor(config), m_file(OpenDeviceFile(text(config, "path"))) {
}

bool ThermalSensor::answers() const {
    return !m_file.valid() || SensorReadBudget::WaitReadable(m_file.get());
}

double ThermalSensor::getValue() {
    double v = 0;
    if (!ReadNumberAt(m_file.get(), v)) {
        return 0;
    }
    return v / 1000.0;
}

// ---- analog inputs ----

AINSensor::AINSensor(const Json::Value& config) :
    Sensor(config),
    m_address(numberText(config, "address")),
    m_min(number(config, "min", 0)),
    m_max(number(config, "max", 100)) {
}

double AINSensor::getValue() {
    while (!m_file.valid() && m_opens < 10) {
        ++m_opens;
        const std::string path = SystemPath("/sys/bus/iio/devices/iio:device0/in_voltage" + m_address + "_raw");
        if (FileExists(path)) {
            m_file.reset(OpenDeviceFile(path));
        }
    }
    double raw = 0;
    if (!ReadNumberAt(m_file.get(), raw)) {
        return 0;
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
    const double v = (m_source->getValue(m_channel) - m_offset) * m_scale;
    if (m_hasRange) {
        return m_min + (m_max - m_min + 1) * v;
    }
    return v;
}
