// Segments: effect data within the process budget, settings, mode changes
// and transitions between what was shown and what is set now.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Colour32.h"
#include "FX.h"

// Keeps the state of segments: the buffers they own, the settings that shape their output and the
// transition from old settings to new. Effect data is claimed from one counter shared by all
// segments, and whoever frees or hands over a buffer must keep that counter in step. Changing the
// mode or the bounds does not clear the running state at once; a reset is requested and
// resetIfRequired carries it out later. startTransition must run before a setting changes, because
// it records the old values that the current... methods then mix with the new ones until
// handleTransition drops the record.
std::atomic<uint32_t> Segment::_usedSegmentData{ 0 };

// Raised to 1 by the setters below. Most of them return early when the value is already set, so
// such calls leave it alone.
std::atomic<uint8_t> stateChanged{ 0 };

Segment::Segment(uint16_t sStart, uint16_t sStop, uint16_t sStartY, uint16_t sStopY) {
    start = sStart;
    stop = sStop;
    startY = sStartY;
    stopY = sStopY;
    // Needs the bounds, so it comes after they are set.
    refreshLightCapabilities();
}

Segment::Segment(const Segment& other) : SegmentFields(other) {
    copyOwned(other);
}

// The cast moves only the SegmentFields part; moveOwned then takes over the buffers and leaves the
// source without any.
Segment::Segment(Segment&& other) noexcept : SegmentFields(std::move(other)) {
    moveOwned(other);
}

Segment& Segment::operator=(const Segment& other) {
    // Without this check, assigning a segment to itself would free the very buffers it is about to
    // copy.
    if (this != &other) {
        // Must come before the fields are overwritten, since the old pointers and sizes are needed
        // to free the buffers and give their bytes back.
        releaseOwned();
        SegmentFields::operator=(other);
        copyOwned(other);
    }
    return *this;
}

Segment& Segment::operator=(Segment&& other) noexcept {
    if (this != &other) {
        releaseOwned();
        SegmentFields::operator=(std::move(other));
        moveOwned(other);
    }
    return *this;
}

Segment::~Segment() {
    releaseOwned();
}

void Segment::copyOwned(const Segment& other) {
    // Cleared without freeing: the callers have either just built the object or already released
    // its buffers. If an allocation below fails, the copy simply stays without that buffer.
    data = nullptr;
    _dataLen = 0;
    leds = nullptr;
    _ownsLeds = false;
    if (other.data && other._dataLen) {
        data = static_cast<uint8_t*>(malloc(other._dataLen));
        if (data) {
            memcpy(data, other.data, other._dataLen);
            _dataLen = other._dataLen;
            // Counts the copy as well, because its own deallocateData will subtract the same
            // number of bytes.
            _usedSegmentData += _dataLen;
        }
    }
    if (other.leds && other._ownsLeds) {
        const size_t pixels = other.length();
        leds = static_cast<CRGB*>(malloc(sizeof(CRGB) * std::max<size_t>(pixels, 1)));
        if (leds) {
            memcpy(static_cast<void*>(leds), other.leds, sizeof(CRGB) * pixels);
            _ownsLeds = true;
        }
    } else {
        leds = other.leds; // a view into the strip-wide buffer
    }
    if (other._t) {
        _t = std::make_unique<Transition>(*other._t);
        // The copied transition starts afresh from this moment, with the old values of the source.
        _t->transitionStart = get_millisecond_timer();
        _t->prevPaletteBlends = 0;
    }
}

// The bytes change owner but not number, so _usedSegmentData stays as it is.
void Segment::moveOwned(Segment& other) noexcept {
    data = other.data;
    _dataLen = other._dataLen;
    leds = other.leds;
    _ownsLeds = other._ownsLeds;
    _t = std::move(other._t);
    jMap = std::move(other.jMap);
    // Leaves the source with nothing to free, otherwise its destructor would release the buffers a
    // second time.
    other.data = nullptr;
    other._dataLen = 0;
    other.leds = nullptr;
    other._ownsLeds = false;
    other.name.clear();
}

// Frees leds only when the segment owns it; a view into the strip-wide buffer is just forgotten.
void Segment::releaseOwned() noexcept {
    if (leds && _ownsLeds) {
        free(leds);
    }
    leds = nullptr;
    _ownsLeds = false;
    _t.reset();
    jMap.reset();
    deallocateData();
}

// Works out once the values that drawing needs for each pixel. They are gathered in a local and
// stored at the end, so a half-filled view is never kept. Settings changed afterwards do not reach
// this copy.
void Segment::beginFrame(WS2812FX& s) {
    endFrame();
    FrameView f;
    f.vW = computeVirtualWidth();
    f.vH = computeVirtualHeight();
    f.vLen = computeVirtualLength();
    f.bri = currentBri(on() ? opacity : 0);
    // The same condition under which setPixelColorStrip returns without writing.
    f.skip = f.bri == 0 && !isInTransition();
    f.matrix = s.matrixHeight() != 1;
    f.is2D = is2D();
    f.lineOnMatrix = s.isMatrix && s.matrixHeight() > 1 && start < uint32_t(s.matrixWidth()) * s.matrixHeight() &&
                     (width() == 1 || height() == 1);
    // True when a virtual pixel is exactly one physical pixel, in the same order.
    f.plain = groupLength() == 1 && !reverse() && !mirror() && !reverse_y() && !mirror_y() && !transpose();
    // Rows follow one another without gaps only if the segment starts at 0 and spans the full
    // matrix width. The area check turns away shapes with a shorter length, such as bars on 16 x
    // 16 with 16 instead of 256.
    f.rowsAreStrip = f.plain && f.is2D && f.matrix && s.isMatrix && start == 0 && f.vW == s.matrixWidth() &&
                     uint32_t(f.vW) * f.vH == f.vLen;
    f.strip = &s;
    _frame = f;
}

uint16_t Segment::groupLength() const noexcept {
    const unsigned len = unsigned(grouping) + spacing;
    // Never returns 0, because virtualSide divides by the result.
    return len ? uint16_t(len) : 1;
}

bool Segment::allocateData(size_t len) {
    // A repeated request for the same size keeps the buffer with its contents, so an effect can
    // call this on each frame without losing its state.
    if (data && len == _dataLen) {
        return true;
    }
    deallocateData();
    // _dataLen has 16 bits, so larger sizes could not be given back correctly. By now the old
    // buffer is already gone, even when the request fails.
    if (len == 0 || len > UINT16_MAX) {
        return false;
    }
    // Claim the bytes first so two strips cannot both take the last of the budget.
    uint32_t used = _usedSegmentData.load();
    do {
        // The total has to stay below the limit; a request that would reach it exactly is refused.
        // When another thread changes the counter in between, the exchange fails, reloads used and
        // the check runs again.
        if (used + len >= MAX_SEGMENT_DATA) {
            return false;
        }
    } while (!_usedSegmentData.compare_exchange_weak(used, uint32_t(used + len)));
    // New effect data starts as zeros.
    data = static_cast<uint8_t*>(calloc(len, 1));
    if (!data) {
        // Gives the claimed bytes back, as no buffer stands behind them.
        _usedSegmentData -= uint32_t(len);
        return false;
    }
    _dataLen = uint16_t(len);
    return true;
}

void Segment::deallocateData() {
    if (data) {
        free(data);
        // Has to read _dataLen before it is set to 0 below.
        _usedSegmentData -= _dataLen;
    }
    data = nullptr;
    _dataLen = 0;
}

// Carries out a reset requested earlier, for example by set() or at the end of a transition to
// another mode. Effects then start with zeroed counters and no data.
void Segment::resetIfRequired() {
    if (!reset()) {
        return;
    }
    if (leds && _ownsLeds) {
        free(leds);
        leds = nullptr;
        _ownsLeds = false;
    }
    if (_t) {
        _t.reset();
        // The flag and the record go together, because startTransition refuses to begin while
        // either is present.
        options &= ~(1 << SEG_OPTION_TRANSITIONAL);
    }
    deallocateData();
    next_time = 0;
    step = 0;
    call = 0;
    aux0 = 0;
    aux1 = 0;
    options &= ~(1 << SEG_OPTION_RESET);
}

void Segment::setUpLeds() {
    WS2812FX& s = strip();
    if (CRGB* global = s.globalLeds()) {
        // Skips startY full matrix rows: start 3 and startY 2 on a matrix 16 wide give offset 35.
        // The segment does not own this memory and must not free it.
        leds = global + (start + size_t(startY) * s.matrixWidth());
        _ownsLeds = false;
    } else if (!leds) {
        const size_t pixels = length();
        // Asks for at least one element, so an empty segment does not request zero bytes.
        leds = static_cast<CRGB*>(calloc(std::max<size_t>(pixels, 1), sizeof(CRGB)));
        _ownsLeds = leds != nullptr;
    }
}

// Returns true only when the colour was stored; a bad slot, an equal colour or one the segment may
// not take gives false.
bool Segment::setColor(uint8_t slot, uint32_t c) {
    if (slot > 2 || colors[slot] == c) {
        return false;
    }
    // A segment without RGB (or white) pixels keeps slot 0 lit and slot 1 dark.
    if (!hasRGB()) {
        if (slot == 0 && c == 0) {
            return false;
        }
        if (slot == 1 && c != 0) {
            return false;
        }
    }
    colors[slot] = c;
    stateChanged = 1;
    return true;
}

void Segment::setCCT(uint16_t k) {
    if (k > 255) {
        // Values above 255 are taken as kelvin and mapped to 0 to 255: 1900 gives 0, 6500 gives
        // 4600 >> 5 = 143 and 10091 gives 255. Smaller values are used as they are.
        k = std::clamp<uint16_t>(k, 1900, 10091);
        k = uint16_t((k - 1900) >> 5);
    }
    if (cct == k) {
        return;
    }
    cct = uint8_t(k);
    stateChanged = 1;
}

void Segment::setOpacity(uint8_t o) {
    if (opacity == o) {
        return;
    }
    opacity = o;
    stateChanged = 1;
}

void Segment::setOption(uint8_t n, bool val) {
    // options has 16 bits, so a higher number has no bit to set.
    if (n > 15) {
        return;
    }
    if (val) {
        options |= uint16_t(1u << n);
    } else {
        options &= uint16_t(~(1u << n));
    }
    // Selection, reset and transition flags change without raising stateChanged.
    if (n != SEG_OPTION_SELECTED && n != SEG_OPTION_RESET && n != SEG_OPTION_TRANSITIONAL) {
        stateChanged = 1;
    }
}

namespace {

// The mode default when present, else the fallback.
int16_t defaultOr(uint8_t mode, const char* key, int16_t fallback) {
    const int16_t v = extractModeDefaults(mode, key);
    // A negative value means the key is absent, so a default of 0 still counts.
    return v >= 0 ? v : fallback;
}

// Applies a default that overrides a segment value only while the mode asks
// for it: the value before the first override comes back afterwards.
template <typename Get, typename Set>
void overrideWhilePresent(uint8_t mode, const char* key, int16_t limit, int16_t& saved, Get get, Set set) {
    int16_t v = extractModeDefaults(mode, key);
    if (v >= 0) {
        // Saves only before the first override. With palette 5, a mode asking for 11 saves 5, a
        // next one asking for 20 keeps that 5, and a mode without the key brings 5 back.
        if (saved < 0) {
            saved = int16_t(get());
        }
        set(std::min<int16_t>(v, limit));
    } else if (saved >= 0) {
        set(saved);
        // -1 marks that nothing is saved, so the next override records the value anew.
        saved = -1;
    }
}

} // namespace

void Segment::setMode(uint8_t fx, bool loadDefaults) {
    WS2812FX& s = strip();
    if (fx >= s.getModeCount() || fx == mode) {
        return;
    }
    // Data starting with RSVD marks a number that cannot be chosen; mode 0 is exempt from the
    // test.
    if (fx != 0 && strncmp(s.getModeData(fx), "RSVD", 4) == 0) {
        return;
    }
    // Comes before the assignment, since the transition records the mode that is still set here.
    startTransition(s.getTransition());
    mode = fx;
    if (loadDefaults) {
        speed = uint8_t(defaultOr(fx, "sx", 128));
        intensity = uint8_t(defaultOr(fx, "ix", 128));
        custom1 = uint8_t(defaultOr(fx, "c1", 128));
        custom2 = uint8_t(defaultOr(fx, "c2", 128));
        // Only the lower five bits are kept, so the range is 0 to 31 and a default of 40 would
        // become 8.
        custom3 = uint8_t(defaultOr(fx, "c3", 16)) & 0x1F;
        check1 = extractModeDefaults(fx, "o1") > 0;
        check2 = extractModeDefaults(fx, "o2") > 0;
        check3 = extractModeDefaults(fx, "o3") > 0;
        overrideWhilePresent(
            fx, "m12", 7, _savedMap12, [this] { return map1D2D(); }, [this](int16_t v) { setMap1D2D(uint8_t(v)); });
        overrideWhilePresent(
            fx, "si", 7, _savedSoundSim, [this] { return soundSim(); }, [this](int16_t v) { setSoundSim(uint8_t(v)); });
        overrideWhilePresent(
            fx, "pal", 255, _savedPalette, [this] { return palette; }, [this](int16_t v) { setPalette(uint8_t(v)); });
        const struct {
            const char* key;
            uint8_t option;
        } flags[] = { { "rev", SEG_OPTION_REVERSED },
                      { "mi", SEG_OPTION_MIRROR },
                      { "rY", SEG_OPTION_REVERSED_Y },
                      { "mY", SEG_OPTION_MIRROR_Y } };
        for (const auto& f : flags) {
            const int16_t v = extractModeDefaults(fx, f.key);
            // Unlike the overrides above, a missing key switches the option off and the earlier
            // value does not come back.
            setOption(f.option, v > 0);
        }
    }
    stateChanged = 1;
}

void Segment::set(uint16_t i1, uint16_t i2, uint8_t grp, uint8_t spc, uint16_t ofs, uint16_t i1Y, uint16_t i2Y) {
    WS2812FX& s = strip();
    const bool boundsUnchanged = start == i1 && stop == i2 && (!s.isMatrix || (startY == i1Y && stopY == i2Y));
    // A grp of 0 keeps grouping and spacing, and an ofs of UINT16_MAX keeps the offset, so neither
    // counts as a change.
    if (boundsUnchanged && (!grp || (grouping == grp && spacing == spc)) && (ofs == UINT16_MAX || ofs == offset)) {
        return;
    }
    if (isActive()) {
        // Blackens the pixels under the old bounds, which the new ones may no longer reach.
        fill(0);
    }
    if (i1 >= i2) {
        // An empty or backward range switches the segment off by giving it a stop of 0.
        stop = 0;
        markForReset();
        return;
    }
    const uint16_t maxWidth = s.matrixWidth(), maxHeight = s.matrixHeight();
    const uint32_t matrixArea = uint32_t(maxWidth) * maxHeight;
    // Recognises strip pixels behind the matrix: with 16 x 16 and 300 pixels in total, i1 = 256
    // qualifies, and stop is then limited by 300 instead of the matrix width.
    const bool beyondMatrix = s.isMatrix && i1 >= matrixArea && i1 < s.getLengthTotal();
    if (beyondMatrix) {
        start = i1;
        stop = std::min<uint16_t>(i2, s.getLengthTotal());
    } else {
        // A start outside the width is ignored and the previous one stays, whereas stop is
        // clamped.
        if (i1 < maxWidth) {
            start = i1;
        }
        stop = std::clamp<uint16_t>(i2, 1, maxWidth);
    }
    // One row is the default, and it remains for plain strips and for pixels behind the matrix.
    startY = 0;
    stopY = 1;
    if (s.isMatrix && !beyondMatrix) {
        if (i1Y < maxHeight) {
            startY = i1Y;
        }
        stopY = std::clamp<uint16_t>(i2Y, 1, maxHeight);
    }
    if (grp) {
        grouping = grp;
        spacing = spc;
    }
    if (ofs < UINT16_MAX) {
        offset = ofs;
    }
    // Effect data and an owned leds buffer belong to the old size, so they must be dropped before
    // drawing goes on.
    markForReset();
    refreshLightCapabilities();
}

// Returns a bit mask of the groups that differ, 0 if none of the compared fields do. A change in
// opacity and one colour gives 0x01 | 0x04 = 0x05.
uint8_t Segment::differs(const Segment& b) const {
    uint8_t d = 0;
    if (start != b.start || stop != b.stop) {
        d |= 0x10;
    }
    if (offset != b.offset || grouping != b.grouping || spacing != b.spacing) {
        d |= 0x20;
    }
    if (opacity != b.opacity) {
        d |= 0x01;
    }
    if (mode != b.mode || speed != b.speed || intensity != b.intensity || palette != b.palette ||
        custom1 != b.custom1 || custom2 != b.custom2 || custom3 != b.custom3) {
        d |= 0x08;
    }
    if (startY != b.startY || stopY != b.stopY) {
        d |= 0x10;
    }
    // These flags are left out of the options bit; selection has a bit of its own, 0x80.
    const uint16_t ignored = (1 << SEG_OPTION_SELECTED) | (1 << SEG_OPTION_RESET) | (1 << SEG_OPTION_TRANSITIONAL);
    if ((options & ~ignored) != (b.options & ~ignored)) {
        d |= 0x02;
    }
    if (isSelected() != b.isSelected()) {
        d |= 0x80;
    }
    for (int i = 0; i < 3; ++i) {
        if (colors[i] != b.colors[i]) {
            d |= 0x04;
        }
    }
    return d;
}

void Segment::refreshLightCapabilities() {
    capabilities = 0;
    WS2812FX& cur = strip();
    const uint16_t busLen = cur.getLengthPhysical();
    if (busLen == 0 || !isActive()) {
        return;
    }
    // Only the first pixel is looked at. Its position goes through the custom mapping table where
    // that covers it, and must then lie within the physical length.
    uint32_t first = start + uint32_t(startY) * cur.matrixWidth();
    if (first < cur.customMappingSize) {
        first = cur.customMappingTable[first];
    }
    if (first < busLen) {
        capabilities = 0x01;
    }
}

void Segment::createjMap() {
    // An existing map is kept, so repeated calls do no harm to it.
    if (!jMap) {
        jMap = std::make_unique<JointMap>();
    }
}

void Segment::deletejMap() {
    jMap.reset();
}

void Segment::startTransition(uint16_t dur) {
    // A running transition keeps its recorded values, so a second change midway does not restart
    // it.
    if (transitional() || _t) {
        return;
    }
    _t = std::make_unique<Transition>();
    _t->briOld = currentBri(on() ? opacity : 0);
    _t->cctOld = cct;
    loadPalette(_t->palTOld, palette);
    for (int i = 0; i < 3; ++i) {
        _t->colorOld[i] = colors[i];
    }
    _t->modeP = mode;
    _t->transitionStart = get_millisecond_timer();
    _t->transitionDur = dur;
    // Raised last, when the record is complete.
    options |= 1 << SEG_OPTION_TRANSITIONAL;
}

// Runs from 0 to 0xFFFF, which also stands for no transition or a duration of 0.
uint16_t Segment::progress() const {
    if (!isInTransition()) {
        return 0xFFFF;
    }
    // Unsigned subtraction gives the right span even when the timer wraps around.
    const uint32_t elapsed = get_millisecond_timer() - _t->transitionStart;
    if (_t->transitionDur > 0 && elapsed <= _t->transitionDur) {
        // 250 of 1000 gives 16383. The product fits 32 bits because elapsed is at most the 16-bit
        // duration here.
        return uint16_t(elapsed * 0xFFFFu / _t->transitionDur);
    }
    return 0xFFFF;
}

uint8_t Segment::currentBri(uint8_t briNew, bool useCct) const {
    if (!isInTransition()) {
        return briNew;
    }
    const uint32_t prog = progress();
    const uint32_t old = useCct ? _t->cctOld : _t->briOld;
    // The weights add up to 65536, so the end gives exactly briNew. Halfway, at 0x7FFF, going from
    // 100 to 200 gives 150.
    return uint8_t(((briNew * (prog + 1)) + old * (0xFFFF - prog)) / 65536);
}

// Modes cannot be mixed like colours, so the old one is reported for the first half and the new
// one after it.
uint8_t Segment::currentMode(uint8_t modeNew) const {
    if (isInTransition() && progress() < 0x8000) {
        return _t->modeP;
    }
    return modeNew;
}

uint32_t Segment::currentColor(uint8_t slot, uint32_t colorNew) const {
    // colorOld is filled for slots 0 to 2 only; other slots get the new colour unmixed.
    if (!isInTransition() || slot > 2) {
        return colorNew;
    }
    return color_blend(_t->colorOld[slot], colorNew, progress(), true);
}

void Segment::handleTransition() {
    if (!isInTransition()) {
        return;
    }
    WS2812FX& s = strip();
    // The static mode only redraws when something changes: keep it drawing.
    if (mode == 0 && int32_t(next_time - (s.now + 20)) > 0) {
        // Brings the next redraw to at most 20 ahead of now. The signed difference keeps the
        // comparison right when the clock wraps.
        next_time = s.now + 20;
    }
    if (progress() == 0xFFFF) {
        // Read before the record is dropped, as it holds the old mode. Only a change of mode needs
        // a reset; a faded colour or brightness lets the effect run on.
        if (mode != _t->modeP) {
            markForReset();
        }
        _t.reset();
        options &= ~(1 << SEG_OPTION_TRANSITIONAL);
    }
}
