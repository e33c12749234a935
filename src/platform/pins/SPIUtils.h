#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// One chip select of SPI bus 0, through spidev. A handle whose device did
// not open stays usable: xfer then answers -1.
class SPIUtils {
public:
    SPIUtils(int channel, int speed);
    virtual ~SPIUtils();
    SPIUtils(const SPIUtils&) = delete;
    SPIUtils& operator=(const SPIUtils&) = delete;

    bool isOk() const noexcept { return m_fd != -1; }
    int channel() const noexcept { return m_channel; }
    int speed() const noexcept { return m_speed; }

    // One full-duplex transfer of count bytes: sends tx, receives into rx
    // (into tx when rx is null). The kernel's result (the byte count), or
    // -1 on failure, when not open or when count is 0 or less.
    virtual int xfer(uint8_t* tx, uint8_t* rx, int count);

    using Opener = std::function<std::unique_ptr<SPIUtils>(int channel, int speed)>;
    // A handle on /dev/spidev0.<channel> unless an opener is installed (the
    // seam for devices this machine does not have). Any thread.
    static std::unique_ptr<SPIUtils> Open(int channel, int speed);
    // Replaces the opener for the whole process; an empty one restores the
    // real devices. Tests only, before the code under test opens anything.
    static void SetOpener(Opener opener);

protected:
    // For stand-ins of a device this machine does not have: the handle
    // counts as open and touches no device.
    struct StandIn {};
    SPIUtils(int channel, int speed, StandIn) noexcept;

private:
    int m_fd = -1;
    int m_channel = 0;
    int m_speed = 0;
    int m_bitsPerWord = 8;
};
