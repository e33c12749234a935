/*
 * Copies a block of channels to another place in the same frame buffer, as often as loops says.
 * The config constructor turns 1-based channels into the 0-based ones that the other constructor
 * takes directly. ProcessData then works on the buffer in place, and GetRequiredChannelRanges
 * reports the span it reads and writes.
 */
#include "RemapOutputProcessor.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "log.h"

namespace {
constexpr int kMax = static_cast<int>(ZUV_MAX_CHANNELS);
}

RemapOutputProcessor::RemapOutputProcessor(const Json::Value& config) {
    JsonFieldReader r(config);
    readCommonConfig(r);
    sourceChannel = r.getInt("source", 0, -kMax, kMax);
    destChannel = r.getInt("destination", 0, -kMax, kMax);
    count = r.getInt("count", 0, 0, kMax);
    loops = r.getInt("loops", 0, 0, kMax);
    reverse = r.getInt("reverse");
    configError = r.error();

    // Widened before multiplying, as the product can pass the range of int.
    const long long total = static_cast<long long>(count) * loops;
    LogInfo(VB_CHANNELOUT, "Remapped Channels:   %d-%d => %d-%lld (%lld total channels copied in %d loop(s))\n",
            sourceChannel, sourceChannel + count - 1, destChannel, destChannel + total - 1, total, loops);

    // Done after logging, so the log shows the configured numbers.
    sourceChannel--;
    destChannel--;
}

RemapOutputProcessor::RemapOutputProcessor(int src, int dst, int c, int l, int r) :
    sourceChannel(src),
    destChannel(dst),
    count(c),
    loops(l),
    reverse(r) {
    // No config is read here to set this.
    active = true;
}

RemapOutputProcessor::~RemapOutputProcessor() {
}

void RemapOutputProcessor::ProcessData(unsigned char* channelData) const {
    if (count <= 0) {
        return;
    }
    const unsigned char* src = channelData + sourceChannel;
    unsigned char* dst = channelData + destChannel;
    if (reverse == 0) {
        for (int l = 0; l < loops; ++l) {
            // Source and destination blocks may overlap.
            memmove(dst + static_cast<size_t>(l) * count, src, count);
        }
        return;
    }
    if (reverse < 1 || reverse > 3) {
        return;
    }
    for (int l = 0; l < loops; ++l) {
        // Later loops repeat the finished first block, which is already reversed; the source may
        // have been overwritten by then.
        if (l > 0) {
            memmove(dst + static_cast<size_t>(l) * count, dst, count);
            continue;
        }
        // The block is copied aside first so reversing over itself works.
        thread_local std::vector<unsigned char> copy;
        copy.assign(src, src + count);
        if (reverse == 1) {
            for (int k = 0; k < count; ++k) {
                dst[k] = copy[count - 1 - k];
            }
        } else {
            const int width = reverse == 2 ? 3 : 4;
            // Moves whole pixels only: count 10 with width 3 copies from 7, 4 and 1 to 0, 3 and 6,
            // and leaves dst[9] as it was.
            for (int k = 0; k < count - (width - 1); k += width) {
                memcpy(dst + k, copy.data() + (count - k - width), width);
            }
        }
    }
}

void RemapOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (count <= 0 || loops <= 0) {
        return;
    }
    // One range covers both blocks and any gap: source 0, destination 100, count 10 and 3 loops
    // give 0 to 129.
    const long long last =
        static_cast<long long>(std::max(sourceChannel, destChannel)) + static_cast<long long>(count) * loops - 1;
    addRange(std::min(sourceChannel, destChannel), static_cast<int>(std::min<long long>(last, INT_MAX)));
}
