#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "SerialOutputPort.h"
#include "ThreadedChannelOutput.h"

// One DMX universe through a serial dongle: Open-style dongles get a break
// before each packet, Pro-style ones a framed message. Sends from the
// output's own thread and repeats the last frame at least every 250 ms.
class USBDMXOutput : public ThreadedChannelOutput {
public:
    static constexpr unsigned int MaxChannels = 512;
    static constexpr int BreakMicros = 200;
    static constexpr int MarkMicros = 20;

    USBDMXOutput(unsigned int startChannel, unsigned int channelCount);
    ~USBDMXOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;
    void WaitTimedOut() override;

private:
    enum DongleKind { None = 0, Pro = 1, Open = 2 };

    DongleKind m_kind = None;
    std::array<uint8_t, 519> m_packet{};
    size_t m_firstChannelOffset = 1;
    size_t m_packetLength = 0;
    SerialOutputPort m_port;
};
