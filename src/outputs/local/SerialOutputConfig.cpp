#include "SerialOutputConfig.h"

#include "Warnings.h"
#include "log.h"

std::string SerialDevicePath(const std::string& device) {
    return "/dev/" + device;
}

void SerialConfigWarning(const std::string& text) {
    LogErr(VB_CHANNELOUT, "%s\n", text.c_str());
    WarningHolder::AddWarning(text);
}
