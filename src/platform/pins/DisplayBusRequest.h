#pragma once

#include <string>

// The daemon's side of lending the front-panel display's I2C bus, through
// the 1024-byte shared-memory record of that name ("zuvoled" in the
// daemon): when the record names the bus, asks for it to be released
// (enable false, waiting up to 1.5 s for the display to go off) or given
// back (enable true).
void RequestDisplayBus(const std::string& shmName, int i2cBus, bool enable);
