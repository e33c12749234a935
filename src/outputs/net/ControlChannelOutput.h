#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ChannelOutput.h"

// Watches one channel and, when its value changes, triggers the command
// presets configured for the new value, so a sequence can run commands by
// writing a spare channel.
class ControlChannelOutput : public ChannelOutput {
public:
    ControlChannelOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~ControlChannelOutput();

    // Set-up thread. Items that cannot be used are skipped with a warning.
    virtual int Init(Json::Value config) override;
    // Channel-output thread; presets are queued to their own thread.
    virtual int SendData(unsigned char* channelData) override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;

    // Preset names by channel value, in configuration order.
    std::map<uint8_t, std::vector<std::string>> presets;
    uint8_t lastValue = 0;
};
