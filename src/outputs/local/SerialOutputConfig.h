#pragma once

#include <string>

#include <json/value.h>

// What the serial outputs share when they read their configuration.

// The path an output's "device" names: "/dev/" + device.
std::string SerialDevicePath(const std::string& device);

// Whether an output may open its "device": true for a name below /dev;
// otherwise raises "<output>: device '<device>' is not a name below /dev.
// Output disabled." and returns false.
bool SerialDeviceNameUsable(const std::string& output, const std::string& device);

// Logs text at error level and raises it as a user warning; the outputs use
// it for configuration they refuse.
void SerialConfigWarning(const std::string& text);
