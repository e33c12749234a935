#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One I2C slave on one bus, as the display drivers talk to it: every
// transfer is a single write. The panel emulators of the tests stand here.
class I2CTransport {
public:
    virtual ~I2CTransport() = default;
    // Writes the bytes as one transfer; the count written, or -1.
    virtual int write(const uint8_t* data, size_t count) = 0;
};

// Opens a transport to a device path and slave address; null when the
// device does not open or the address cannot be set (the reason printed).
class I2CTransportOpener {
public:
    virtual ~I2CTransportOpener() = default;
    virtual std::unique_ptr<I2CTransport> open(const std::string& path, int address) = 0;
};

// The kernel's i2c-dev devices, found below the system root.
std::unique_ptr<I2CTransportOpener> MakeI2CDevOpener();
