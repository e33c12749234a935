#include "Matrix.h"

#include <algorithm>
#include <cstring>

#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "log.h"

namespace {

bool channelRangeFits(int64_t start, int64_t count) noexcept {
    return start >= 0 && count >= 0 && start + count <= static_cast<int64_t>(ZUV_MAX_CHANNELS);
}

} // namespace

Matrix::Matrix(int startChannel, int width, int height)
    : startChannel(startChannel), width(width), height(height), switchChannel(startChannel) {
    LogDebug(VB_CHANNELOUT, "New Matrix: %dx%d\n", width, height);
    if (width < 0 || height < 0 || !channelRangeFits(startChannel, static_cast<int64_t>(width) * height * 3)) {
        LogErr(VB_CHANNELOUT, "Matrix of %dx%d at channel %d does not fit in the channels, not overlaying it\n", width,
               height, startChannel + 1);
        this->width = 0;
        this->height = 0;
        return;
    }
    switchChannel = startChannel + width * height * 3;
    buffer.resize(static_cast<size_t>(width) * height * 3);
}

Matrix::~Matrix() = default;

void Matrix::AddSubMatrix(int enabled, int startChannel, int width, int height, int xOffset, int yOffset) {
    LogDebug(VB_CHANNELOUT, "New SubMatrix: %dx%d+%d+%d @ channel %d, enabled: %d\n", width, height, xOffset, yOffset,
             startChannel, enabled);
    // Kept even when faulty, so that later sub-matrices keep their switch
    // channels; only the part inside the matrix is ever pasted.
    if (width <= 0 || height <= 0 ||
        !channelRangeFits(startChannel, static_cast<int64_t>(width) * height * 3)) {
        LogErr(VB_CHANNELOUT, "SubMatrix %dx%d @ channel %d does not fit in the channels, not pasting it\n", width,
               height, startChannel);
    } else if (xOffset < 0 || yOffset < 0 || xOffset + width > this->width || yOffset + height > this->height) {
        LogWarn(VB_CHANNELOUT, "SubMatrix %dx%d+%d+%d reaches outside the %dx%d matrix, pasting only its inside\n",
                width, height, xOffset, yOffset, this->width, this->height);
    }
    subMatrices.push_back({ enabled, startChannel, width, height, xOffset, yOffset });
}

void Matrix::AddSubMatrices(const Json::Value& list,
                            const std::function<void(const Json::Value& entry, const std::string& why)>& skipped) {
    if (!list.isArray()) {
        return;
    }
    for (const Json::Value& entry : list) {
        JsonFieldReader r(entry);
        const int enabled = r.getInt("enabled");
        const int start = r.getInt("startChannel", 1, 1);
        const int w = r.getInt("width");
        const int h = r.getInt("height");
        const int x = r.getInt("xOffset");
        const int y = r.getInt("yOffset");
        if (!r.ok()) {
            skipped(entry, r.error());
            // Its place stays, never pasted: the sub-matrices after it keep
            // their switch channels (the channel after the matrix at their
            // index in the list).
            subMatrices.push_back({ 0, -1, 0, 0, 0, 0 });
            continue;
        }
        AddSubMatrix(enabled, start - 1, w, h, x, y);
    }
}

void Matrix::OverlaySubMatrices(unsigned char* channelData) {
    if (subMatrices.empty() || buffer.empty()) {
        return;
    }
    ComposeInto(channelData, buffer.data());
    memcpy(channelData + startChannel, buffer.data(), buffer.size());
}

void Matrix::ComposeInto(const unsigned char* channelData, unsigned char* area) const {
    if (buffer.empty()) {
        return;
    }
    memcpy(area, channelData + startChannel, buffer.size());
    for (int i = 0; i < static_cast<int>(subMatrices.size()); ++i) {
        pasteSubMatrix(channelData, i, area);
    }
}

void Matrix::OverlaySubMatrix(unsigned char* channelData, int index) { pasteSubMatrix(channelData, index, buffer.data()); }

void Matrix::pasteSubMatrix(const unsigned char* channelData, int index, unsigned char* area) const {
    if (index < 0 || index >= static_cast<int>(subMatrices.size()) || buffer.empty()) {
        return;
    }
    const subMatrix& sm = subMatrices[index];
    if (!sm.enabled) {
        const int64_t sw = static_cast<int64_t>(switchChannel) + index;
        if (sw >= static_cast<int64_t>(ZUV_MAX_CHANNELS) || channelData[sw] == 0) {
            return;
        }
    }
    if (sm.width <= 0 || sm.height <= 0 ||
        !channelRangeFits(sm.startChannel, static_cast<int64_t>(sm.width) * sm.height * 3)) {
        return;
    }
    // The part of the block that lies inside the matrix.
    const int x0 = std::max(sm.xOffset, 0);
    const int x1 = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(sm.xOffset) + sm.width, width));
    const int y0 = std::max(sm.yOffset, 0);
    const int y1 = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(sm.yOffset) + sm.height, height));
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    const size_t rowBytes = static_cast<size_t>(x1 - x0) * 3;
    for (int y = y0; y < y1; ++y) {
        const int r = y - sm.yOffset;
        const unsigned char* src =
            channelData + sm.startChannel + (static_cast<size_t>(r) * sm.width + (x0 - sm.xOffset)) * 3;
        unsigned char* dst = area + (static_cast<size_t>(y) * width + x0) * 3;
        memcpy(dst, src, rowBytes);
    }
}
