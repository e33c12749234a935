#pragma once

#include <memory>

#include "ChannelOutput.h"

class I2CUtils;

// The 16 pins of an MCP23017 port expander, one channel each (on when not
// 0). Writes both port registers every frame on the channel-output thread.
class MCP23017Output : public ChannelOutput {
public:
    MCP23017Output(unsigned int startChannel, unsigned int channelCount);
    ~MCP23017Output() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    std::unique_ptr<I2CUtils> m_i2c;
    int m_deviceID = 0x20;
};
