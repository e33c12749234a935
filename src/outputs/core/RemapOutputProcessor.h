#pragma once

#include "OutputProcessor.h"

// Copies a block of channels to another place, optionally several times and
// reversed by channel or by 3- or 4-channel pixel.
class RemapOutputProcessor : public OutputProcessor {
public:
    explicit RemapOutputProcessor(const Json::Value& config);
    // All values 0-based; used by the remap playlist entry.
    RemapOutputProcessor(int src, int dst, int count, int loops, int reverse);
    virtual ~RemapOutputProcessor();

    virtual void ProcessData(unsigned char* channelData) const override;
    virtual OutputProcessorType getType() const override { return REMAP; }
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

    int getSourceChannel() const noexcept { return sourceChannel; }
    int getDestChannel() const noexcept { return destChannel; }
    int getCount() const noexcept { return count; }
    int getLoops() const noexcept { return loops; }
    int getReverse() const noexcept { return reverse; }

protected:
    int sourceChannel;
    int destChannel;
    int count;
    int loops;
    int reverse;
};
