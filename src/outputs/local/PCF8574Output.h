#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ChannelOutput.h"

class I2CUtils;

// The 8 pins of a PCF8574 port expander, one channel each, switched by a
// threshold, a hysteresis band or any non-zero value. Writes its one port
// byte on the channel-output thread, only when it changed.
class PCF8574Output : public ChannelOutput {
public:
    PCF8574Output(unsigned int startChannel, unsigned int channelCount);
    ~PCF8574Output() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    struct Port {
        uint8_t invert = 0;
        uint8_t pinMode = 0; // 1 threshold, 2 hysteresis, else on when not 0
        uint8_t threshold = 128;
        uint8_t hysteresisUpper = 192;
        uint8_t hysteresisLower = 64;
        uint8_t state = 0;
    };

    std::unique_ptr<I2CUtils> m_i2c;
    int m_deviceID = 0x20;
    std::array<Port, 8> m_ports;
    uint8_t m_pinOrderingInvert = 0;
    uint8_t m_lastByte = 255;
};
