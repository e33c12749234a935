/*
 * Lays blocks of RGB pixels, read from their own channels, over a rectangular matrix held in the
 * same channel data. Blocks are checked when added and kept in list order. For a frame, the matrix
 * is copied to a separate area, the blocks that are enabled or switched on by a channel are pasted
 * over it in turn, and OverlaySubMatrices copies the result back. A block's index also selects its
 * switch channel, so a rejected block remains as an empty entry.
 */
#include "Matrix.h"

#include <algorithm>
#include <cstring>

#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "log.h"

namespace {

// Whether an RGB block of width x height pixels from channel start lies in
// the channel data. Both sizes are ints, so their product fits in 64 bits;
// the channel count is compared by division so that it is never formed.
bool rgbBlockFits(int64_t start, int width, int height) noexcept {
    // The division rounds down to whole pixels: with 10 channels left from start, 3 pixels fit and
    // 4 do not.
    return start >= 0 && start < static_cast<int64_t>(ZUV_MAX_CHANNELS) && width >= 0 && height >= 0 &&
           static_cast<int64_t>(width) * height <= (static_cast<int64_t>(ZUV_MAX_CHANNELS) - start) / 3;
}

} // namespace

Matrix::Matrix(int startChannel, int width, int height) :
    startChannel(startChannel),
    width(width),
    height(height),
    switchChannel(startChannel) {
    LogDebug(VB_CHANNELOUT, "New Matrix: %dx%d\n", width, height);
    if (!rgbBlockFits(startChannel, width, height)) {
        LogErr(VB_CHANNELOUT, "Matrix of %dx%d at channel %d does not fit in the channels, not overlaying it\n", width,
               height, startChannel + 1);
        // The parameters hide the members, hence this->. The buffer stays empty too, which makes
        // the overlay methods return without touching the channel data.
        this->width = 0;
        this->height = 0;
        return;
    }
    // The switch channels follow directly after the matrix, one for each list entry: a 10x10
    // matrix at channel 0 ends at 299, so entry 0 uses channel 300 and entry 2 uses 302.
    switchChannel = startChannel + width * height * 3;
    buffer.resize(static_cast<size_t>(width) * height * 3);
}

Matrix::~Matrix() = default;

// Returns why a block cannot be pasted, or an empty string if at least part of it lands on the
// matrix. Partial overlap is no fault, since pasting clips it.
std::string Matrix::subMatrixFault(int startChannel, int width, int height, int xOffset, int yOffset) const {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width <= 0 || height <= 0) {
        return "a block of " + size + " pixels is empty";
    }
    if (!rgbBlockFits(startChannel, width, height)) {
        return "a block of " + size + " pixels does not fit in the channel data from channel " +
               std::to_string(static_cast<int64_t>(startChannel) + 1);
    }
    // Widened to 64 bits so that a large offset plus the size cannot overflow. A block 4 wide at
    // offset -4 ends at 0 and so lies wholly outside.
    const int64_t right = static_cast<int64_t>(xOffset) + width;
    const int64_t bottom = static_cast<int64_t>(yOffset) + height;
    if (right <= 0 || bottom <= 0 || xOffset >= this->width || yOffset >= this->height) {
        return "it lies outside the " + std::to_string(this->width) + "x" + std::to_string(this->height) + " matrix";
    }
    return std::string();
}

void Matrix::AddSubMatrix(int enabled, int startChannel, int width, int height, int xOffset, int yOffset) {
    LogDebug(VB_CHANNELOUT, "New SubMatrix: %dx%d+%d+%d @ channel %d, enabled: %d\n", width, height, xOffset, yOffset,
             startChannel, enabled);
    // A faulty block keeps its place, so that later sub-matrices keep their
    // switch channels, but is never pasted.
    const std::string fault = subMatrixFault(startChannel, width, height, xOffset, yOffset);
    if (!fault.empty()) {
        LogWarn(VB_CHANNELOUT, "SubMatrix %dx%d+%d+%d @ channel %d not pasted: %s\n", width, height, xOffset, yOffset,
                startChannel, fault.c_str());
        // The zero size keeps this entry from being pasted even when its switch channel is
        // non-zero.
        subMatrices.push_back({ 0, -1, 0, 0, 0, 0 });
        return;
    }
    if (xOffset < 0 || yOffset < 0 || static_cast<int64_t>(xOffset) + width > this->width ||
        static_cast<int64_t>(yOffset) + height > this->height) {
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
        // Checked here as well as in AddSubMatrix so that the caller's callback receives the
        // reason. If a field could not be read, the reader's error is used and the values are not
        // examined.
        const std::string why = r.ok() ? subMatrixFault(start - 1, w, h, x, y) : r.error();
        if (!why.empty()) {
            skipped(entry, why);
            // Its place stays, never pasted: the sub-matrices after it keep
            // their switch channels (the channel after the matrix at their
            // index in the list).
            subMatrices.push_back({ 0, -1, 0, 0, 0, 0 });
            continue;
        }
        // The configured start channel is 1-based, the stored one 0-based.
        AddSubMatrix(enabled, start - 1, w, h, x, y);
    }
}

void Matrix::OverlaySubMatrices(unsigned char* channelData) {
    if (subMatrices.empty() || buffer.empty()) {
        return;
    }
    ComposeInto(channelData, buffer.data());
    // Written back only once all blocks are pasted, so a block whose source overlaps the matrix
    // still reads the frame's original bytes.
    memcpy(channelData + startChannel, buffer.data(), buffer.size());
}

// Leaves channelData unchanged and builds the result in area, which must hold width * height * 3
// bytes.
void Matrix::ComposeInto(const unsigned char* channelData, unsigned char* area) const {
    if (buffer.empty()) {
        return;
    }
    memcpy(area, channelData + startChannel, buffer.size());
    // List order decides overlaps: a later block covers an earlier one.
    for (int i = 0; i < static_cast<int>(subMatrices.size()); ++i) {
        pasteSubMatrix(channelData, i, area);
    }
}

// Pastes a single block into the internal buffer; channelData is only read.
void Matrix::OverlaySubMatrix(unsigned char* channelData, int index) {
    pasteSubMatrix(channelData, index, buffer.data());
}

void Matrix::pasteSubMatrix(const unsigned char* channelData, int index, unsigned char* area) const {
    if (index < 0 || index >= static_cast<int>(subMatrices.size()) || buffer.empty()) {
        return;
    }
    const subMatrix& sm = subMatrices[index];
    if (!sm.enabled) {
        // A block that is not enabled is still pasted while its switch channel is non-zero. The
        // bound matters for a matrix that reaches the end of the channel data, where its switch
        // channels would lie beyond it.
        const int64_t sw = static_cast<int64_t>(switchChannel) + index;
        if (sw >= static_cast<int64_t>(ZUV_MAX_CHANNELS) || channelData[sw] == 0) {
            return;
        }
    }
    if (sm.width <= 0 || sm.height <= 0) {
        return; // kept only for its place: it never fitted
    }
    // The part of the block that lies inside the matrix.
    const int x0 = std::max(sm.xOffset, 0);
    // Clipped to the matrix's right edge. A block 8 wide at offset -3 on a matrix 20 wide covers
    // columns 0 to 4: x0 is 0 and x1 is 5.
    const int x1 = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(sm.xOffset) + sm.width, width));
    const int y0 = std::max(sm.yOffset, 0);
    const int y1 = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(sm.yOffset) + sm.height, height));
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    const size_t rowBytes = static_cast<size_t>(x1 - x0) * 3;
    for (int y = y0; y < y1; ++y) {
        // Row within the block. The source advances by the block's width and the target by the
        // matrix's. In the example above, x0 - xOffset skips the 3 source pixels left of the
        // matrix and 15 bytes are copied.
        const int r = y - sm.yOffset;
        const unsigned char* src =
            channelData + sm.startChannel + (static_cast<size_t>(r) * sm.width + (x0 - sm.xOffset)) * 3;
        unsigned char* dst = area + (static_cast<size_t>(y) * width + x0) * 3;
        memcpy(dst, src, rowBytes);
    }
}
