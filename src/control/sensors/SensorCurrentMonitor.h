#pragma once

#include <memory>
#include <string>

#include "CurrentMonitor.h"

class SensorSource;

// A port current read from one channel of a sensor source (an ADS7828 or a
// multiplexed analog input). The sources are refreshed by the monitor's
// callers, so this only reads the latest value.
class SensorCurrentMonitor : public CurrentMonitorBase {
public:
    // "channel" of currentSensor; a null source reads 0.
    SensorCurrentMonitor(const Json::Value& currentSensor, SensorSource* source);
    float getRawValue() override;

    SensorSource* source() const noexcept { return m_source; }
    int channel() const noexcept { return m_channel; }

private:
    SensorSource* m_source;
    int m_channel = 0;
};

class Sensors;

// The monitor of a port's "currentSensor" {"sensor", "channel", ...} on the
// registry's source of that id, whose channel it enables. Null, with a
// warning naming the port, when the registry has no such source.
std::unique_ptr<CurrentMonitorBase> MakeSensorCurrentMonitor(Sensors& sensors, const std::string& portName,
                                                             const Json::Value& currentSensor);
