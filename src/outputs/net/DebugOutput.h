#pragma once

#include "ChannelOutput.h"

// Logs a hex dump of its channels every frame, to check what an output
// would receive.
class DebugOutput : public ChannelOutput {
public:
    DebugOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~DebugOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    // Channel-output thread.
    virtual int SendData(unsigned char* channelData) override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;
};
