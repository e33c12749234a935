/*
 * Builds the path of a configured serial device and reports refused configuration to both the log
 * and the user.
 */
#include "SerialOutputConfig.h"

#include "DeviceNames.h"
#include "Warnings.h"
#include "log.h"

// Joins without checking, so the name goes through SerialDeviceNameUsable first. "ttyUSB0" becomes
// "/dev/ttyUSB0".
std::string SerialDevicePath(const std::string& device) {
    return "/dev/" + device;
}

bool SerialDeviceNameUsable(const std::string& output, const std::string& device) {
    if (DeviceNameStaysInDev(device)) {
        return true;
    }
    SerialConfigWarning(output + ": device '" + device + "' is not a name below /dev. Output disabled.");
    return false;
}

void SerialConfigWarning(const std::string& text) {
    LogErr(VB_CHANNELOUT, "%s\n", text.c_str());
    WarningHolder::AddWarning(text);
}
