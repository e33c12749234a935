#pragma once

#include "OutputProcessor.h"

// Expands RGB pixels in place into 4-channel pixels with a white channel.
class ThreeToFourOutputProcessor : public OutputProcessor {
public:
    explicit ThreeToFourOutputProcessor(const Json::Value& config);
    virtual ~ThreeToFourOutputProcessor();

    virtual void ProcessData(unsigned char* channelData) const override;
    virtual OutputProcessorType getType() const override { return THREETOFOUR; }
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

protected:
    int start;
    int count; // pixels
    int colorOrder;
    int algorithm;
};
