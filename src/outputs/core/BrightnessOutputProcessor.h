/*
 * Declares a processor whose table is filled in the constructor, so ProcessData can be const and
 * does one lookup per channel.
 */
#pragma once

#include "OutputProcessor.h"

// Scales a block of channels through a brightness and gamma table.
class BrightnessOutputProcessor : public OutputProcessor {
public:
    explicit BrightnessOutputProcessor(const Json::Value& config);
    virtual ~BrightnessOutputProcessor();

    virtual void ProcessData(unsigned char* channelData) const override;
    virtual OutputProcessorType getType() const override { return BRIGHTNESS; }
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

protected:
    // Counted from 0 once the constructor is done, though the configuration counts from 1.
    int start;
    int count;
    int brightness;
    float gamma;
    unsigned char table[256];
};
