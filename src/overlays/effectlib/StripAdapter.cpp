// The adapter between overlay models and the effect engine: model-bound
// strips, the per-thread current strip and the bus into the overlay buffer.

#include "StripAdapter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Colour32.h"
#include "OverlayModel.h"
#include "Warnings.h"
#include "log.h"

Usermods usermods;
uint8_t lastRandomIndex = 0;

namespace {

// The largest model the engine draws: strip lengths and mapping entries are
// 16 bits, 0xFFFF marking "no pixel".
constexpr uint32_t MAX_ENGINE_PIXELS = 65535;

std::vector<WS2812FXExt*>& currentStack() {
    static thread_local std::vector<WS2812FXExt*> stack;
    return stack;
}

// strip() reads the top of the stack through one pointer: keep it in step.
void topChanged(const std::vector<WS2812FXExt*>& stack) noexcept {
    engine_detail::currentStrip = stack.empty() ? nullptr : stack.back();
}

uint8_t validPalette(uint8_t pal, const WS2812FX& s) {
    if ((pal > 73 && pal < 246) || (pal >= 246 && size_t(255 - pal) >= s.customPalettes.size())) {
        return 0;
    }
    return pal;
}

} // namespace

thread_local constinit WS2812FX* engine_detail::currentStrip __attribute__((tls_model("initial-exec"))) = nullptr;

WS2812FX& engine_detail::defaultStrip() {
    auto& stack = currentStack();
    if (!stack.empty()) {
        return *stack.back();
    }
    // The thread's own default strip: made once, current for good.
    static thread_local std::unique_ptr<WS2812FXExt> fallback;
    if (!fallback) {
        fallback = std::make_unique<WS2812FXExt>();
    }
    WS2812FXExt::pushCurrent(fallback.get());
    return *fallback;
}

bool WS2812FXExt::modelFits(const OverlayModel* model, std::string* why) {
    if (!model) {
        return true;
    }
    const int w = model->getWidth(), h = model->getHeight();
    if (w < 1 || h < 1 || uint64_t(w) * uint64_t(h) > MAX_ENGINE_PIXELS) {
        if (why) {
            *why = "Model " + model->getName() + " is " + std::to_string(w) + " x " + std::to_string(h) +
                   " pixels: effects of the effect engine draw at most " + std::to_string(MAX_ENGINE_PIXELS) +
                   " pixels";
        }
        return false;
    }
    return true;
}

WS2812FXExt::WS2812FXExt() : model(nullptr), bufferMapping(0), brightness(127) {
    CurrentStrip scope(*this);
    finalizeInit();
    if (_segments.empty()) {
        resetSegments(false);
    }
    for (Segment& seg : _segments) {
        seg.refreshLightCapabilities();
    }
}

WS2812FXExt::WS2812FXExt(OverlayModel* m, int mapping, int bri, uint8_t mode, uint8_t speed, uint8_t intensity,
                         uint8_t pal, uint32_t color1, uint32_t color2, uint32_t color3, uint8_t custom1,
                         uint8_t custom2, uint8_t custom3, bool check1, bool check2, bool check3,
                         const std::string& text) :
    model(m),
    bufferMapping(mapping),
    brightness(bri) {
    std::lock_guard<std::recursive_mutex> lock(engineLock());
    // Pushed for good only once built: a failure on the way leaves the stack as it was.
    CurrentStrip scope(*this);

    std::string why;
    m_fits = modelFits(model, &why);
    if (!m_fits) {
        LogWarn(VB_EFFECT, why + "\n");
        WarningHolder::AddWarningTimeout(why, 60);
        _segments.emplace_back(0, 0);
        finalizeInit();
        _length = 0;
        _maxWidth = 1;
    } else {
        int w = model ? model->getWidth() : 1;
        int h = model ? model->getHeight() : 1;
        if (bufferMapping == 1 || bufferMapping == 3) {
            std::swap(w, h);
        }
        isMatrix = w > 1 && h > 1;
        _length = uint16_t(w * h);
        _maxWidth = isMatrix ? uint16_t(w) : _length;
        _maxHeight = isMatrix ? uint16_t(h) : 1;
        // A line, one pixel wide or high, is one row of all its pixels.
        if (isMatrix) {
            _segments.emplace_back(0, uint16_t(w), 0, uint16_t(h));
        } else {
            _segments.emplace_back(0, _length, 0, 1);
        }
        Segment& seg = _segments.front();
        seg.mode = (mode < _modeCount && (mode == 0 || strncmp(getModeData(mode), "RSVD", 4) != 0)) ? mode : 0;
        seg.speed = speed;
        seg.intensity = intensity;
        seg.palette = validPalette(pal, *this);
        seg.custom1 = custom1;
        seg.custom2 = custom2;
        seg.custom3 = custom3 & 0x1F;
        seg.check1 = check1;
        seg.check2 = check2;
        seg.check3 = check3;
        seg.name = text;
        seg.colors[0] = color1;
        seg.colors[1] = color2;
        seg.colors[2] = color3;
        panel.push_back(panel_t{ 0, 0, uint16_t(w), uint16_t(h), 0 });
        finalizeInit();
        seg.refreshLightCapabilities();
        if (model) {
            // The effect begins from what the model shows.
            if (const uint8_t* shown = model->getOverlayBuffer()) {
                const Placement at = placement();
                for (int line = 0; line < at.lines; ++line) {
                    const uint8_t* px = shown + at.first + line * at.lineStep;
                    const uint16_t base = uint16_t(line * at.perLine);
                    for (int k = 0; k < at.perLine; ++k, px += at.pixelStep) {
                        storePixel(uint16_t(base + k), (uint32_t(px[0]) << 16) | (uint32_t(px[1]) << 8) | px[2]);
                    }
                }
            }
        }
    }
    // 64 bits: the brightness is whatever number the user gave.
    for (uint32_t v = 0; v < 256; ++v) {
        m_levels[v] = uint8_t(std::min<uint64_t>(255, uint64_t(v) * uint64_t(std::max(brightness, 0)) / 128));
    }
    // Left current for the creator, which pops it.
    scope.release();
}

WS2812FXExt::~WS2812FXExt() {
    std::lock_guard<std::recursive_mutex> lock(engineLock());
    // A strip deleted while still current must not stay on the stack.
    auto& stack = currentStack();
    stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
    topChanged(stack);
}

bool WS2812FXExt::pushCurrent(WS2812FXExt* s) {
    if (!s) {
        popCurrent();
        return false;
    }
    auto& stack = currentStack();
    if (std::find(stack.begin(), stack.end(), s) != stack.end()) {
        LogWarn(VB_EFFECT, "An effect strip was made current twice; the second time is ignored\n");
        return false;
    }
    stack.push_back(s);
    topChanged(stack);
    return true;
}

void WS2812FXExt::popCurrent() {
    auto& stack = currentStack();
    if (stack.empty()) {
        return;
    }
    stack.pop_back();
    topChanged(stack);
}

WS2812FXExt* WS2812FXExt::current() noexcept {
    auto& stack = currentStack();
    return stack.empty() ? nullptr : stack.back();
}

bool WS2812FXExt::serve() {
    {
        CurrentStrip scope(*this);
        if (!scope.active()) {
            return false;
        }
        service();
    }
    if (model && m_fits) {
        publish();
        model->flushOverlayBuffer();
    }
    return true;
}

namespace {

// One line of strip pixels into the overlay buffer. Unscaled (brightness
// 128) the bytes are the pixel's own, without a table lookup each.
template <bool Scaled>
void publishLine(const uint32_t* __restrict in, uint8_t* __restrict out, int count, ptrdiff_t step,
                 const uint8_t* levels) noexcept {
    if (step == 3) {
        for (int k = 0; k < count; ++k) {
            const uint32_t c = in[k];
            const uint8_t r = uint8_t(c >> 16), g = uint8_t(c >> 8), b = uint8_t(c);
            out[3 * k] = Scaled ? levels[r] : r;
            out[3 * k + 1] = Scaled ? levels[g] : g;
            out[3 * k + 2] = Scaled ? levels[b] : b;
        }
        return;
    }
    for (int k = 0; k < count; ++k, out += step) {
        const uint32_t c = in[k];
        const uint8_t r = uint8_t(c >> 16), g = uint8_t(c >> 8), b = uint8_t(c);
        out[0] = Scaled ? levels[r] : r;
        out[1] = Scaled ? levels[g] : g;
        out[2] = Scaled ? levels[b] : b;
    }
}

} // namespace

void WS2812FXExt::publish() {
    if (!model || !m_fits) {
        return;
    }
    uint8_t* buffer = model->getOverlayBuffer();
    if (!buffer) {
        return;
    }
    const Placement at = placement();
    if (size_t(at.lines) * size_t(at.perLine) > _pixels.size()) {
        return;
    }
    const uint32_t* px = _pixels.data();
    const bool scaled = brightness != 128;
    // Rows of a row-major strip follow one another in the buffer: one line.
    const bool oneLine = at.pixelStep == 3 && at.lineStep == ptrdiff_t(at.perLine) * 3;
    const int lines = oneLine ? 1 : at.lines;
    const int perLine = oneLine ? at.lines * at.perLine : at.perLine;
    for (int line = 0; line < lines; ++line) {
        uint8_t* out = buffer + at.first + line * at.lineStep;
        const uint32_t* in = px + size_t(line) * perLine;
        if (scaled) {
            publishLine<true>(in, out, perLine, at.pixelStep, m_levels);
        } else {
            publishLine<false>(in, out, perLine, at.pixelStep, m_levels);
        }
    }
}

CurrentStrip::CurrentStrip(WS2812FXExt& s) : m_lock(WS2812FX::engineLock()), m_strip(s) {
    m_pushed = WS2812FXExt::pushCurrent(&s);
    m_active = WS2812FXExt::current() == &s;
}

CurrentStrip::~CurrentStrip() {
    if (!m_pushed) {
        return;
    }
    if (WS2812FXExt::current() == &m_strip) {
        WS2812FXExt::popCurrent();
        return;
    }
    // Someone popped past us: take this strip out wherever it is.
    auto& stack = currentStack();
    stack.erase(std::remove(stack.begin(), stack.end(), &m_strip), stack.end());
    topChanged(stack);
}

void CurrentStrip::release() noexcept {
    m_pushed = false;
}

WS2812FXExt::Placement WS2812FXExt::placement() const noexcept {
    const ptrdiff_t w = model->getWidth(), h = model->getHeight();
    const ptrdiff_t row = w * 3;
    Placement at;
    switch (bufferMapping) {
    case 1: // columns from the left, each top to bottom
        at = Placement{ int(w), int(h), 0, 3, row };
        break;
    case 2: // rows from the bottom, each left to right
        at = Placement{ int(h), int(w), (h - 1) * row, -row, 3 };
        break;
    case 3: // columns from the right, each top to bottom
        at = Placement{ int(w), int(h), (w - 1) * 3, -3, row };
        break;
    default: // rows from the top, each left to right
        at = Placement{ int(h), int(w), 0, row, 3 };
        break;
    }
    return at;
}

uint16_t WS2812FXExt::busLength() const {
    if (!model) {
        return 1;
    }
    if (!m_fits) {
        return 0;
    }
    return uint16_t(model->getWidth() * model->getHeight());
}

uint16_t Bus::getLength() {
    WS2812FXExt* s = WS2812FXExt::current();
    return s ? s->busLength() : 1;
}

void Bus::setPixelColor(uint16_t i, uint32_t c) {
    if (WS2812FXExt* s = WS2812FXExt::current()) {
        s->busSetPixelColor(i, c);
    }
}

uint32_t Bus::getPixelColor(uint16_t i) {
    WS2812FXExt* s = WS2812FXExt::current();
    return s ? s->busGetPixelColor(i) : 0;
}

bool Usermods::getUMData(UM_Exchange_Data** data, uint8_t) const noexcept {
    if (data) {
        *data = nullptr;
    }
    return false;
}

void setRandomColor(uint8_t* rgb) {
    lastRandomIndex = strip().getMainSegment().get_random_wheel_index(lastRandomIndex);
    colorHStoRGB(uint16_t(lastRandomIndex * 256), 255, rgb);
}

int16_t extractModeDefaults(uint8_t mode, const char* segVar) {
    WS2812FX& s = strip();
    if (mode >= s.getModeCount() || !segVar || !*segVar) {
        return -1;
    }
    char text[128];
    strncpy(text, s.getModeData(mode), sizeof(text) - 1);
    text[sizeof(text) - 1] = '\0';
    if (!text[0]) {
        return -1;
    }
    const char* defaults = strrchr(text, ';');
    if (!defaults) {
        return -1;
    }
    // Whole keys only: "pal" must not match inside another key.
    const size_t keyLen = strlen(segVar);
    for (const char* p = defaults + 1; *p;) {
        const char* end = strchr(p, ',');
        const size_t len = end ? size_t(end - p) : strlen(p);
        if (len > keyLen && strncmp(p, segVar, keyLen) == 0 && p[keyLen] == '=') {
            return int16_t(atoi(p + keyLen + 1));
        }
        if (!end) {
            break;
        }
        p = end + 1;
    }
    return -1;
}
