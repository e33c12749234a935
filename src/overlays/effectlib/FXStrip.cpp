// The strip: frame timing, the service pass over the segments, segment
// management and the strip-level pixel path.

#include <algorithm>
#include <cstring>
#include <new>

#include "Colour32.h"
#include "FX.h"
#include "MonotonicTime.h"

// Runs the LED strip frame by frame. service() reads the clock, has each due segment drawn by its
// mode function and ends in show(), which updates the current estimate and the frame rate. Before
// a mode runs, service() fills the shared state it draws from: the segment index, the virtual
// length, three colours and the palette. Times are 32-bit milliseconds compared by difference,
// with 0 reserved for "not yet". The segment methods keep segment 0 when they clean up, and
// finalizeInit() has to set the length before it sizes the buffer, the matrix and the LED array.
std::atomic<WS2812FX*> WS2812FX::instance{ nullptr };

namespace {

// Null stands for the built-in MonotonicMS. Atomic, so that one thread can exchange the clock
// while another reads the time.
std::atomic<EngineClock> engineClock{ nullptr };

// The service loop leaves the call counter of mode 82 alone: that is how
// the engine defines `call` (a mode in that slot may keep a count of its
// own there). The mode in the slot now, Clockwork, reads no counter, so no
// picture depends on it; the exception only keeps `call` as defined.
constexpr uint8_t MODE_KEEPS_ITS_CALL_COUNT = 82;

// The segment's frame view lives exactly as long as its mode function
// draws, also when the mode throws.
class FrameScope {
public:
    FrameScope(Segment& seg, WS2812FX& s) : m_seg(seg) { m_seg.beginFrame(s); }
    ~FrameScope() { m_seg.endFrame(); }
    // A copy would call endFrame() a second time for the same frame.
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

private:
    // A reference into the segment list, so nothing may add or erase segments while a frame is
    // open.
    Segment& m_seg;
};

// next is due at now; wraps of the 32-bit clock keep working. 0 is a
// segment that has no frame yet (new or reset): due at once.
bool isDue(uint32_t next, uint32_t now) noexcept {
    // The signed difference carries the order across a wrap: next 0xFFFFFFF0 and now 5 give -21,
    // which is due. Equal times give 0 and are not due yet; the segment waits one more
    // millisecond. This holds for distances below 2^31 ms, about 24 days.
    return next == 0 || int32_t(next - now) < 0;
}

} // namespace

uint32_t get_millisecond_timer() noexcept {
    // Loaded once, so the null test and the call use the same pointer even if the clock is
    // exchanged in between.
    const EngineClock clock = engineClock.load();
    return uint32_t(clock ? clock() : MonotonicMS());
}

void setEngineClock(EngineClock clock) noexcept {
    engineClock = clock;
}

// Recursive, so a thread that holds the lock may take it again. None of the methods below locks
// it; that is up to their callers.
std::recursive_mutex& WS2812FX::engineLock() noexcept {
    static std::recursive_mutex lock;
    return lock;
}

WS2812FX::WS2812FX() {
    setupEffectData();
    // Published last, once the effect data is set up. With several engines, the one built latest
    // is the instance.
    instance = this;
}

WS2812FX::~WS2812FX() {
    WS2812FX* self = this;
    // Clears the pointer only while it still names this object, so a newer engine stays
    // registered. The exchange writes the value it found into its first argument, hence the local
    // copy of this.
    instance.compare_exchange_strong(self, nullptr);
}

const char* WS2812FX::getModeData(uint8_t id) const noexcept {
    if (id >= _modeCount || id >= _modeData.size() || !_modeData[id]) {
        return "RSVD";
    }
    return _modeData[id];
}

// An unknown or empty slot falls back to mode 0. The result is still null when the table is empty
// or slot 0 is, so callers test it.
mode_ptr WS2812FX::getModeFunction(uint8_t id) const noexcept {
    if (id < _modeCount && id < _mode.size() && _mode[id]) {
        return _mode[id];
    }
    return _mode.empty() ? nullptr : _mode[0];
}

// Replaces whatever the slot held, but cannot extend the table. Only the pointer to modeData is
// stored, so the text must outlive its use here, and _modeData must be as long as _mode, the one
// whose size is checked.
bool WS2812FX::addEffect(uint8_t id, mode_ptr mode, const char* modeData) {
    if (id >= _modeCount || id >= _mode.size() || !mode) {
        return false;
    }
    _mode[id] = mode;
    _modeData[id] = modeData ? modeData : "RSVD";
    return true;
}

void WS2812FX::service() {
    const uint32_t nowUp = get_millisecond_timer();
    now = nowUp + timebase;
    // Limits the rate of whole passes. _lastShow is 0 until the first show, which lets the first
    // pass through. A trigger that arrives too early is kept, because _triggered is cleared only
    // at the end of a full pass.
    if (_lastShow != 0 && uint32_t(now - _lastShow) < getMinShowDelay()) {
        return;
    }

    bool doShow = false;
    _isServicing = true;
    // The index always names the segment being drawn, inactive ones included,
    // so that mode functions find their own segment.
    for (size_t idx = 0; idx < _segments.size(); ++idx) {
        Segment& seg = _segments[idx];
        // Comes before the activity and due tests, so that a reset segment is judged by its new
        // state and drawn in this same pass.
        seg.resetIfRequired();
        if (!seg.isActive()) {
            continue;
        }
        _segment_index = uint8_t(idx);
        // A mode 0 segment is also redrawn when a segment before it in the list was drawn in this
        // pass; later ones do not count, since doShow is not set yet.
        if (isDue(seg.next_time, now) || _triggered || (doShow && seg.mode == 0)) {
            if (seg.grouping == 0) {
                seg.grouping = 1;
            }
            // Set for frozen segments too: they keep their pixels, but still cause a show and get
            // a new due time one frame ahead.
            doShow = true;
            uint16_t delay = _frametime;
            if (!seg.freeze()) {
                _virtualSegmentLength = seg.virtualLength();
                for (uint8_t c = 0; c < 3; ++c) {
                    // Gamma comes last, on the colour that currentColor() returns, so any blending
                    // there works on uncorrected values.
                    _colors_t[c] = gamma32(seg.currentColor(c, seg.colors[c]));
                }
                seg.currentPalette(_currentPalette, seg.palette);
                const uint8_t m = seg.currentMode(seg.mode);
                const mode_ptr fn = getModeFunction(m);
                {
                    // The inner block closes the frame before the counter and the transition move
                    // on.
                    FrameScope frame(seg, *this);
                    delay = fn ? fn() : _frametime;
                }
                if (m != MODE_KEEPS_ITS_CALL_COUNT) {
                    seg.call++;
                }
                // During a transition a slow mode is called at the normal frame rate: a returned
                // 350 ms becomes 23 ms at 42 frames a second.
                if (seg.isInTransition() && delay > _frametime) {
                    delay = _frametime;
                }
                seg.handleTransition();
            }
            // Counted from the start of the pass, so the time spent drawing does not stretch the
            // interval.
            seg.next_time = now + delay;
        }
    }
    _virtualSegmentLength = 0;
    if (doShow) {
        show();
    }
    _isServicing = false;
    _triggered = false;
}

void WS2812FX::show() {
    // Runs before the estimate, so pixels the callback changes are counted.
    if (_callback) {
        _callback();
    }
    estimateCurrentAndLimitBri();
    const uint32_t showNow = get_millisecond_timer() + timebase;
    const uint32_t elapsed = showNow - _lastShow;
    const uint32_t fps = elapsed == 0 ? 200 : 1000 / elapsed;
    // A quarter new value, three quarters old: 40 with a new 50 gives (50 + 120) / 4 = 42.
    // Rounding down makes it stall a little low when rising: at a steady 42 it stops at 39, as (42
    // + 117) / 4 is 39 again.
    _cumulativeFps = uint16_t((std::min<uint32_t>(fps, 1000) + 3u * _cumulativeFps) / 4);
    // A real time of 0 is stored as 1, because 0 means nothing was shown yet.
    _lastShow = showNow ? showNow : 1;
}

uint16_t WS2812FX::getFps() const {
    // Without a show for two seconds the average is stale, so 0 is reported.
    if (uint32_t(get_millisecond_timer() + timebase - _lastShow) > 2000) {
        return 0;
    }
    return uint16_t(_cumulativeFps + 1);
}

void WS2812FX::setTargetFps(uint8_t fps) {
    // Other values are ignored and the old rate stays; this also keeps 0 out of the division.
    if (fps >= 1 && fps <= 120) {
        _targetFps = fps;
        _frametime = uint16_t(1000 / fps);
    }
}

void WS2812FX::setBrightness(uint8_t b, bool direct) {
    if (_brightness == b) {
        return;
    }
    _brightness = b;
    // Switching off also unfreezes every segment, so none comes back frozen when the light
    // returns.
    if (b == 0) {
        for (Segment& seg : _segments) {
            seg.setOption(SEG_OPTION_FREEZE, false);
        }
    }
    if (!direct && !_segments.empty()) {
        const uint32_t t = get_millisecond_timer() + timebase;
        // Shows at once only if segment 0 is not due soon: 30 ms ahead shows now, 20 ms leaves it
        // to the next pass. Nothing is redrawn here.
        if (int32_t(_segments[0].next_time - t) > 22 && uint32_t(t - _lastShow) > getMinShowDelay()) {
            show();
        }
    }
}

// Only currentMilliamps is written; the pixels and _brightness stay as they are.
void WS2812FX::estimateCurrentAndLimitBri() {
    if (ablMilliampsMax < 150 || milliampsPerLed == 0) {
        currentMilliamps = 0;
        return;
    }
    const bool useWackyWS2815PowerModel = milliampsPerLed == 255;
    const uint64_t perLed = useWackyWS2815PowerModel ? 12 : milliampsPerLed;
    // 195075 is 3 × 255 × 255, a white pixel at full brightness, so unit is the channel sum times
    // brightness that makes 1 mA. At 55 mA per LED it is 3546.
    const uint64_t unit = 195075 / perLed;
    const uint16_t len = getLengthPhysical();
    const uint64_t limit = uint64_t(ablMilliampsMax - 100) * unit;
    const uint64_t forLeds = unit * len;
    // What remains for drawing after 100 mA of base load and 1 mA per LED. A limit of 850 with 30
    // LEDs leaves 720 mA; too low a limit gives 0 instead of wrapping.
    const uint64_t budget = limit > forLeds ? limit - forLeds : 0;
    // The pixels as stored (loadPixel reads 0 beyond them), in loops the
    // compiler can widen: this reads the whole strip every frame.
    const uint32_t* px = _pixels.data();
    const size_t n = std::min<size_t>({ len, _length, _pixels.size() });
    uint64_t sum = 0;
    if (useWackyWS2815PowerModel) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t c = px[i];
            // Counts the brightest channel three times, so pure red weighs as much as white in
            // this model.
            sum += 3u * std::max({ (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF });
        }
    } else {
        // At most 765 a pixel and 65,535 pixels: the sum fits 32 bits.
        uint32_t partial = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t c = px[i];
            partial += ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF);
        }
        sum = partial;
    }
    uint64_t drawn = sum * _brightness;
    if (drawn > budget && drawn > 0) {
        // Scales in 256ths: a budget half as large as the drawn load gives 128, and so half the
        // load.
        const uint64_t scale = std::min<uint64_t>(budget * 256 / drawn, 255);
        drawn = drawn * scale / 256;
    }
    const uint64_t estimate = len + drawn / unit + 100;
    currentMilliamps = uint16_t(std::min<uint64_t>(estimate, UINT16_MAX));
}

void WS2812FX::setColor(uint8_t slot, uint32_t c) {
    if (slot > 2) {
        return;
    }
    for (Segment& seg : _segments) {
        if (seg.isActive() && seg.isSelected()) {
            seg.setColor(slot, c);
        }
    }
}

void WS2812FX::setCCT(uint16_t k) {
    for (Segment& seg : _segments) {
        if (seg.isActive() && seg.isSelected()) {
            seg.setCCT(k);
        }
    }
}

void WS2812FX::setMode(uint8_t segid, uint8_t m) {
    if (segid >= _segments.size()) {
        return;
    }
    if (m >= _modeCount) {
        // A mode number past the end selects the last mode.
        m = uint8_t(_modeCount - 1);
    }
    // the segment starts the transition when it takes the mode
    _segments[segid].setMode(m);
}

void WS2812FX::setTransitionMode(bool t) {
    for (Segment& seg : _segments) {
        if (!seg.transition()) {
            seg.startTransition(t ? _transitionDur : 0);
        }
    }
}

// Yields a segment for every id: an unknown one gives the main segment, and an empty list is
// filled first. The reference is good only until the list changes.
Segment& WS2812FX::getSegment(uint8_t id) {
    if (id < _segments.size()) {
        return _segments[id];
    }
    if (_segments.empty()) {
        resetSegments(false);
    }
    return _segments[std::min<size_t>(_mainSegment, _segments.size() - 1)];
}

void WS2812FX::setSegment(uint8_t n, uint16_t i1, uint16_t i2, uint8_t grouping, uint8_t spacing, uint16_t offset,
                          uint16_t startY, uint16_t stopY) {
    if (n < _segments.size()) {
        _segments[n].set(i1, i2, grouping, spacing, offset, startY, stopY);
    }
}

void WS2812FX::resetSegments(bool boundsOnly) {
    if (boundsOnly) {
        for (Segment& seg : _segments) {
            seg.start = 0;
            seg.stop = isMatrix ? _maxWidth : _length;
            seg.startY = 0;
            seg.stopY = isMatrix ? _maxHeight : 1;
        }
        return;
    }
    _segments.clear();
    if (isMatrix) {
        _segments.emplace_back(0, _maxWidth, 0, _maxHeight);
    } else {
        _segments.emplace_back(0, _length);
    }
    _mainSegment = 0;
}

void WS2812FX::makeAutoSegments(bool forceReset) {
    if (forceReset || _segments.empty()) {
        resetSegments(false);
    } else if (getActiveSegmentsNum() == 1) {
        // A single active segment is stretched over the whole strip or matrix. With several, the
        // user's layout stays and is only clipped below.
        Segment& seg = _segments[getLastActiveSegmentId()];
        seg.start = 0;
        seg.stop = isMatrix ? _maxWidth : _length;
        seg.startY = 0;
        seg.stopY = isMatrix ? _maxHeight : 1;
        seg.grouping = 1;
        seg.spacing = 0;
    }
    _mainSegment = 0;
    fixInvalidSegments();
}

void WS2812FX::fixInvalidSegments() {
    // Runs backwards so that an erase does not shift the entries still to visit, and stops before
    // index 0, which is never removed.
    for (size_t i = _segments.size(); i-- > 1;) {
        Segment& seg = _segments[i];
        bool remove = false;
        if (isMatrix) {
            const uint32_t matrixArea = uint32_t(_maxWidth) * _maxHeight;
            if (seg.start < matrixArea) {
                if (seg.start < _maxWidth && seg.startY < _maxHeight) {
                    seg.stop = std::min(seg.stop, _maxWidth);
                    seg.stopY = std::min(seg.stopY, _maxHeight);
                } else {
                    remove = true;
                }
            } else if (seg.start >= _length || seg.startY > 0) {
                remove = true;
            } else {
                seg.stop = std::min(seg.stop, _length);
            }
        } else if (seg.start >= _length) {
            remove = true;
        } else {
            seg.stop = std::min(seg.stop, _length);
        }
        if (remove) {
            _segments.erase(_segments.begin() + long(i));
        }
    }
    for (Segment& seg : _segments) {
        seg.refreshLightCapabilities();
    }
}

void WS2812FX::purgeSegments(bool force) {
    for (size_t i = _segments.size(); i-- > 1;) {
        if (force || _segments[i].stop == 0) {
            _segments.erase(_segments.begin() + long(i));
        }
    }
    _segments.shrink_to_fit();
    if (_mainSegment >= _segments.size()) {
        _mainSegment = 0;
    }
}

void WS2812FX::finalizeInit() {
    for (Segment& seg : _segments) {
        seg.markForReset();
        seg.resetIfRequired();
    }
    const uint32_t busLen = busLength();
    // A longer bus leaves _length unchanged, as it would not fit 16 bits.
    if (busLen <= UINT16_MAX) {
        _length = uint16_t(busLen);
    }
    // Resized, not replaced: what was drawn stays when a strip is set up again.
    _pixels.resize(std::max<size_t>(busLen, 1), 0);
    // Needs _length, and may itself clear isMatrix; both branches set the width and height that
    // getLengthTotal() reads below.
    if (isMatrix) {
        setUpMatrix();
    } else {
        _maxWidth = _length;
        _maxHeight = 1;
    }
    _globalLeds.clear();
    if (useLedsArray) {
        purgeSegments(true);
        try {
            _globalLeds.assign(getLengthTotal(), CRGB());
        } catch (const std::bad_alloc&) {
            // Running out of memory leaves the array empty and setup goes on.
            _globalLeds.clear();
        }
    }
    loadCustomPalettes();
    deserializeMap();
}

void WS2812FX::restartRuntime() {
    for (Segment& seg : _segments) {
        // Only a mark: the next full service pass does the reset.
        seg.markForReset();
    }
}

void WS2812FX::setMainSegmentId(uint8_t n) {
    _mainSegment = n < _segments.size() ? n : 0;
}

uint8_t WS2812FX::getFirstSelectedSegId() {
    for (size_t i = 0; i < _segments.size(); ++i) {
        if (_segments[i].isActive() && _segments[i].isSelected()) {
            return uint8_t(i);
        }
    }
    // May name a segment that is neither active nor selected.
    return _mainSegment < _segments.size() ? _mainSegment : 0;
}

uint8_t WS2812FX::getLastActiveSegmentId() const {
    for (size_t i = _segments.size(); i-- > 0;) {
        if (_segments[i].isActive()) {
            return uint8_t(i);
        }
    }
    // Also the answer when no segment is active, so check the count first where that matters.
    return 0;
}

uint8_t WS2812FX::getActiveSegmentsNum() const {
    return uint8_t(std::count_if(_segments.begin(), _segments.end(), [](const Segment& s) { return s.isActive(); }));
}

uint16_t WS2812FX::getLengthTotal() const {
    const uint32_t area = uint32_t(_maxWidth) * _maxHeight;
    const uint32_t total = (isMatrix && _length > area) ? _length : area;
    return uint16_t(std::min<uint32_t>(total, UINT16_MAX));
}

uint16_t WS2812FX::getLengthPhysical() const {
    return busLength();
}

bool WS2812FX::checkSegmentAlignment() const {
    // Only the first segment can come before every aligned one.
    if (_segments.empty()) {
        return true;
    }
    const Segment& first = _segments.front();
    return first.start == 0 && (first.stop == getLengthPhysical() || first.stop == _length);
}

// Returns the index that was current, so a caller can hand it back afterwards to restore it. A bad
// index changes nothing.
uint8_t WS2812FX::setPixelSegment(uint8_t n) {
    const uint8_t previous = _segment_index;
    if (n < _segments.size()) {
        _segment_index = n;
        _virtualSegmentLength = _segments[n].virtualLength();
    }
    return previous;
}

void WS2812FX::enumerateLedmaps() {
    // No LED-map files here: there is nothing to list.
}

bool WS2812FX::deserializeMap(uint8_t) {
    return false;
}

void WS2812FX::loadCustomPalettes() {
}

void WS2812FX::setRange(uint16_t i, uint16_t i2, uint32_t col) {
    if (i > i2) {
        std::swap(i, i2);
    }
    // Both ends are included. The counter is 32 bits wide because a 16-bit one could never pass an
    // i2 of 65535.
    for (uint32_t x = i; x <= i2; ++x) {
        setPixelColor(uint16_t(x), col);
    }
}

void WS2812FX::setUpMatrix() {
    customMappingTable.clear();
    customMappingSize = 0;
    if (!isMatrix) {
        return;
    }
    uint32_t maxW = 1, maxH = 1;
    bool raisedW = false, raisedH = false;
    // Finds the box round all panels: two of 16 × 8 with x offsets 0 and 16 give 32 × 8.
    for (const panel_t& p : panel) {
        if (uint32_t(p.xOffset) + p.width > maxW) {
            maxW = uint32_t(p.xOffset) + p.width;
            raisedW = true;
        }
        if (uint32_t(p.yOffset) + p.height > maxH) {
            maxH = uint32_t(p.yOffset) + p.height;
            raisedH = true;
        }
    }
    if (!raisedW || !raisedH || maxW == 1 || maxH == 1 || maxW * maxH > UINT16_MAX) {
        _maxWidth = _length;
        _maxHeight = 1;
        panel.clear();
        // Cleared before resetSegments(), which chooses strip or matrix bounds by this flag.
        isMatrix = false;
        resetSegments(true);
        return;
    }
    _maxWidth = uint16_t(maxW);
    _maxHeight = uint16_t(maxH);
    customMappingSize = uint16_t(maxW * maxH);
    // 0xFFFF marks cells that no panel covers.
    customMappingTable.assign(customMappingSize, 0xFFFF);
    // Runs on from panel to panel, so the order of the list must be the order of the wiring.
    uint32_t pix = 0;
    for (const panel_t& p : panel) {
        const uint16_t lines = p.vertical() ? p.width : p.height;
        const uint16_t lineLength = p.vertical() ? p.height : p.width;
        for (uint16_t j = 0; j < lines; ++j) {
            for (uint16_t i = 0; i < lineLength; ++i, ++pix) {
                // A line is a column on vertical panels, so the two start flags change roles.
                const bool flipRows = p.vertical() ? p.rightStart() : p.bottomStart();
                const bool flipCols = p.vertical() ? p.bottomStart() : p.rightStart();
                const uint16_t row = flipRows ? uint16_t(lines - 1 - j) : j;
                uint16_t col = flipCols ? uint16_t(lineLength - 1 - i) : i;
                // Every second line runs back. On one 8 wide horizontal panel starting top left,
                // LED 8 is the first of row 1 and lands at x 7, so entry 15 holds 8.
                if (p.serpentine() && (j & 1)) {
                    col = uint16_t(lineLength - 1 - col);
                }
                const uint32_t x = p.vertical() ? uint32_t(p.xOffset) + row : uint32_t(p.xOffset) + col;
                const uint32_t y = p.vertical() ? uint32_t(p.yOffset) + col : uint32_t(p.yOffset) + row;
                if (x < maxW && y < maxH) {
                    customMappingTable[x + y * maxW] = uint16_t(std::min<uint32_t>(pix, 0xFFFF));
                }
            }
        }
    }
}
