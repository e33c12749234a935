/*
 * Overwrites a configured channel range with one fixed value, whatever the channels held before.
 */
#include "channeloutput/processors/SetValueOutputProcessor.h"

#include <cstring>

#include "channeloutput/ChannelLimits.h"
#include "channeloutput/JsonFieldReader.h"
#include "log.h"

namespace {
constexpr int kMax = static_cast<int>(ZUV_MAX_CHANNELS);
}

SetValueOutputProcessor::SetValueOutputProcessor(const Json::Value& config) {
    JsonFieldReader r(config);
    description = r.getString("desription");
    active = r.getInt("active") != 0;
    start = r.getInt("start", 0, -kMax, kMax);
    count = r.getInt("count", 0, 0, kMax);
    value = r.getInt("value");
    configError = r.error();
    LogInfo(VB_CHANNELOUT, "Set Channel Value:   %d-%d => %d\n", start, start + count - 1, value);
    // One-based up to here, an array index afterwards: start 10 with count 2 logs 10-11 and fills
    // indices 9 and 10.
    start--;
}

SetValueOutputProcessor::~SetValueOutputProcessor() {}

void SetValueOutputProcessor::ProcessData(unsigned char* channelData) const {
    if (count > 0) {
        // memset converts the value to unsigned char, so 300 writes 44.
        memset(channelData + start, value, count);
    }
}

void SetValueOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // The reported end is inclusive, so an empty range has no valid pair to report.
    if (count > 0) {
        addRange(start, start + count - 1);
    }
}
