/*
 * Declares an output processor whose span and fill value are read from JSON in the constructor and
 * then used unchanged by ProcessData on each frame.
 */
#pragma once

#include "OutputProcessor.h"

// Replaces zero bytes of a block with a fixed value.
class OverrideZeroOutputProcessor : public OutputProcessor {
public:
    explicit OverrideZeroOutputProcessor(const Json::Value& config);
    virtual ~OverrideZeroOutputProcessor();

    virtual void ProcessData(unsigned char* channelData) const override;
    virtual OutputProcessorType getType() const override { return OVERRIDEZERO; }
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

protected:
    // 0-based once the constructor is done.
    int start;
    int count;
    // The low eight bits of the configured number.
    unsigned char value;
};
