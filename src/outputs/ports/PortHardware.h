#pragma once

#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

class CurrentMonitorBase;
class PinCapabilities;

// What the output-port monitor needs from the layers above it: the GPIO
// input manager watches fuse pins, and the sensor registry owns the sources
// that measure port currents (both in control/). The daemon installs one
// with OutputMonitor::SetPortHardware before the channel outputs are set up;
// without one, fuse pins are not watched and ports have no sensor currents.
class PortHardware {
public:
    virtual ~PortHardware() = default;

    // Watches an input pin: callback(new value) on the main loop after each
    // debounced change. Called before the main loop starts.
    virtual void watchPin(const PinCapabilities* pin, std::function<bool(int)> callback) = 0;

    // The monitor of a "currentSensor" {"sensor", "channel", "scale",
    // "offset"}: it reads that channel of the named sensor source, which is
    // enabled here. Null, with a warning naming the port, when no such
    // source exists. Main thread, during channel-output set-up.
    virtual std::unique_ptr<CurrentMonitorBase> sensorCurrentMonitor(const std::string& portName,
                                                                     const Json::Value& currentSensor) = 0;

    // Refreshes every sensor source (force: fresh samples). Any thread.
    virtual void updateSensorSources(bool force) = 0;
    // Holds the multiplexed sources on a port group; -1 releases them. The
    // channel-output thread, while counting pixels.
    virtual void lockSensorsToGroup(int group) = 0;
};
