#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ChannelOutput.h"
#include "SerialOutputPort.h"

// Per-channel intensity commands of the LOR controller protocol, only for
// channels that changed, with a heartbeat every 300 ms. Sends on the
// channel-output thread without blocking.
class LOROutput : public ChannelOutput {
public:
    static constexpr unsigned int MaxChannels = 3840; // 240 units of 16

    LOROutput(unsigned int startChannel, unsigned int channelCount);

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    // The command byte for a channel value (exposed for the encoder's tests).
    static uint8_t Intensity(uint8_t value);

private:
    int m_speed = 19200;
    int m_controllerOffset = 0;
    int m_maxIntensity = 255;
    int64_t m_lastHeartbeat = 0;
    std::array<uint8_t, 256> m_intensity{};
    std::array<uint8_t, MaxChannels> m_lastValue{};
    std::vector<uint8_t> m_frame; // the commands of one frame, sent in one go
    SerialOutputPort m_port;
};
