#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "Sensor.h"

class I2CUtils;

// An I2C sensor whose kernel driver publishes a value file (an LM75 through
// hwmon, for example). When the file is missing at creation, the device is
// looked for on the buses later, off the start (DetectI2CSensors): it is
// declared to the kernel when the address answers on bus 2 or 1, and when
// the file never appears, an "lm75" is read directly through an I2C handle.
// Until then it has no value to show.
class I2CSensor : public Sensor {
public:
    // "address" (hexadecimal text such as 0x48, checked by the registry;
    // kept with its 0x, which it gets when it has none), "path" (the value
    // file), "driver", "multiplier" (1.0). Opens the value file when it is
    // there; nothing waits.
    explicit I2CSensor(const Json::Value& config);
    ~I2CSensor() override;

    double getValue() override;

    // The value file was missing: the device is still to be looked for.
    bool needsDetection() const noexcept { return m_pending; }

    // Where the value is read from, for tests: the file found (after the
    // hwmon number was looked up), and the bus tried last.
    const std::string& valuePath() const noexcept { return m_path; }
    bool readsFile() const noexcept { return m_file.valid(); }
    bool readsDirectly() const noexcept { return m_direct != nullptr; }
    int bus() const noexcept { return m_bus; }

private:
    friend void DetectI2CSensors(const std::vector<I2CSensor*>& sensors);

    std::string m_address;
    int m_addressNumber = -1;
    std::string m_path;
    std::string m_driver;
    double m_multiplier = 1.0;
    int m_bus = 2;
    bool m_pending = false;
    std::unique_ptr<I2CUtils> m_direct;
    FileDescriptor m_file;
};

// Looks for the devices of the sensors that need it, all at once: i2cdetect
// runs for each sensor's own address (once for each address of a bus), on
// bus 2 and, for those that bus 2 does not show, on bus 1; a bus whose
// probe did not end is not probed again. The value files are waited for
// together (six looks, 100 ms apart). Runs on the thread that reads the
// sensors, within its budget: a stop ends it, and the sensors not found by
// then are left to look for. Each sensor's device is looked for once.
void DetectI2CSensors(const std::vector<I2CSensor*>& sensors);

// "0x48" or "48": one to two hexadecimal digits after an optional 0x, at
// most 0x7F. The address text goes to i2cdetect and sysfs, so nothing else
// may pass.
bool ParseI2CAddress(const std::string& text, int& address);

// The output of "i2cdetect -y -r <bus> <address> <address>" (the address as
// the sensor keeps it, with its 0x), which probes that address alone; run
// without a shell (found on PATH, then in /usr/sbin and /sbin) in a process
// group of its own. Empty when the program could not run or wrote more than
// a grid; none when it did not end within kI2cDetectLimitMS (or the calling
// thread's read budget, or before its stop): it is then killed with
// everything it started, and at its limit a warning names the program and
// the bus.
std::optional<std::string> RunI2cDetect(int bus, const std::string& address);
constexpr int kI2cDetectLimitMS = 2000;

// Whether that output shows a device at the address: its cell in the grid
// holds neither "--" nor nothing. An empty output (no tool, no bus) is no
// answer.
bool I2cDetectShows(const std::string& output, int address);

// An LM75 temperature word as SMBus returns it (the register's high byte
// in the low byte) in degrees.
double LM75Degrees(int word);

// The value file of a hwmon device: hwmon devices are numbered at boot, so
// ".../hwmon0/..." is looked for as hwmon0 to hwmon9 and path becomes the
// one found. A path without "hwmon0" just has to exist.
bool CheckForFile(std::string& path);
