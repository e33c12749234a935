/*
 * Overwrites a block of channels in the frame with one configured value and reports the same block
 * as the range it needs.
 */
#include "SetValueOutputProcessor.h"

#include <cstring>

#include "JsonFieldReader.h"
#include "log.h"

SetValueOutputProcessor::SetValueOutputProcessor(const Json::Value& config) {
    JsonFieldReader r(config);
    readCommonConfig(r);
    readChannelSpan(r, start, count);
    value = r.getInt("value");
    configError = r.error();
    LogInfo(VB_CHANNELOUT, "Set Channel Value:   %d-%d => %d\n", start, start + count - 1, value);
    // Configured channels count from 1, the buffer from 0; the log line above still shows the
    // configured numbers.
    start--;
}

SetValueOutputProcessor::~SetValueOutputProcessor() {
}

void SetValueOutputProcessor::ProcessData(unsigned char* channelData) const {
    if (count > 0) {
        memset(channelData + start, value, count);
    }
}

void SetValueOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (count > 0) {
        addRange(start, start + count - 1);
    }
}
