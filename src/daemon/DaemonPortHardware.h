#pragma once

#include "PortHardware.h"

// The output-port monitor's link to the GPIO input manager (fuse pins) and
// the sensor registry (port currents), installed by the daemon at start.
class DaemonPortHardware : public PortHardware {
public:
    void watchPin(const PinCapabilities* pin, std::function<bool(int)> callback) override;
    std::unique_ptr<CurrentMonitorBase> sensorCurrentMonitor(const std::string& portName,
                                                             const Json::Value& currentSensor) override;
    void updateSensorSources(bool force) override;
    void lockSensorsToGroup(int group) override;
};
