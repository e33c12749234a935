#include "PixelOverlayModel.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>

#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "ModelShmNames.h"
#include "Pictures.h"
#include "PixelOverlay.h"
#include "PixelOverlayEffects.h"
#include "PixelOverlayGeometry.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

constexpr size_t OVERLAY_HEADER = 12;

// The transparent states only mix when something else draws into the frame;
// alone they show the model as it is. The pump tells the manager once per
// frame.
bool othersDraw() {
    return PixelOverlayManager::INSTANCE.othersDrawThisFrame();
}

// The frame and a model's data never overlap; saying so lets the compiler
// keep these loops in vector registers. Masks instead of branches: lit and
// dark bytes alternate freely in a picture.
void mixNonZeroBytes(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = src[i] ? src[i] : dst[i];
    }
}

void mixLitPixels(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t count) {
    const size_t whole = count - count % 3;
    for (size_t i = 0; i < whole; i += 3) {
        const uint8_t lit = (uint8_t)(0u - (unsigned)((src[i] | src[i + 1] | src[i + 2]) != 0));
        dst[i] = (uint8_t)((src[i] & lit) | (dst[i] & ~lit));
        dst[i + 1] = (uint8_t)((src[i + 1] & lit) | (dst[i + 1] & ~lit));
        dst[i + 2] = (uint8_t)((src[i + 2] & lit) | (dst[i + 2] & ~lit));
    }
    // A last, partial pixel counts as lit when any of its bytes is.
    bool lit = false;
    for (size_t c = whole; c < count; ++c) {
        lit = lit || src[c];
    }
    if (lit) {
        memcpy(dst + whole, src + whole, count - whole);
    }
}

uint8_t byteOf(int v) {
    return static_cast<uint8_t>(v & 0xFF);
}

// Runs shorter than this on average cost more to walk than the entries.
constexpr size_t MIN_AVERAGE_RUN = 12;

// count bytes of the colour pattern r, g, b, r, g, b... beginning with
// component `phase` (0 red, 1 green, 2 blue), copied in blocks of whole
// pixels so the phase holds from block to block.
void fillColourPattern(uint8_t* dst, size_t count, size_t phase, uint8_t r, uint8_t g, uint8_t b) {
    constexpr size_t BLOCK = 3 * 64;
    uint8_t pattern[BLOCK + 2];
    const uint8_t rgb[3] = { r, g, b };
    for (size_t i = 0; i < sizeof(pattern); ++i) {
        pattern[i] = rgb[i % 3];
    }
    const uint8_t* from = pattern + phase % 3;
    for (; count >= BLOCK; count -= BLOCK, dst += BLOCK) {
        memcpy(dst, from, BLOCK);
    }
    memcpy(dst, from, count);
}

} // namespace

PixelOverlayState PixelOverlayStateFromText(const std::string& text) noexcept {
    if (text == "Enabled" || text == "true" || text == "True" || text == "1") {
        return PixelOverlayState::Enabled;
    }
    if (text == "Transparent") {
        return PixelOverlayState::Transparent;
    }
    if (text == "TransparentRGB" || text == "Transparent RGB") {
        return PixelOverlayState::TransparentRGB;
    }
    return PixelOverlayState::Disabled;
}

PixelOverlayState PixelOverlayStateFromNumber(int value) noexcept {
    return value >= 0 && value <= 3 ? static_cast<PixelOverlayState>(value) : PixelOverlayState::Disabled;
}

PixelOverlayModel::PixelOverlayModel(const Json::Value& source) {
    config = source.isObject() ? source : Json::Value(Json::objectValue);
    buildGeometry(source);
    if (!m_configError.empty()) {
        nodeMap.assign(3, NO_CHANNEL);
        width = height = 1;
        channelCount = 0;
        return;
    }
    const std::string shmName = ModelShmName("Data", name);
    const size_t count = (size_t)channelCount;
    if (!m_dataBlock.open(shmName, count, std::max<size_t>(count, 8))) {
        LogWarn(VB_CHANNELOUT, "Could not create shared memory block for %s:  %s\n", shmName.c_str(),
                m_dataBlock.error().c_str());
    }
    channelData = m_dataBlock.data();
    buildChannelRuns();
}

void PixelOverlayModel::buildChannelRuns() {
    m_runs.clear();
    bool whole = channelsPerNode >= 3;
    size_t mapped = 0;
    const size_t enough = nodeMap.size() / MIN_AVERAGE_RUN + 1;
    for (size_t i = 0; i < nodeMap.size(); ++i) {
        const uint32_t ch = nodeMap[i];
        if (ch == NO_CHANNEL) {
            whole = false;
            continue;
        }
        ++mapped;
        if (!m_runs.empty()) {
            ChannelRun& run = m_runs.back();
            if (run.entry + run.length == i && run.channel + run.length == ch) {
                ++run.length;
                continue;
            }
        }
        if (m_runs.size() >= enough) {
            // Scattered: the entries are walked one by one instead.
            m_runs.clear();
            m_runs.shrink_to_fit();
            m_wholePixels = false;
            return;
        }
        m_runs.push_back(ChannelRun{ (uint32_t)i, ch, 1 });
    }
    if (m_runs.size() * MIN_AVERAGE_RUN > mapped) {
        m_runs.clear();
        m_runs.shrink_to_fit();
    }
    m_wholePixels = whole && !m_runs.empty();
}

void PixelOverlayModel::buildGeometry(const Json::Value& source) {
    ModelLayout layout;
    std::string error;
    const bool parsed = ParseModelLayout(source, layout, error);
    name = layout.name;
    std::replace(name.begin(), name.end(), '/', '_');
    type = layout.type;
    channelsPerNode = layout.channelsPerNode;
    if (!parsed) {
        m_configError = error;
        return;
    }
    m_configError = CheckModelLayout(layout);
    if (!m_configError.empty()) {
        return;
    }
    startChannel = (int)layout.firstChannel;
    channelCount = (int)layout.channelCount;
    ModelNodeMap map;
    if (!BuildModelNodeMap(layout, map, m_configError)) {
        return;
    }
    width = map.width;
    height = map.height;
    nodeMap = std::move(map.nodes);
}

PixelOverlayModel::~PixelOverlayModel() {
    std::lock_guard<std::recursive_mutex> lk(effectLock);
    // Nothing the manager keeps may point here any more.
    PixelOverlayManager::INSTANCE.removePeriodicUpdate(this);
    PixelOverlayManager::INSTANCE.modelStateChanged(this, PixelOverlayState::Enabled, PixelOverlayState::Disabled);
    runningEffect.reset();
    // The shared blocks unmap and unlink their names as they go.
}

void PixelOverlayModel::toJson(Json::Value& result) const {
    result = config;
    if (type != "Channel") {
        // A sized model describes the channels it took as a "Channel" model
        // would; the configuration itself stays as it was loaded.
        result["ChannelCount"] = (Json::Int)channelCount;
        result["StringCount"] = (Json::Int)height;
        result["StrandsPerString"] = 1;
        result["StartChannel"] = 0;
        result["Orientation"] = "horizontal";
        result["StartCorner"] = "TL";
    }
}

PixelOverlayState PixelOverlayModel::effectiveState(PixelOverlayState own) const {
    return own == PixelOverlayState::Disabled && hasChildren() ? PixelOverlayState::Enabled : own;
}

void PixelOverlayModel::setState(const PixelOverlayState& newState) {
    if (state.load() == newState) {
        return;
    }
    // Let the output thread take data drawn just before the model goes dark;
    // on that thread itself (a next-frame effect update) nobody would. While
    // frames are flowing a loaded output thread may come late, so wait for it
    // up to two seconds; with no frames laid the picture has no taker, so
    // give up after 100 ms.
    if (newState == PixelOverlayState::Disabled && !PixelOverlayManager::onOverlayStepThread()) {
        const int64_t start = MonotonicMS();
        while (needRefresh()) {
            const int64_t waited = MonotonicMS() - start;
            if (waited >= 2000 || (waited >= 100 && !PixelOverlayManager::INSTANCE.framesLaidWithin(500))) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // One change at a time, so the manager sees every transition once.
    std::lock_guard<std::recursive_mutex> lk(effectLock);
    const PixelOverlayState old = state.exchange(newState);
    if (old == newState) {
        return;
    }
    PixelOverlayManager::INSTANCE.modelStateChanged(this, effectiveState(old), effectiveState(newState));
}

bool PixelOverlayModel::hasChildren() const {
    std::lock_guard<std::mutex> lk(childrenLock);
    return !children.empty();
}

void PixelOverlayModel::setChildState(const std::string& childName, const PixelOverlayState& childState, int x, int y,
                                      int w, int h) {
    std::lock_guard<std::recursive_mutex> lk(effectLock);
    bool wasEmpty;
    bool isEmpty;
    {
        std::lock_guard<std::mutex> ck(childrenLock);
        wasEmpty = children.empty();
        auto it =
            std::find_if(children.begin(), children.end(), [&](const ChildRegion& c) { return c.name == childName; });
        if (childState == PixelOverlayState::Disabled) {
            if (it != children.end()) {
                children.erase(it);
            }
        } else if (it != children.end()) {
            *it = ChildRegion{ childName, childState, x, y, w, h };
        } else {
            children.push_back(ChildRegion{ childName, childState, x, y, w, h });
        }
        isEmpty = children.empty();
    }
    const PixelOverlayState own = state.load();
    if (wasEmpty && !isEmpty) {
        PixelOverlayManager::INSTANCE.modelStateChanged(this, own, PixelOverlayState::Enabled);
    } else if (!wasEmpty && isEmpty) {
        PixelOverlayManager::INSTANCE.modelStateChanged(this, PixelOverlayState::Enabled, own);
    }
}

bool PixelOverlayModel::flushChildren(uint8_t* modelChannels) {
    std::lock_guard<std::mutex> lk(childrenLock);
    for (const ChildRegion& region : children) {
        if (region.state == PixelOverlayState::Disabled) {
            continue;
        }
        const bool opaque = region.state == PixelOverlayState::Enabled;
        // A region reaching past the grid is cut at its edge.
        const int x0 = std::max(region.x, 0);
        const int y0 = std::max(region.y, 0);
        const int x1 = std::min(region.x + region.width, width);
        const int y1 = std::min(region.y + region.height, height);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const size_t base = ((size_t)y * width + x) * 3;
                for (int c = 0; c < 3; ++c) {
                    const uint32_t ch = nodeMap[base + c];
                    if (ch != NO_CHANNEL && (opaque || channelData[ch])) {
                        modelChannels[ch] = channelData[ch];
                    }
                }
            }
        }
    }
    return !children.empty();
}

void PixelOverlayModel::checkSharedBlocks() {
    auto warn = [this](const SharedMemoryBlock& block) {
        LogWarn(VB_CHANNELOUT, "Shared memory block %s of model %s was cut short by another process; %s\n",
                block.name().c_str(), name.c_str(),
                block.lostSharing() ? "the model goes on in private memory" : "its size is restored");
    };
    if (m_dataBlock.takeMended()) {
        warn(m_dataBlock);
    }
    if (m_overlayBlock.takeMended()) {
        warn(m_overlayBlock);
        // The header went with the cut; writers read the size from it.
        const int32_t size2[2] = { width, height };
        memcpy(m_overlayBlock.data(), size2, sizeof(size2));
    }
}

void PixelOverlayModel::doOverlay(uint8_t* frame) {
    // The state is read before the mark is cleared: a disable waits for the
    // mark to go, so the picture it waited for is laid in the state it had.
    const PixelOverlayState how = state.load();
    // Cleared before the copy: a write during the copy marks the data again.
    dataDirty = false;
    uint8_t* dst = frame + startChannel;
    const uint8_t* src = channelData;
    const size_t count = (size_t)channelCount;
    switch (how) {
    case PixelOverlayState::Disabled:
        flushChildren(dst);
        break;
    case PixelOverlayState::Enabled:
        memcpy(dst, src, count);
        break;
    case PixelOverlayState::Transparent:
        if (othersDraw()) {
            mixNonZeroBytes(dst, src, count);
        } else {
            memcpy(dst, src, count);
        }
        break;
    case PixelOverlayState::TransparentRGB:
        if (othersDraw()) {
            mixLitPixels(dst, src, count);
        } else {
            memcpy(dst, src, count);
        }
        break;
    }
}

void PixelOverlayModel::setData(const uint8_t* rgb) {
    std::lock_guard<std::mutex> lk(m_pictureLock);
    if (!m_runs.empty()) {
        // In entry order, as below: where two entries share a channel the
        // later one wins either way.
        for (const ChannelRun& run : m_runs) {
            memcpy(channelData + run.channel, rgb + run.entry, run.length);
        }
    } else {
        const size_t entries = nodeMap.size();
        for (size_t i = 0; i < entries; ++i) {
            const uint32_t ch = nodeMap[i];
            if (ch != NO_CHANNEL) {
                channelData[ch] = rgb[i];
            }
        }
    }
    markDataDirty();
}

void PixelOverlayModel::setData(const uint8_t* rgb, int x, int y, int w, int h, const PixelOverlayState& how) {
    if (x < 0 || y < 0 || w < 0 || h < 0 || (int64_t)x + w > width || (int64_t)y + h > height) {
        LogErr(VB_CHANNELOUT, "Error: region is out of bounds, model is %dx%d, region is %dx%d @ %d,%d\n", width,
               height, w, h, x, y);
        return;
    }
    if (how == PixelOverlayState::Disabled) {
        return;
    }
    if (x == 0 && y == 0 && w == width && h == height && how == PixelOverlayState::Enabled) {
        setData(rgb);
        return;
    }
    std::lock_guard<std::mutex> lk(m_pictureLock);
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            const uint8_t* px = rgb + ((size_t)j * w + i) * 3;
            const size_t base = ((size_t)(y + j) * width + (x + i)) * 3;
            const bool lit = px[0] || px[1] || px[2];
            for (int c = 0; c < 3; ++c) {
                const uint32_t ch = nodeMap[base + c];
                if (ch == NO_CHANNEL) {
                    continue;
                }
                if (how == PixelOverlayState::Enabled || (how == PixelOverlayState::Transparent && px[c]) ||
                    (how == PixelOverlayState::TransparentRGB && lit)) {
                    channelData[ch] = px[c];
                }
            }
        }
    }
    markDataDirty();
}

void PixelOverlayModel::setPixelValue(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    writePixel((size_t)y * width + x, byteOf(r), byteOf(g), byteOf(b));
    markDataDirty();
}

void PixelOverlayModel::fillEntries(size_t entry, size_t count, uint8_t r, uint8_t g, uint8_t b) {
    // The run holding the first entry: the last one starting at or before it.
    auto run = std::upper_bound(m_runs.begin(), m_runs.end(), entry,
                                [](size_t e, const ChannelRun& run) { return e < run.entry; });
    if (run == m_runs.begin()) {
        return;
    }
    --run;
    // Whole pixels: the runs follow one another without gaps.
    for (; count > 0 && run != m_runs.end(); ++run) {
        const size_t skip = entry - run->entry;
        const size_t n = std::min<size_t>(count, run->length - skip);
        fillColourPattern(channelData + run->channel + skip, n, entry % 3, r, g, b);
        entry += n;
        count -= n;
    }
}

void PixelOverlayModel::fillRect(int x, int y, int w, int h, int r, int g, int b) {
    const int64_t left = std::max(x, 0);
    const int64_t top = std::max(y, 0);
    const int64_t right = std::min<int64_t>((int64_t)x + w, width);
    const int64_t bottom = std::min<int64_t>((int64_t)y + h, height);
    if (left >= right || top >= bottom) {
        return;
    }
    const size_t count = (size_t)(right - left);
    for (int64_t row = top; row < bottom; ++row) {
        const size_t first = (size_t)row * width + (size_t)left;
        // A few pixels are quicker one by one than through the runs.
        if (m_wholePixels && count >= 16) {
            fillEntries(first * 3, count * 3, byteOf(r), byteOf(g), byteOf(b));
        } else {
            for (size_t p = first; p < first + count; ++p) {
                writePixel(p, byteOf(r), byteOf(g), byteOf(b));
            }
        }
    }
    markDataDirty();
}

void PixelOverlayModel::fillData(int r, int g, int b) {
    if (m_wholePixels) {
        // Every pixel takes all three colours: each run is the colour
        // pattern from its first entry's component on.
        for (const ChannelRun& run : m_runs) {
            fillColourPattern(channelData + run.channel, run.length, run.entry % 3, byteOf(r), byteOf(g), byteOf(b));
        }
    } else {
        const size_t pixels = (size_t)width * height;
        for (size_t p = 0; p < pixels; ++p) {
            writePixel(p, byteOf(r), byteOf(g), byteOf(b));
        }
    }
    markDataDirty();
}

void PixelOverlayModel::clearData() {
    memset(channelData, 0, (size_t)channelCount);
    markDataDirty();
}

namespace {

// Nearest-neighbour source pixel of each destination pixel, the sums kept in
// single precision as they accumulate.
template <typename Put>
void scale(const uint8_t* rgb, int srcWidth, int srcHeight, int width, int height, Put put) {
    if (!rgb || srcWidth <= 0 || srcHeight <= 0) {
        return;
    }
    const float stepX = (float)srcWidth / (float)width;
    const float stepY = (float)srcHeight / (float)height;
    float cy = 0.0f;
    for (int y = 0; y < height; ++y, cy += stepY) {
        const int sy = std::min((int)cy, srcHeight - 1);
        float cx = 0.0f;
        for (int x = 0; x < width; ++x, cx += stepX) {
            const int sx = std::min((int)cx, srcWidth - 1);
            const uint8_t* px = rgb + ((size_t)sy * srcWidth + sx) * 3;
            put((size_t)y * width + x, px);
        }
    }
}

} // namespace

void PixelOverlayModel::setScaledData(const uint8_t* rgb, int srcWidth, int srcHeight) {
    std::lock_guard<std::mutex> lk(m_pictureLock);
    scale(rgb, srcWidth, srcHeight, width, height,
          [this](size_t pixel, const uint8_t* px) { writePixel(pixel, px[0], px[1], px[2]); });
    markDataDirty();
}

void PixelOverlayModel::setValue(uint8_t value, int firstChannel, int lastChannel) {
    const int64_t first = firstChannel == -1 ? startChannel : firstChannel;
    const int64_t last = lastChannel == -1 ? (int64_t)startChannel + channelCount - 1 : lastChannel;
    for (uint32_t ch : nodeMap) {
        if (ch != NO_CHANNEL && startChannel + (int64_t)ch >= first && startChannel + (int64_t)ch <= last) {
            channelData[ch] = value;
        }
    }
    dataDirty = true;
}

void PixelOverlayModel::getPixelValue(int x, int y, int& r, int& g, int& b) const {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    const uint32_t* e = &nodeMap[((size_t)y * width + x) * 3];
    if (e[0] == NO_CHANNEL) {
        return;
    }
    r = channelData[e[0]];
    if (channelsPerNode > 1 && e[1] != NO_CHANNEL) {
        g = channelData[e[1]];
        if (channelsPerNode > 2 && e[2] != NO_CHANNEL) {
            b = channelData[e[2]];
        }
    }
}

void PixelOverlayModel::getDataJson(Json::Value& array, bool rle) const {
    // A copy taken under the picture lock: a picture written meanwhile (a
    // video frame, say) is read whole or not at all, never half of each.
    std::vector<uint8_t> data((size_t)channelCount);
    if (channelData) {
        std::lock_guard<std::mutex> lk(m_pictureLock);
        std::copy(channelData, channelData + channelCount, data.begin());
    }
    if (!rle) {
        for (uint32_t ch : nodeMap) {
            array.append(ch == NO_CHANNEL ? 0 : (int)data[ch]);
        }
        return;
    }
    int current[3] = { 0, 0, 0 };
    int run[3] = { 0, 0, 0 };
    int count = 0;
    const size_t pixels = nodeMap.size() / 3;
    for (size_t p = 0; p < pixels; ++p) {
        for (int c = 0; c < 3; ++c) {
            const uint32_t ch = nodeMap[p * 3 + c];
            if (ch != NO_CHANNEL) {
                current[c] = data[ch];
            }
        }
        if (count > 0 && std::equal(current, current + 3, run)) {
            ++count;
            continue;
        }
        if (count > 0) {
            array.append(count);
            for (int c : run) {
                array.append(c);
            }
        }
        std::copy(current, current + 3, run);
        count = 1;
    }
    if (count > 0) {
        array.append(count);
        for (int c : run) {
            array.append(c);
        }
    }
}

bool PixelOverlayModel::openOverlayBuffer() {
    std::lock_guard<std::mutex> lk(m_overlayCreateLock);
    if (overlayBuffer.load()) {
        return true;
    }
    const std::string shmName = ModelShmName("Overlay-Buffer", name);
    const size_t size = (size_t)width * height * 3 + 16;
    if (!m_overlayBlock.open(shmName, size, size)) {
        LogWarn(VB_CHANNELOUT, "Could not create shared memory block for %s:  %s\n", shmName.c_str(),
                m_overlayBlock.error().c_str());
    }
    uint8_t* block = m_overlayBlock.data();
    // Whatever an earlier process left under the name is wiped.
    memset(block, 0, size);
    const int32_t size2[2] = { width, height };
    memcpy(block, size2, sizeof(size2));
    overlayBuffer = block + OVERLAY_HEADER;
    return true;
}

uint32_t* PixelOverlayModel::overlayFlags() const noexcept {
    uint8_t* pixels = overlayBuffer.load();
    return pixels ? reinterpret_cast<uint32_t*>(pixels - 4) : nullptr;
}

uint8_t* PixelOverlayModel::getOverlayBuffer() {
    openOverlayBuffer();
    return overlayBuffer.load();
}

void PixelOverlayModel::clearOverlayBuffer() {
    memset(getOverlayBuffer(), 0, (size_t)width * height * 3);
}

void PixelOverlayModel::fillOverlayBuffer(int r, int g, int b) {
    fillColourPattern(getOverlayBuffer(), (size_t)width * height * 3, 0, byteOf(r), byteOf(g), byteOf(b));
}

void PixelOverlayModel::setOverlayPixelValue(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    uint8_t* px = getOverlayBuffer() + ((size_t)y * width + x) * 3;
    px[0] = byteOf(r);
    px[1] = byteOf(g);
    px[2] = byteOf(b);
}

void PixelOverlayModel::getOverlayPixelValue(int x, int y, int& r, int& g, int& b) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        r = g = b = 0;
        return;
    }
    const uint8_t* px = getOverlayBuffer() + ((size_t)y * width + x) * 3;
    r = px[0];
    g = px[1];
    b = px[2];
}

void PixelOverlayModel::setOverlayBufferScaledData(const uint8_t* rgb, int srcWidth, int srcHeight) {
    uint8_t* buffer = getOverlayBuffer();
    scale(rgb, srcWidth, srcHeight, width, height,
          [buffer](size_t pixel, const uint8_t* px) { memcpy(buffer + pixel * 3, px, 3); });
}

void PixelOverlayModel::setOverlayBufferDirty(bool dirty) {
    getOverlayBuffer();
    std::atomic_ref<uint32_t> flags(*overlayFlags());
    if (dirty) {
        flags.fetch_or(1u, std::memory_order_release);
    } else {
        flags.fetch_and(~1u, std::memory_order_release);
    }
}

bool PixelOverlayModel::overlayBufferIsDirty() const noexcept {
    uint32_t* flags = overlayFlags();
    return flags && (std::atomic_ref<uint32_t>(*flags).load(std::memory_order_acquire) & 1u);
}

void PixelOverlayModel::flushOverlayBuffer() {
    uint8_t* pixels = getOverlayBuffer();
    // The data is marked before the buffer's mark goes, so that a disable
    // looking in between still sees a picture on its way to the frame.
    markDataDirty();
    // The mark goes before the copy: pixels a writer stores meanwhile mark
    // the buffer again and come with the next frame instead of being lost.
    std::atomic_ref<uint32_t>(*overlayFlags()).fetch_and(~1u, std::memory_order_acq_rel);
    setData(pixels);
    dataDirty = true;
}

void PixelOverlayModel::clear() {
    if (overlayBuffer.load()) {
        clearOverlayBuffer();
        flushOverlayBuffer();
    } else {
        clearData();
    }
}

void PixelOverlayModel::fill(int r, int g, int b) {
    if (overlayBuffer.load()) {
        fillOverlayBuffer(r, g, b);
        flushOverlayBuffer();
    } else {
        fillData(r, g, b);
    }
}

void PixelOverlayModel::setRunningEffect(std::unique_ptr<RunningEffect> effect, int firstUpdateMS) {
    std::lock_guard<std::recursive_mutex> lk(effectLock);
    if (runningEffect) {
        PixelOverlayManager::INSTANCE.removePeriodicUpdate(this);
        if (runningEffect.get() == updatingEffect) {
            // Its update() is still on the stack.
            retiredEffect = std::move(runningEffect);
        }
    }
    runningEffect = std::move(effect);
    if (runningEffect) {
        PixelOverlayManager::INSTANCE.addPeriodicUpdate(firstUpdateMS, this);
    }
}

void PixelOverlayModel::rescheduleRunningEffect(int firstUpdateMS) {
    std::lock_guard<std::recursive_mutex> lk(effectLock);
    if (runningEffect) {
        PixelOverlayManager::INSTANCE.removePeriodicUpdate(this);
        PixelOverlayManager::INSTANCE.addPeriodicUpdate(firstUpdateMS, this);
    }
}

int32_t PixelOverlayModel::updateRunningEffects() {
    std::lock_guard<std::recursive_mutex> lk(effectLock);
    if (!runningEffect) {
        return 0;
    }
    RunningEffect* effect = runningEffect.get();
    updatingEffect = effect;
    int32_t result = 0;
    try {
        result = effect->update();
    } catch (const std::exception& e) {
        LogErr(VB_CHANNELOUT, "Overlay effect on model %s failed and was stopped: %s\n", name.c_str(), e.what());
    }
    updatingEffect = nullptr;
    retiredEffect.reset();
    // The update may have replaced itself; only the effect that ran ends.
    if (result == 0 && runningEffect.get() == effect) {
        runningEffect.reset();
    }
    return result;
}

bool PixelOverlayModel::applyEffect(const std::string& autoState, const std::string& effectName,
                                    const std::vector<std::string>& args) {
    PixelOverlayEffect* effect = PixelOverlayEffect::GetPixelOverlayEffect(effectName);
    if (!effect) {
        return false;
    }
    try {
        return effect->apply(this, autoState, args);
    } catch (const std::exception& e) {
        LogWarn(VB_CHANNELOUT, "Could not start effect %s on model %s: %s\n", effectName.c_str(), name.c_str(),
                e.what());
        return false;
    }
}

bool PixelOverlayModel::saveOverlayAsImage(std::string fileName) {
    std::string writeFailure;
    return saveOverlayAsImage(std::move(fileName), writeFailure);
}

bool PixelOverlayModel::saveOverlayAsImage(std::string fileName, std::string& writeFailure) {
    writeFailure.clear();
    if (fileName.empty()) {
        time_t t = time(nullptr);
        struct tm now;
        localtime_r(&t, &now);
        char stamp[32];
        snprintf(stamp, sizeof(stamp), "%4d%02d%02d_%02d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                 now.tm_hour, now.tm_min, now.tm_sec);
        fileName = name + "-" + stamp + ".png";
    }
    // The name comes from requests: it names a file of the images directory
    // and nothing outside it.
    if (fileName.find('/') != std::string::npos || fileName == "." || fileName == "..") {
        LogErr(VB_CHANNELOUT, "Not saving model " + name + " as '" + LogExcerpt(fileName) + "': not a file name\n");
        return false;
    }
    const std::string path = getZUVMediaDir("/images/") + fileName;
    LogDebug(VB_CHANNELOUT, "Saving " + std::to_string(width) + "x" + std::to_string(height) +
                                " PixelOverlayModel image to: " + LogExcerpt(path) + "\n");
    std::vector<uint8_t> pixels(nodeMap.size());
    for (size_t i = 0; i < nodeMap.size(); ++i) {
        pixels[i] = nodeMap[i] == NO_CHANNEL ? 0 : channelData[nodeMap[i]];
    }
    Pictures* pictures = ThePictures();
    std::string bytes;
    std::string error = std::string(PicturesLibraryName()) + " is missing";
    if (!pictures ||
        !pictures->Encode(pixels.data(), width, height, toUpperCopy(GetFileExtension(fileName)), bytes, error)) {
        LogErr(VB_CHANNELOUT, "Could not save model " + name + " as " + LogExcerpt(path) + ": " + error + "\n");
        return false;
    }
    // Written whole or not at all, with the permissions of our files.
    int writeError = 0;
    if (!PutFileContents(path, bytes, writeError)) {
        writeFailure = strerror(writeError);
        LogErr(VB_CHANNELOUT, "Could not write " + LogExcerpt(path) + ": " + writeFailure + "\n");
        return false;
    }
    return true;
}
