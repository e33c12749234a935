/*
 * Replaces zeros in a range of channels with the last non-zero value each channel carried, in
 * place. The remembered values last from one call to the next.
 */
#include "HoldValueOutputProcessor.h"

#include "JsonFieldReader.h"
#include "log.h"

HoldValueOutputProcessor::HoldValueOutputProcessor(const Json::Value& config) {
    JsonFieldReader r(config);
    readCommonConfig(r);
    readChannelSpan(r, start, count);
    configError = r.error();
    LogInfo(VB_CHANNELOUT, "Hold Channel Values:   %d-%d\n", start, start + count - 1);
    start--;
    // Starting at zero means a channel stays zero until its first non-zero value.
    lastValues.assign(static_cast<size_t>(count), 0);
}

HoldValueOutputProcessor::~HoldValueOutputProcessor() {
}

void HoldValueOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* p = channelData + start;
    for (int i = 0; i < count; ++i) {
        if (p[i]) {
            lastValues[i] = p[i];
        } else {
            // Successive values 50, 0, 80 go out as 50, 50, 80.
            p[i] = lastValues[i];
        }
    }
}

void HoldValueOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (count > 0) {
        addRange(start, start + count - 1);
    }
}
