/*
 * Widens a run of RGB pixels to four bytes each inside the channel buffer itself. The constructor
 * reads the span, byte order and white algorithm; ProcessData then works from those fields, and
 * GetRequiredChannelRanges reports the wider span it writes. With an algorithm other than 1 or 2
 * the white byte stays 0.
 */
#include "ThreeToFourOutputProcessor.h"

#include <algorithm>

#include "JsonFieldReader.h"

ThreeToFourOutputProcessor::ThreeToFourOutputProcessor(const Json::Value& config) {
    JsonFieldReader r(config);
    readCommonConfig(r);
    readChannelSpan(r, start, count);
    colorOrder = r.getInt("colorOrder");
    algorithm = r.getInt("algorithm");
    configError = r.error();
    // ProcessData uses start as a byte offset, so a configured 1 becomes offset 0.
    start--;
}

ThreeToFourOutputProcessor::~ThreeToFourOutputProcessor() {
}

void ThreeToFourOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* base = channelData + start;
    const bool whiteFirst = colorOrder == 4123;
    // From the last pixel back, so no input is overwritten before it is read.
    for (int i = count - 1; i >= 0; --i) {
        const unsigned char* in = base + 3 * i;
        int r = in[0];
        int g = in[1];
        int b = in[2];
        int w = 0;
        if (algorithm == 1) {
            if (r == g && g == b) {
                w = r;
                r = g = b = 0;
            }
        } else if (algorithm == 2) {
            // Up to rounding, this takes out the smallest of the three: 255, 100, 51 gives s = 1,
            // hi = 255 and lo = 51, so w = 51 and 204, 49, 0 remain.
            const int m = std::max({ r, g, b });
            if (m != 0) {
                const float s = 255.0f / m;
                const float rs = r * s, gs = g * s, bs = b * s;
                const float hi = std::max({ rs, gs, bs });
                const float lo = std::min({ rs, gs, bs });
                const int ww = static_cast<int>(((hi + lo) * 0.5f - 127.5f) * 2.0f / s);
                if (ww >= 0) {
                    w = std::min(ww, std::min({ r, g, b }));
                    r -= w;
                    g -= w;
                    b -= w;
                }
            }
        }
        unsigned char* out = base + 4 * i;
        if (whiteFirst) {
            out[0] = w;
            out[1] = r;
            out[2] = g;
            out[3] = b;
        } else {
            out[0] = r;
            out[1] = g;
            out[2] = b;
            out[3] = w;
        }
    }
}

void ThreeToFourOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (count > 0) {
        // Both ends are included: start 0 with 2 pixels gives 0 to 7.
        addRange(start, start + 4 * count - 1);
    }
}
