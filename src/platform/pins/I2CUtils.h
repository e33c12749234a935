#pragma once

#include <cstdint>
#include <string>

// One I2C slave device on one bus, through i2c-dev. A handle whose device
// did not open stays usable: every operation then answers -1, so callers
// test isOk() once and need no other checks.
class I2CUtils {
public:
    I2CUtils(int bus, int address);
    // A device name below /dev such as "i2c-1".
    I2CUtils(const char* deviceName, int address);
    ~I2CUtils();
    I2CUtils(const I2CUtils&) = delete;
    I2CUtils& operator=(const I2CUtils&) = delete;

    bool isOk() const noexcept { return m_fd != -1; }

    int readDevice(char* buffer, int count);
    int writeDevice(const char* buffer, int count);

    int readByte();
    int writeByte(int value);
    int readByteData(int reg);
    int writeByteData(int reg, int value);
    int readWordData(int reg);
    int writeWordData(int reg, int value);
    // Register, then min(count, 32) bytes, no count byte on the wire. A
    // count of 0 or less answers -1 without a transfer.
    int writeBlockData(int reg, const uint8_t* bytes, int count);
    int writeI2CBlockData(int reg, const uint8_t* bytes, int count);
    // Reads min(count, 32) bytes into buffer; that number, or -1.
    int readI2CBlockData(int reg, uint8_t* buffer, int count);

private:
    void open(const std::string& path, int address);
    int smbus(char readWrite, uint8_t command, int size, void* data);

    int m_fd = -1;
    unsigned long m_functions = (unsigned long)-1;
};
