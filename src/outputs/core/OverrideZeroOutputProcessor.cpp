/*
 * Replaces the zero bytes of one configured channel span, and reports that span so it can be
 * checked against the buffer before ProcessData, which does no bounds check, runs over it.
 */
#include "OverrideZeroOutputProcessor.h"

#include "JsonFieldReader.h"
#include "log.h"

OverrideZeroOutputProcessor::OverrideZeroOutputProcessor(const Json::Value& config) {
    JsonFieldReader r(config);
    readCommonConfig(r);
    readChannelSpan(r, start, count);
    value = static_cast<unsigned char>(r.getInt("value") & 0xFF);
    configError = r.error();
    LogInfo(VB_CHANNELOUT, "Override Zero Channel Range:   %d-%d Value: %d\n", start, start + count - 1, value);
    // The log line above shows 1-based channels; from here on start is an index into the buffer.
    start--;
}

OverrideZeroOutputProcessor::~OverrideZeroOutputProcessor() {
}

void OverrideZeroOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* p = channelData + start;
    for (int i = 0; i < count; ++i) {
        if (!p[i]) {
            p[i] = value;
        }
    }
}

void OverrideZeroOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // An empty span reports nothing: its last channel would come before its first and be turned
    // down.
    if (count > 0) {
        addRange(start, start + count - 1);
    }
}
