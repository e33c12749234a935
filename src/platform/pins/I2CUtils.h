#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One I2C slave device on one bus, through i2c-dev. A handle whose device
// did not open stays usable: every operation then answers -1, so callers
// test isOk() once and need no other checks.
//
// The seam for devices this machine does not have: code that talks to a
// device opens it with I2CUtils::Open, and a test installs an opener that
// hands out stand-ins (subclasses built with StandIn that override the
// operations their device answers).
class I2CUtils {
public:
    I2CUtils(int bus, int address);
    // A device name below /dev such as "i2c-1".
    I2CUtils(const char* deviceName, int address);
    virtual ~I2CUtils();
    I2CUtils(const I2CUtils&) = delete;
    I2CUtils& operator=(const I2CUtils&) = delete;

    bool isOk() const noexcept { return m_fd != -1; }

    virtual int readDevice(char* buffer, int count);
    virtual int writeDevice(const char* buffer, int count);

    virtual int readByte();
    virtual int writeByte(int value);
    virtual int readByteData(int reg);
    virtual int writeByteData(int reg, int value);
    virtual int readWordData(int reg);
    virtual int writeWordData(int reg, int value);
    // Register, then min(count, 32) bytes, no count byte on the wire. A
    // count of 0 or less answers -1 without a transfer.
    virtual int writeBlockData(int reg, const uint8_t* bytes, int count);
    virtual int writeI2CBlockData(int reg, const uint8_t* bytes, int count);
    // Reads min(count, 32) bytes into buffer; that number, or -1.
    virtual int readI2CBlockData(int reg, uint8_t* buffer, int count);

    using Opener = std::function<std::unique_ptr<I2CUtils>(int bus, int address)>;
    // A handle on the device at the address of bus N: the real
    // /dev/i2c-N unless an opener is installed. Any thread.
    static std::unique_ptr<I2CUtils> Open(int bus, int address);
    // Replaces the opener for the whole process; an empty one restores the
    // real devices. Tests only, before the code under test opens anything.
    static void SetOpener(Opener opener);

protected:
    // A stand-in touches no device; it counts as open unless told
    // otherwise. Operations it does not override answer -1.
    struct StandIn {};
    explicit I2CUtils(StandIn, bool opened = true) noexcept;

private:
    void open(const std::string& path, int address);
    int smbus(char readWrite, uint8_t command, int size, void* data);

    int m_fd = -1;
    unsigned long m_functions = (unsigned long)-1;
};
