/*
 * Gives the channels of a configured range that are at zero a fixed value and leaves the others as
 * they are.
 */
#include "channeloutput/processors/OverrideZeroOutputProcessor.h"

#include "channeloutput/ChannelLimits.h"
#include "channeloutput/JsonFieldReader.h"
#include "log.h"

namespace {
constexpr int kMax = static_cast<int>(ZUV_MAX_CHANNELS);
}

OverrideZeroOutputProcessor::OverrideZeroOutputProcessor(const Json::Value& config) {
    JsonFieldReader r(config);
    description = r.getString("desription");
    active = r.getInt("active") != 0;
    start = r.getInt("start", 0, -kMax, kMax);
    count = r.getInt("count", 0, 0, kMax);
    // Only the low byte is kept, so 300 becomes 44.
    value = static_cast<unsigned char>(r.getInt("value") & 0xFF);
    configError = r.error();
    LogInfo(VB_CHANNELOUT, "Override Zero Channel Range:   %d-%d Value: %d\n", start, start + count - 1, value);
    // The log above shows the one-based start; from here on it is an array index. Start 5 with
    // count 3 logs 5-7 and covers indices 4 to 6.
    start--;
}

OverrideZeroOutputProcessor::~OverrideZeroOutputProcessor() {}

void OverrideZeroOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* p = channelData + start;
    for (int i = 0; i < count; ++i) {
        if (!p[i]) {
            p[i] = value;
        }
    }
}

void OverrideZeroOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (count > 0) {
        addRange(start, start + count - 1);
    }
}
