#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "SerialOutputPort.h"
#include "ThreadedChannelOutput.h"

// Pixelnet frames through a Lynx-style or Open-style serial dongle, written
// from the output's own thread.
class USBPixelnetOutput : public ThreadedChannelOutput {
public:
    static constexpr unsigned int MaxChannels = 4096;

    USBPixelnetOutput(unsigned int startChannel, unsigned int channelCount);
    ~USBPixelnetOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;

private:
    enum DongleKind { None = 0, Lynx = 1, Open = 2 };

    DongleKind m_kind = None;
    // A 6-byte header area, then the 4096 channel bytes; the packet starts
    // where its header does.
    std::array<uint8_t, 6 + MaxChannels> m_raw{};
    uint8_t* m_packet = nullptr;
    uint8_t* m_channels = m_raw.data() + 6;
    size_t m_packetSize = 0;
    SerialOutputPort m_port;
};
