#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ChannelOutput.h"
#include "SerialOutputPort.h"

// The channels a Renard line carries at a speed, or 0 for a speed Renard
// controllers do not use.
unsigned int RenardChannelLimit(int speed);

// Encodes one Renard frame of count channels into out (at least
// RenardFrameSize(count) bytes): the sync pair, then each block of up to
// 100 channels after a pad byte, with the protocol's own bytes replaced.
size_t EncodeRenardFrame(const uint8_t* channels, unsigned int count, uint8_t* out);
constexpr size_t RenardFrameSize(unsigned int count) {
    return 2 + count + (count + 99) / 100;
}

// The Renard serial protocol, sent on the channel-output thread without
// blocking.
class USBRenardOutput : public ChannelOutput {
public:
    USBRenardOutput(unsigned int startChannel, unsigned int channelCount);

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    unsigned int m_maxChannels = 0;
    int m_speed = 0;
    std::string m_parm = "8N1";
    std::vector<uint8_t> m_frame;
    SerialOutputPort m_port;
};
