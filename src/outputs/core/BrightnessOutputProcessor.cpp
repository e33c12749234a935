/*
 * Turns a brightness and a gamma into a 256-entry table once, then replaces each channel of its
 * block through that table on every frame.
 */
#include "BrightnessOutputProcessor.h"

#include <cmath>

#include "JsonFieldReader.h"
#include "log.h"

BrightnessOutputProcessor::BrightnessOutputProcessor(const Json::Value& config) {
    JsonFieldReader r(config);
    readCommonConfig(r);
    readChannelSpan(r, start, count);
    brightness = r.getInt("brightness");
    gamma = r.getFloat("gamma");
    configError = r.error();
    LogInfo(VB_CHANNELOUT, "Brightness:   %d-%d => Brightness:%d   Gamma: %f\n", start, start + count - 1, brightness,
            gamma);
    // Channel 1 of the configuration is byte 0; the log line above still needs the 1-based number.
    start--;

    // Single precision throughout, so tables match on every board.
    for (int x = 0; x < 256; ++x) {
        // With brightness 100 and gamma 2, x = 128 gives 0.252 * 255 = 64.25, stored as 64.
        float v = powf(x / 255.0f, gamma) * (brightness * 2.55f);
        if (v > 255.0f) {
            table[x] = 255;
        } else if (v < 0.0f || std::isnan(v)) {
            // NaN fails both comparisons, so it needs its own test before the cast.
            table[x] = 0;
        } else {
            table[x] = static_cast<unsigned char>(roundf(v));
        }
    }
}

BrightnessOutputProcessor::~BrightnessOutputProcessor() {
}

void BrightnessOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* p = channelData + start;
    for (int i = 0; i < count; ++i) {
        p[i] = table[p[i]];
    }
}

void BrightnessOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (count > 0) {
        addRange(start, start + count - 1);
    }
}
