#pragma once

#include "ChannelOutput.h"

// The generic UDP output: sends nothing itself, but hands a target built
// from its configuration to the UDP output of the process, which prepares,
// sends and checks it with its own.
class GenericUDPOutput : public ChannelOutput {
public:
    GenericUDPOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~GenericUDPOutput();

    // Set-up thread; succeeds even without a UDP output (which is logged).
    virtual int Init(Json::Value config) override;
    virtual int SendData(unsigned char* channelData) override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual int Close() override;
};
