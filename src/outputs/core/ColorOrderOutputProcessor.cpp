/*
 * Rearranges the three bytes of each pixel in a block of channels, in place, by a three-digit code
 * from the configuration.
 */
#include "ColorOrderOutputProcessor.h"

#include "JsonFieldReader.h"
#include "log.h"

namespace {
// Digit k of the code names the incoming position that lands in position k.
template <int A, int B, int C>
void reorder(unsigned char* p, int count) {
    for (int i = 0; i < count; ++i, p += 3) {
        // The pixel is copied first because it is overwritten in place: with code 231, the bytes
        // 10, 20, 30 become 20, 30, 10.
        const unsigned char in[3] = { p[0], p[1], p[2] };
        p[0] = in[A];
        p[1] = in[B];
        p[2] = in[C];
    }
}
} // namespace

ColorOrderOutputProcessor::ColorOrderOutputProcessor(const Json::Value& config) {
    JsonFieldReader r(config);
    readCommonConfig(r);
    readChannelSpan(r, start, count);
    colorOrder = r.getInt("colorOrder");
    configError = r.error();
    LogInfo(VB_CHANNELOUT, "Color Order:   %d-%d => %d\n", start, start + 3 * count - 1, colorOrder);
    // The log line above shows 1-based channels; from here on start is a 0-based index.
    start--;
}

ColorOrderOutputProcessor::~ColorOrderOutputProcessor() {
}

void ColorOrderOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* p = channelData + start;
    switch (colorOrder) {
    case 132:
        reorder<0, 2, 1>(p, count);
        break;
    case 213:
        reorder<1, 0, 2>(p, count);
        break;
    case 231:
        reorder<1, 2, 0>(p, count);
        break;
    case 312:
        reorder<2, 0, 1>(p, count);
        break;
    case 321:
        reorder<2, 1, 0>(p, count);
        break;
    // Code 123 is the order already present, and unlisted codes also leave the data alone.
    default:
        break;
    }
}

void ColorOrderOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (count > 0) {
        // The end is inclusive: start 0 with 2 pixels gives 0 to 5.
        addRange(start, start + 3 * count - 1);
    }
}
