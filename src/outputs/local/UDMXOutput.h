#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ThreadedChannelOutput.h"
#include "UsbAccess.h"

// One DMX universe sent to a uDMX device with USB control transfers from
// the output's own thread, repeated at least every 250 ms. The device is
// chosen once, when the output is made: the last one on the bus with a
// uDMX vendor and product id.
class UDMXOutput : public ThreadedChannelOutput {
public:
    static constexpr unsigned int MaxChannels = 512;

    // The plug-in's output, on the machine's own USB bus through libusb.
    UDMXOutput(unsigned int startChannel, unsigned int channelCount);
    UDMXOutput(unsigned int startChannel, unsigned int channelCount, std::unique_ptr<UsbAccess> usb);
    ~UDMXOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;
    void WaitTimedOut() override;

private:
    void transfer();

    std::unique_ptr<UsbAccess> m_usb;
    UsbAccess::DeviceInfo m_device; // device null when none was found
    void* m_handle = nullptr;
    std::array<uint8_t, MaxChannels + 1> m_buffer{};
    uint16_t m_length = 0;
};
