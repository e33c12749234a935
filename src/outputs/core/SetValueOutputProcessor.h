/*
 * Declares a processor that fills a channel block with a constant, using the span its constructor
 * reads from the config.
 */
#pragma once

#include "OutputProcessor.h"

// Forces a block of channels to one value.
class SetValueOutputProcessor : public OutputProcessor {
public:
    explicit SetValueOutputProcessor(const Json::Value& config);
    virtual ~SetValueOutputProcessor();

    virtual void ProcessData(unsigned char* channelData) const override;
    virtual OutputProcessorType getType() const override { return SET_VALUE; }
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

protected:
    // 0-based once the constructor is done.
    int start;
    int count;
    // memset uses only its low byte.
    int value;
};
