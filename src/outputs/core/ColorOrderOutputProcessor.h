#pragma once

#include "OutputProcessor.h"

// Reorders the three colour bytes of each pixel of a block.
class ColorOrderOutputProcessor : public OutputProcessor {
public:
    explicit ColorOrderOutputProcessor(const Json::Value& config);
    virtual ~ColorOrderOutputProcessor();

    virtual void ProcessData(unsigned char* channelData) const override;
    virtual OutputProcessorType getType() const override { return COLORORDER; }
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

protected:
    int start;
    int count; // pixels
    int colorOrder;
};
