#pragma once

#include <memory>
#include <string>

#include <json/value.h>

// Small helpers shared by the outputs on the board's own buses and pins.

// A configuration problem that disables an output: logged as an error and
// shown to the user as a warning that names the output.
void BoardOutputWarning(const std::string& output, const std::string& text);
// A setting the output corrected or accepts with doubt: logged as a warning
// and shown to the user; the output runs.
void BoardOutputNotice(const std::string& output, const std::string& text);

// An integer member that may also be written as decimal text ("32"). True
// with the value (def when missing); false when present but not a whole
// number in int range.
bool ReadIntOrText(const Json::Value& config, const char* key, int def, int& value);

class I2CUtils;
// The device at the address of a bus named as under /dev ("i2c-2"): bus
// names of that form go through I2CUtils::Open (and so through a test's
// opener); anything else is opened by name.
std::unique_ptr<I2CUtils> OpenI2CDevice(const std::string& deviceName, int address);
