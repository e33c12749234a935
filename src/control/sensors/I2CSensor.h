#pragma once

#include <memory>
#include <string>

#include <json/value.h>

#include "Sensor.h"

class I2CUtils;

// An I2C sensor whose kernel driver publishes a value file (an LM75 through
// hwmon, for example). At creation it declares the device to the kernel
// when the file is missing and the address answers on bus 2 or 1; when the
// file never appears, an "lm75" is read directly through an I2C handle.
// Creation may wait up to half a second for the file: daemon start only.
class I2CSensor : public Sensor {
public:
    // "address" (hexadecimal text such as 0x48, checked by the registry),
    // "path" (the value file), "driver", "multiplier" (1.0).
    explicit I2CSensor(const Json::Value& config);
    ~I2CSensor() override;

    double getValue() override;

    // Where the value is read from, for tests: the file found (after the
    // hwmon number was looked up), and the bus tried last.
    const std::string& valuePath() const noexcept { return m_path; }
    bool readsFile() const noexcept { return m_file.valid(); }
    bool readsDirectly() const noexcept { return m_direct != nullptr; }
    int bus() const noexcept { return m_bus; }

private:
    std::string m_address;
    std::string m_path;
    std::string m_driver;
    double m_multiplier = 1.0;
    int m_bus = 2;
    std::unique_ptr<I2CUtils> m_direct;
    FileDescriptor m_file;
};

// "0x48" or "48": one to two hexadecimal digits after an optional 0x, at
// most 0x7F. The address text goes to i2cdetect and sysfs, so nothing else
// may pass.
bool ParseI2CAddress(const std::string& text, int& address);

// The output of "i2cdetect -y -r <bus> <address> <address>", run without a
// shell (found on PATH, then in /usr/sbin and /sbin); empty when the
// program could not run, or did not end within kI2cDetectLimitMS (it is
// killed then).
std::string RunI2cDetect(int bus, const std::string& address);
constexpr int kI2cDetectLimitMS = 2000;

// Whether that output shows a device at the address: a grid without "--".
// An empty output (no tool, no bus) is no answer.
bool I2cDetectAnswered(const std::string& output);

// An LM75 temperature word as SMBus returns it (the register's high byte
// in the low byte) in degrees.
double LM75Degrees(int word);

// The value file of a hwmon device: hwmon devices are numbered at boot, so
// ".../hwmon0/..." is looked for as hwmon0 to hwmon9 and path becomes the
// one found. A path without "hwmon0" just has to exist.
bool CheckForFile(std::string& path);
