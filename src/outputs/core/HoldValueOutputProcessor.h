#pragma once

#include "OutputProcessor.h"

#include <vector>

// Holds each channel's last non-zero value while the channel reads zero.
class HoldValueOutputProcessor : public OutputProcessor {
public:
    explicit HoldValueOutputProcessor(const Json::Value& config);
    virtual ~HoldValueOutputProcessor();

    virtual void ProcessData(unsigned char* channelData) const override;
    virtual OutputProcessorType getType() const override { return HOLDVALUE; }
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

protected:
    int start;
    int count;
    // Written on the channel-output thread only, from the const ProcessData.
    mutable std::vector<unsigned char> lastValues;
};
