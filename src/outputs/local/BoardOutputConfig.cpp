/*
 * Gives the board outputs one way to report problems, read loosely typed integers and open I2C
 * devices. The two report functions differ in log level and in the "Output disabled" ending;
 * neither disables anything itself, so the caller has to return its failure.
 */
#include "BoardOutputConfig.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "I2CUtils.h"
#include "Warnings.h"
#include "log.h"

void BoardOutputWarning(const std::string& output, const std::string& text) {
    const std::string line = output + ": " + text + ". Output disabled.";
    LogErr(VB_CHANNELOUT, "%s\n", line.c_str());
    WarningHolder::AddWarning(line);
}

void BoardOutputNotice(const std::string& output, const std::string& text) {
    const std::string line = output + ": " + text + ".";
    LogWarn(VB_CHANNELOUT, "%s\n", line.c_str());
    WarningHolder::AddWarning(line);
}

bool ReadIntOrText(const Json::Value& config, const char* key, int def, int& value) {
    // Set first, so the caller holds the default even when false is returned.
    value = def;
    if (!config.isObject()) {
        return false;
    }
    const Json::Value* v = config.find(key, key + strlen(key));
    if (!v || v->isNull()) {
        return true;
    }
    if (v->isBool()) {
        value = v->asBool() ? 1 : 0;
        return true;
    }
    if (v->isNumeric()) {
        const double d = v->asDouble();
        // The range is tested before the cast, as converting a double outside int's range is
        // undefined. 5.0 is accepted, 5.5 is not.
        if (!std::isfinite(d) || d < INT_MIN || d > INT_MAX || d != std::floor(d)) {
            return false;
        }
        value = static_cast<int>(d);
        return true;
    }
    if (!v->isString()) {
        return false;
    }
    const std::string text = v->asString();
    // strtol would read empty text as 0 without an error.
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long n = strtol(text.c_str(), &end, 10);
    // "32" leaves end at the terminator; "32x" does not and is refused. errno is cleared
    // beforehand because strtol sets it only on overflow.
    if (errno != 0 || *end != '\0' || n < INT_MIN || n > INT_MAX) {
        return false;
    }
    value = static_cast<int>(n);
    return true;
}

std::unique_ptr<I2CUtils> OpenI2CDevice(const std::string& deviceName, int address) {
    // Allows one to three characters after the prefix: "i2c-2" opens bus 2, while "i2c-2a" fails
    // the end test and is opened by name.
    if (deviceName.rfind("i2c-", 0) == 0 && deviceName.size() > 4 && deviceName.size() < 8) {
        char* end = nullptr;
        const long bus = strtol(deviceName.c_str() + 4, &end, 10);
        if (*end == '\0' && bus >= 0) {
            return I2CUtils::Open(static_cast<int>(bus), address);
        }
    }
    return std::make_unique<I2CUtils>(deviceName.c_str(), address);
}
