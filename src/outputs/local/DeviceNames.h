#pragma once

#include <string>

// Whether a device name from an output's configuration ("ttyUSB0",
// "serial/by-id/usb-...", "i2c-2") stays below /dev once "/dev/" is put in
// front of it: a name with a ".." part may reach any file the daemon can
// open, and a device it writes frames to could be any of them.
bool DeviceNameStaysInDev(const std::string& name);
