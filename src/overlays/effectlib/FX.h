#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ColourTypes.h"

// The effect engine: a strip of pixels divided into segments, each drawn by
// its own effect mode with its own speed, intensity, colours and palette.
//
// Every engine operation reaches "its" strip through strip(), the top of the
// calling thread's current-strip stack (see WS2812FXExt): segments do not
// know the strip they belong to. Engine work on any strip runs under the
// one engine lock (WS2812FX::engineLock()), which the strip constructors and
// the serving guard take; it is taken after a model's effect lock, never
// before.

class WS2812FX;

namespace engine_detail {
// The top of the calling thread's current-strip stack (kept by
// WS2812FXExt). Initial-exec: the core library is loaded with the program,
// and modes reach their strip through here for nearly every pixel.
extern thread_local constinit WS2812FX* currentStrip __attribute__((tls_model("initial-exec")));
// The thread's own default strip, made current for good on first use.
WS2812FX& defaultStrip();
} // namespace engine_detail

// The strip whose segments are being drawn on this thread.
inline WS2812FX& strip() {
    WS2812FX* s = engine_detail::currentStrip;
    return s ? *s : engine_detail::defaultStrip();
}

// The engine's time in ms: monotonic, wrapping at 2^32.
uint32_t get_millisecond_timer() noexcept;
// Replaces the engine's clock (null restores the monotonic clock).
using EngineClock = int64_t (*)();
void setEngineClock(EngineClock clock) noexcept;

// A mode function draws one frame of the segment being drawn and returns the
// delay in ms until it wants its next frame.
using mode_ptr = uint16_t (*)();
// Called at every show.
using show_callback = void (*)();

// One rectangular panel of a matrix strip, in strip pixel order.
struct panel_t {
    uint16_t xOffset = 0;
    uint16_t yOffset = 0;
    uint16_t width = 1;
    uint16_t height = 1;
    // bit 0 bottomStart, bit 1 rightStart, bit 2 vertical, bit 3 serpentine
    uint8_t options = 0;

    bool bottomStart() const noexcept { return options & 0x01; }
    bool rightStart() const noexcept { return options & 0x02; }
    bool vertical() const noexcept { return options & 0x04; }
    bool serpentine() const noexcept { return options & 0x08; }
};

// Option bits of a segment.
enum SegmentOption : uint8_t {
    SEG_OPTION_SELECTED = 0,
    SEG_OPTION_REVERSED = 1,
    SEG_OPTION_ON = 2,
    SEG_OPTION_MIRROR = 3,
    SEG_OPTION_FREEZE = 4,
    SEG_OPTION_RESET = 5,
    SEG_OPTION_TRANSITIONAL = 6,
    SEG_OPTION_REVERSED_Y = 7,
    SEG_OPTION_MIRROR_Y = 8,
    SEG_OPTION_TRANSPOSED = 9,
};

// How a one-dimensional effect lies on a two-dimensional segment.
enum M12 : uint8_t {
    M12_Pixels = 0,
    M12_pBar = 1,
    M12_pArc = 2,
    M12_pCorner = 3,
    M12_jMap = 4,
    M12_sPinwheel = 5,
    M12_sBlock = 6,
    M12_sNone = 7,
};

// What a segment showed when a transition began.
struct Transition {
    uint32_t colorOld[3] = { 0, 0, 0 };
    uint8_t briOld = 0;
    uint8_t cctOld = 0;
    CRGBPalette16 palTOld;
    uint8_t prevPaletteBlends = 0;
    uint8_t modeP = 0;
    uint32_t transitionStart = 0;
    uint16_t transitionDur = 0;
};

// A placeholder for the joint map of mapping style 4.
struct JointMap {
    uint8_t unused = 0;
};

// The plain settings and runtime values of a segment, copied as they are.
struct SegmentFields {
    uint16_t start = 0;
    uint16_t stop = 0; // one past the last column; active while start < stop
    uint16_t offset = 0;
    uint8_t speed = 128;
    uint8_t intensity = 128;
    uint8_t palette = 0;
    uint8_t mode = 0;
    uint16_t options = (1 << SEG_OPTION_SELECTED) | (1 << SEG_OPTION_ON);
    uint8_t grouping = 1;
    uint8_t spacing = 0;
    uint8_t opacity = 255;
    uint32_t colors[3] = { 0xFFAA00, 0, 0 };
    uint8_t cct = 127;
    uint8_t custom1 = 128;
    uint8_t custom2 = 128;
    uint8_t custom3 : 5 = 16;
    uint8_t check1 : 1 = 0;
    uint8_t check2 : 1 = 0;
    uint8_t check3 : 1 = 0;
    // Rows are 16 bits wide, so tall models need no wrap of their row numbers.
    uint16_t startY = 0;
    uint16_t stopY = 1;
    // Empty when the segment has no name; the adapter puts the effect's text here.
    std::string name;

    // Runtime state of the mode.
    uint32_t next_time = 0;
    uint32_t step = 0;
    uint32_t call = 0;
    uint16_t aux0 = 0;
    uint16_t aux1 = 0;
    uint8_t capabilities = 0;

protected:
    // Values a mode's defaults overrode, put back when a mode without them comes.
    int16_t _savedMap12 = -1;
    int16_t _savedSoundSim = -1;
    int16_t _savedPalette = -1;
};

class Segment : public SegmentFields {
public:
    // The effect-data budget of the whole process, in bytes.
    static constexpr uint32_t MAX_SEGMENT_DATA = 32768;

    Segment() = default;
    // A segment over columns start..stop − 1 and rows startY..stopY − 1.
    Segment(uint16_t sStart, uint16_t sStop, uint16_t sStartY = 0, uint16_t sStopY = 1);
    // Copies deep-copy the effect data, an own pixel buffer and the
    // transition (restarted now); a copy never shares a joint map.
    Segment(const Segment& other);
    Segment(Segment&& other) noexcept;
    Segment& operator=(const Segment& other);
    Segment& operator=(Segment&& other) noexcept;
    ~Segment();

    // Effect data of the mode (dataSize() bytes) and the segment's own pixels.
    uint8_t* data = nullptr;
    CRGB* leds = nullptr;
    std::unique_ptr<JointMap> jMap;

    // Options.
    bool getOption(uint8_t n) const noexcept { return (options >> n) & 0x01; }
    bool isSelected() const noexcept { return getOption(SEG_OPTION_SELECTED); }
    bool reverse() const noexcept { return getOption(SEG_OPTION_REVERSED); }
    bool on() const noexcept { return getOption(SEG_OPTION_ON); }
    bool mirror() const noexcept { return getOption(SEG_OPTION_MIRROR); }
    bool freeze() const noexcept { return getOption(SEG_OPTION_FREEZE); }
    bool reset() const noexcept { return getOption(SEG_OPTION_RESET); }
    bool transitional() const noexcept { return getOption(SEG_OPTION_TRANSITIONAL); }
    bool reverse_y() const noexcept { return getOption(SEG_OPTION_REVERSED_Y); }
    bool mirror_y() const noexcept { return getOption(SEG_OPTION_MIRROR_Y); }
    bool transpose() const noexcept { return getOption(SEG_OPTION_TRANSPOSED); }
    uint8_t map1D2D() const noexcept { return (options >> 10) & 0x07; }
    uint8_t soundSim() const noexcept { return (options >> 13) & 0x07; }
    void setMap1D2D(uint8_t m) noexcept { options = uint16_t((options & ~(0x07 << 10)) | ((m & 0x07) << 10)); }
    void setSoundSim(uint8_t s) noexcept { options = uint16_t((options & ~(0x07 << 13)) | ((s & 0x07) << 13)); }
    void markForReset() noexcept { options |= 1 << SEG_OPTION_RESET; }

    // Geometry.
    bool isActive() const noexcept { return start < stop; }
    uint16_t width() const noexcept { return isActive() ? uint16_t(stop - start) : 0; }
    uint16_t height() const noexcept { return stopY > startY ? uint16_t(stopY - startY) : 0; }
    // Physical pixels: width × height.
    uint32_t length() const noexcept { return uint32_t(width()) * height(); }
    // Grouping plus spacing; a zero group counts as one pixel.
    uint16_t groupLength() const noexcept;
    bool is2D() const noexcept { return width() > 1 && height() > 1; }

    // Effect data.
    uint16_t dataSize() const noexcept { return _dataLen; }
    bool allocateData(size_t len);
    void deallocateData();
    void resetIfRequired();
    void setUpLeds();
    static uint32_t getUsedSegmentData() noexcept { return _usedSegmentData.load(); }

    // Settings; each raises the global state-changed flag when it changes something.
    bool setColor(uint8_t slot, uint32_t c);
    void setCCT(uint16_t k);
    void setOpacity(uint8_t o);
    void setOption(uint8_t n, bool val);
    void setMode(uint8_t fx, bool loadDefaults = false);
    void setPalette(uint8_t pal);
    void set(uint16_t i1, uint16_t i2, uint8_t grp = 1, uint8_t spc = 0, uint16_t ofs = UINT16_MAX, uint16_t i1Y = 0,
             uint16_t i2Y = 1);
    uint8_t differs(const Segment& b) const;
    void refreshLightCapabilities();
    bool hasRGB() const noexcept { return capabilities & 0x01; }
    void createjMap();
    void deletejMap();

    // Transitions.
    void startTransition(uint16_t dur);
    void handleTransition();
    uint16_t progress() const;
    uint8_t currentBri(uint8_t briNew, bool useCct = false) const;
    uint8_t currentMode(uint8_t modeNew) const;
    uint32_t currentColor(uint8_t slot, uint32_t colorNew) const;
    bool isInTransition() const noexcept { return _t != nullptr && transitional(); }
    const Transition* transition() const noexcept { return _t.get(); }

    // Palettes.
    CRGBPalette16& loadPalette(CRGBPalette16& targetPalette, uint8_t pal);
    CRGBPalette16& currentPalette(CRGBPalette16& targetPalette, uint8_t pal);
    CRGBPalette16 getAudioPalette(int pal);
    uint32_t color_from_palette(uint16_t i, bool mapping, bool wrap, uint8_t mcol, uint8_t pbri = 255);
    uint32_t color_wheel(uint8_t pos);
    uint8_t get_random_wheel_index(uint8_t pos);

    // One-dimensional drawing in virtual pixels.
    uint16_t virtualWidth() const { return _frame.strip ? _frame.vW : computeVirtualWidth(); }
    uint16_t virtualHeight() const { return _frame.strip ? _frame.vH : computeVirtualHeight(); }
    uint16_t virtualLength() const { return _frame.strip ? _frame.vLen : computeVirtualLength(); }
    uint16_t nrOfVStrips() const;
    inline void setPixelColor(int n, uint32_t c);
    void setPixelColor(int n, uint8_t r, uint8_t g, uint8_t b, uint8_t w = 0) {
        setPixelColor(n, (uint32_t(w) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b);
    }
    void setPixelColor(int n, CRGB c) { setPixelColor(n, c.r, c.g, c.b); }
    void setPixelColor(float i, uint32_t c, bool aa = true);
    inline uint32_t getPixelColor(int i);
    void fill(uint32_t c);
    void fade_out(uint8_t r);
    void fadeToBlackBy(uint8_t fadeBy);
    void blur(uint8_t amount);
    void blendPixelColor(int n, uint32_t color, uint8_t blend);
    void addPixelColor(int n, uint32_t color);
    void fadePixelColor(uint16_t n, uint8_t fade);

    // Two-dimensional drawing in virtual pixels.
    uint16_t XY(uint16_t x, uint16_t y) const;
    inline void setPixelColorXY(int x, int y, uint32_t c);
    void setPixelColorXY(int x, int y, CRGB c) { setPixelColorXY(x, y, toColour(c)); }
    void setPixelColorXY(float x, float y, uint32_t c, bool aa = true);
    inline uint32_t getPixelColorXY(int x, int y);
    void blendPixelColorXY(uint16_t x, uint16_t y, uint32_t color, uint8_t blend);
    void addPixelColorXY(int x, int y, uint32_t color);
    void fadePixelColorXY(uint16_t x, uint16_t y, uint8_t fade);
    void nscale8(uint8_t scale);
    void blurRow(uint16_t row, uint8_t blur_amount);
    void blurCol(uint16_t col, uint8_t blur_amount);
    void blur1d(uint8_t blur_amount);
    void box_blur(uint16_t i, bool vertical, uint8_t blur_amount);
    void moveX(int8_t delta);
    void moveY(int8_t delta);
    void move(uint8_t dir, uint8_t delta);
    void draw_circle(uint16_t cx, uint16_t cy, uint8_t radius, CRGB c);
    void fill_circle(uint16_t cx, uint16_t cy, uint8_t radius, CRGB c);
    void drawLine(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint32_t c);
    void drawArc(uint16_t x0, uint16_t y0, uint16_t radius, uint32_t color, uint32_t fillColor = 0);
    void drawCharacter(unsigned char chr, int16_t x, int16_t y, uint8_t w, uint8_t h, uint32_t color,
                       uint32_t col2 = 0);
    void wu_pixel(uint32_t x, uint32_t y, CRGB c);

    static uint32_t toColour(CRGB c) noexcept { return (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b; }
    // Each channel (white included) × b / 256.
    static uint32_t scaledColour(uint32_t c, uint8_t b) noexcept;

    // A frame of this segment: service() calls begin before the mode
    // function draws and end after it (FrameScope does both).
    void beginFrame(WS2812FX& s);
    void endFrame() noexcept { _frame = FrameView(); }

private:
    friend class WS2812FX;

    // What the pixel path needs of the segment and its strip, worked out
    // once when a frame begins instead of for every pixel. Nothing a mode
    // does changes it; strip is null outside a frame, and then every value
    // is computed when it is asked for.
    struct FrameView {
        WS2812FX* strip = nullptr;
        uint16_t vW = 0;
        uint16_t vH = 0;
        uint16_t vLen = 0;
        uint8_t bri = 255;
        // Nothing reaches the strip: off, or opacity 0, with no transition.
        bool skip = false;
        // The strip is a matrix of more than one row.
        bool matrix = false;
        bool is2D = false;
        // One row or column of a matrix strip, drawn through the matrix.
        bool lineOnMatrix = false;
        // Virtual pixel (x, y) is strip pixel (start + x, startY + y): no
        // grouping, spacing, reverse, mirror or transpose.
        bool plain = false;
        // Plain, two-dimensional, as wide as the strip's matrix and starting
        // at its left edge: virtual pixel n in the 1-D order is strip pixel
        // n + startY × width, no division needed.
        bool rowsAreStrip = false;
    };
    FrameView _frame;

    uint16_t computeVirtualWidth() const;
    uint16_t computeVirtualHeight() const;
    uint16_t computeVirtualLength() const;
    void setPixelColorGeneral(int n, uint32_t c);
    uint32_t getPixelColorGeneral(int n);
    void setPixelColorXYGeneral(int x, int y, uint32_t c);
    uint32_t getPixelColorXYGeneral(int x, int y);

    void copyOwned(const Segment& other);
    void moveOwned(Segment& other) noexcept;
    void releaseOwned() noexcept;
    // The strip path of a virtual pixel: grouping, spacing, reverse, mirror, offset.
    void setPixelColorStrip(uint16_t i, uint32_t c);
    void setPixelColorMapped(uint16_t i, uint16_t vStrip, uint32_t col);
    uint16_t wrapPhysical(int32_t q) const noexcept;

    uint16_t _dataLen = 0;
    bool _ownsLeds = false;
    std::unique_ptr<Transition> _t;

    static std::atomic<uint32_t> _usedSegmentData;
};

// The strip: its segments, the mode tables, frame timing and the pixel path
// to the bus. Built only as WS2812FXExt, which binds it to an overlay model.
class WS2812FX {
public:
    static constexpr uint8_t MODE_COUNT = 188;

    virtual ~WS2812FX();
    WS2812FX(const WS2812FX&) = delete;
    WS2812FX& operator=(const WS2812FX&) = delete;

    // The lock every engine operation runs under (recursive).
    static std::recursive_mutex& engineLock() noexcept;

    // Fills the mode-function and mode-data tables.
    void setupEffectData();

    // Frame loop.
    void service();
    void show();
    void trigger() noexcept { _triggered = true; }
    void setBrightness(uint8_t b, bool direct = false);
    void setTargetFps(uint8_t fps);
    uint16_t getFps() const;
    uint16_t getFrameTime() const noexcept { return _frametime; }
    uint16_t getMinShowDelay() const noexcept { return _frametime < 16 ? 8 : 15; }
    void setShowCallback(show_callback cb) noexcept { _callback = cb; }
    void setTransition(uint16_t dur) noexcept { _transitionDur = dur; }
    uint16_t getTransition() const noexcept { return _transitionDur; }
    bool isServicing() const noexcept { return _isServicing; }

    // Settings on every selected active segment.
    void setColor(uint8_t slot, uint32_t c);
    void setCCT(uint16_t k);
    void setMode(uint8_t segid, uint8_t m);
    void setTransitionMode(bool t);

    // Segments.
    Segment& getSegment(uint8_t id);
    Segment& getMainSegment() { return getSegment(getMainSegmentId()); }
    Segment& getFirstSelectedSeg() { return _segments[getFirstSelectedSegId()]; }
    // The segment being drawn (valid while a mode function runs).
    Segment& getCurrentSegment() { return _segments[_segment_index]; }
    std::vector<Segment>& getSegments() noexcept { return _segments; }
    uint8_t getSegmentsNum() const noexcept { return uint8_t(_segments.size()); }
    void setSegment(uint8_t n, uint16_t start, uint16_t stop, uint8_t grouping = 1, uint8_t spacing = 0,
                    uint16_t offset = UINT16_MAX, uint16_t startY = 0, uint16_t stopY = 1);
    void resetSegments(bool boundsOnly = false);
    void makeAutoSegments(bool forceReset = false);
    void fixInvalidSegments();
    void purgeSegments(bool force = false);
    void finalizeInit();
    void restartRuntime();
    void setMainSegmentId(uint8_t n);
    uint8_t getMainSegmentId() const noexcept { return _mainSegment; }
    uint8_t getFirstSelectedSegId();
    uint8_t getLastActiveSegmentId() const;
    uint8_t getActiveSegmentsNum() const;
    uint16_t getLengthTotal() const;
    uint16_t getLengthPhysical() const;
    uint16_t getLength() const noexcept { return _length; }
    bool checkSegmentAlignment() const;
    uint8_t setPixelSegment(uint8_t n);
    void estimateCurrentAndLimitBri();
    void enumerateLedmaps();
    bool isUpdating() const noexcept { return true; }
    bool hasRGBWBus() const noexcept { return false; }
    bool hasCCTBus() const noexcept { return false; }

    // Strip pixels (through the custom mapping table when there is one).
    void setPixelColor(uint16_t i, uint32_t c) noexcept {
        if (i < customMappingSize) {
            i = customMappingTable[i];
        }
        storePixel(i, c);
    }
    uint32_t getPixelColor(uint16_t i) const noexcept {
        if (i < customMappingSize) {
            i = customMappingTable[i];
        }
        return loadPixel(i);
    }
    void setRange(uint16_t i, uint16_t i2, uint32_t col);
    void setPixelColorXY(int x, int y, uint32_t c) noexcept {
        if (!isMatrix || x < 0 || y < 0) {
            return;
        }
        setPixelColor(uint16_t(x + y * _maxWidth), c);
    }
    uint32_t getPixelColorXY(uint16_t x, uint16_t y) const noexcept {
        return getPixelColor(uint16_t(x + y * _maxWidth));
    }
    void setUpMatrix();
    bool deserializeMap(uint8_t n = 0);
    void loadCustomPalettes();

    // Modes.
    uint8_t getModeCount() const noexcept { return _modeCount; }
    // The mode's metadata text; "RSVD" for a mode id out of range.
    const char* getModeData(uint8_t id) const noexcept;
    mode_ptr getModeFunction(uint8_t id) const noexcept;
    // Installs a mode (tests and the mode table); ids out of range are refused.
    bool addEffect(uint8_t id, mode_ptr mode, const char* modeData);

    // The matrix size of this strip: segments read it from the strip they
    // are drawn on, so strips of different shapes never share one.
    uint16_t matrixWidth() const noexcept { return _maxWidth; }
    uint16_t matrixHeight() const noexcept { return _maxHeight; }
    // The strip-wide pixel buffer when the strip asks for one (useLedsArray), or null.
    CRGB* globalLeds() noexcept { return _globalLeds.empty() ? nullptr : _globalLeds.data(); }

    // What mode functions read while a frame is drawn.
    uint32_t now = 0;
    int32_t timebase = 0;
    bool isMatrix = false;
    bool useLedsArray = false;
    std::vector<panel_t> panel;
    CRGBPalette16 _currentPalette;
    std::vector<CRGBPalette16> customPalettes;
    uint32_t _colors_t[3] = { 0, 0, 0 };
    uint16_t _virtualSegmentLength = 0;

    uint8_t paletteFade = 0;
    uint8_t paletteBlend = 0;
    uint8_t cctBlending = 0;
    uint8_t milliampsPerLed = 55;
    uint16_t ablMilliampsMax = 1500;
    uint16_t currentMilliamps = 0;

    std::vector<uint16_t> customMappingTable;
    uint16_t customMappingSize = 0;

    uint8_t getBrightness() const noexcept { return _brightness; }
    uint32_t getLastShow() const noexcept { return _lastShow; }

    // The number of pixels of the strip's output (the model behind the adapter).
    virtual uint16_t busLength() const = 0;

    // Bus pixel i as the modes drew it (0xRRGGBB, no brightness applied):
    // reads give back exactly what was written, so fades and blurs that
    // work on what they drew never compound a scaling. The adapter carries
    // the pixels into the model once a frame.
    void storePixel(uint16_t i, uint32_t c) noexcept {
        if (i < _length && i < _pixels.size()) {
            _pixels[i] = c & 0xFFFFFF;
        }
    }
    uint32_t loadPixel(uint16_t i) const noexcept { return i < _length && i < _pixels.size() ? _pixels[i] : 0; }

    // The most recently constructed strip still alive, or null. Process-wide
    // by nature: it names one strip for callers that have none at hand (the
    // effect catalogue reads the mode table through it). Nothing draws
    // through it; drawing reaches its strip through strip(), per thread.
    static std::atomic<WS2812FX*> instance;

protected:
    WS2812FX();

    std::vector<Segment> _segments;
    uint16_t _length = 30;
    uint8_t _brightness = 127;
    uint16_t _transitionDur = 750;
    uint8_t _targetFps = 42;
    uint16_t _frametime = 23;
    uint16_t _cumulativeFps = 2;
    bool _isServicing = false;
    bool _triggered = false;
    uint8_t _modeCount = MODE_COUNT;
    std::vector<mode_ptr> _mode;
    std::vector<const char*> _modeData;
    show_callback _callback = nullptr;
    uint32_t _lastShow = 0;
    uint8_t _segment_index = 0;
    uint8_t _mainSegment = 0;
    uint16_t _maxWidth = 30;
    uint16_t _maxHeight = 1;
    std::vector<CRGB> _globalLeds;
    // The bus pixels, busLength() of them (at least one).
    std::vector<uint32_t> _pixels;
};

// The mode metadata's default for a key ("sx", "pal"...), or −1.
int16_t extractModeDefaults(uint8_t mode, const char* segVar);

// Raised by every segment setter that changes something.
extern std::atomic<uint8_t> stateChanged;
// Seconds between changes of the random palettes; 0 changes them whenever
// time has passed.
extern uint8_t randomPaletteChangeTime;

// An HSV gradient over entries startpos..endpos (swapped when reversed),
// going round the hue circle in the given direction.
template <typename T>
void fill_gradient(T* leds, uint16_t startpos, CHSV startcolor, uint16_t endpos, CHSV endcolor,
                   TGradientDirectionCode directionCode = SHORTEST_HUES);

// The point of the square ring of side 2 × size around the centre that
// index i of the segment being drawn reaches; x and y stay as they are past
// the end of the ring.
void xyFromBlock(uint16_t& x, uint16_t& y, uint16_t i, uint16_t vW, uint16_t vH, uint16_t size);

// The pixel path's fast cases, inline: while a frame of a plain segment is
// drawn a pixel costs a few compares and a store. Everything else takes the
// general path, which works out grouping, mirrors and mappings.

inline void Segment::setPixelColorXY(int x, int y, uint32_t col) {
    if (_frame.strip && _frame.plain) {
        if (!_frame.matrix || x < 0 || y < 0 || x >= _frame.vW || y >= _frame.vH) {
            return;
        }
        if (leds) {
            leds[x + y * _frame.vW] = CRGB(col);
        }
        if (_frame.skip) {
            return;
        }
        if (_frame.bri < 255) {
            col = scaledColour(col, _frame.bri);
        }
        _frame.strip->setPixelColorXY(start + x, startY + y, col);
        return;
    }
    setPixelColorXYGeneral(x, y, col);
}

inline uint32_t Segment::getPixelColorXY(int x, int y) {
    if (_frame.strip && _frame.plain) {
        if (x < 0 || y < 0 || x >= _frame.vW || y >= _frame.vH) {
            return 0;
        }
        if (leds) {
            return toColour(leds[x + y * _frame.vW]);
        }
        return _frame.strip->getPixelColorXY(uint16_t(start + x), uint16_t(startY + y));
    }
    return getPixelColorXYGeneral(x, y);
}

inline void Segment::setPixelColor(int n, uint32_t col) {
    // n below the virtual length: virtual strip 0, a pixel that exists
    if (_frame.strip && _frame.plain && uint32_t(n) < _frame.vLen) {
        if (_frame.is2D) {
            if (map1D2D() == M12_Pixels) {
                if (_frame.rowsAreStrip) {
                    if (leds) {
                        leds[n] = CRGB(col);
                    }
                    if (_frame.skip) {
                        return;
                    }
                    if (_frame.bri < 255) {
                        col = scaledColour(col, _frame.bri);
                    }
                    _frame.strip->setPixelColor(uint16_t(n + startY * _frame.vW), col);
                    return;
                }
                setPixelColorXY(n % _frame.vW, n / _frame.vW, col);
                return;
            }
        } else if (!_frame.lineOnMatrix && offset == 0 && uint32_t(start) + uint32_t(n) < stop) {
            if (leds) {
                leds[n] = CRGB(col);
            }
            if (_frame.skip) {
                return;
            }
            if (_frame.bri < 255) {
                col = scaledColour(col, _frame.bri);
            }
            _frame.strip->setPixelColor(uint16_t(start + n), col);
            return;
        }
    }
    setPixelColorGeneral(n, col);
}

inline uint32_t Segment::getPixelColor(int n) {
    if (_frame.strip && _frame.plain && n >= 0 && n < 0x10000) {
        if (_frame.is2D) {
            if (map1D2D() == M12_Pixels) {
                if (_frame.rowsAreStrip) {
                    if (uint32_t(n) >= _frame.vLen) {
                        return 0;
                    }
                    return leds ? toColour(leds[n]) : _frame.strip->getPixelColor(uint16_t(n + startY * _frame.vW));
                }
                return getPixelColorXY(n % _frame.vW, n / _frame.vW);
            }
        } else if (offset == 0) {
            if (leds) {
                return uint32_t(n) < length() ? toColour(leds[n]) : 0;
            }
            if (uint32_t(n) >= _frame.vLen) {
                return 0;
            }
            return _frame.strip->getPixelColor(uint16_t(start + n));
        }
    }
    return getPixelColorGeneral(n);
}
