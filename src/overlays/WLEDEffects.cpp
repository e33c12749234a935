/*
 * Offers the modes of the WS2812FX engine, and a Blink of its own, as overlay effects.
 * getWLEDEffects() asks a strip for its mode data, and RawWLEDEffect turns that text into an
 * argument list with a parallel list of mappings. apply() later uses the mappings to sort the
 * given values into Settings and attaches a running object to the model.
 * WLEDRunningEffect::update() drives engine modes and Blink alike through doIteration(), whose
 * result is the wait in milliseconds before the next step. The palette and buffer map names are
 * shared lists, built on first use and dropped by cleanupWLEDEffects().
 */
#include "WLEDEffects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "GradientPalettes.h"
#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "StripAdapter.h"
#include "channeloutputthread.h"
#include "log.h"

namespace {

// The catalogue's name lists: built by the first engine effect, read by
// every apply afterwards (the registry is built before any apply runs).
std::unique_ptr<std::vector<std::string>> PALETTES;
std::unique_ptr<std::vector<std::string>> BUFFERMAPS;
// Guards building and dropping both lists. The references handed out are read without it, so they
// must not be used after releaseVectors().
std::mutex vectorsLock;

// The strip made only to list the modes, when no strip existed.
std::unique_ptr<WS2812FXExt> enumerationStrip;

const char* const MUSIC_PREFIX = "WLED\xE2\x99\xAA - ";

// Keeps empty parts, because the position of a part decides what it stands for: "a,,b" gives "a",
// "" and "b", and an empty text gives one empty part.
std::vector<std::string> splitAll(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool isTrue(const std::string& v) {
    return v == "true" || v == "1";
}

} // namespace

// ---------------------------------------------------------------- catalogue

std::vector<PixelOverlayEffect*> WLEDEffect::getWLEDEffects() {
    std::vector<std::unique_ptr<PixelOverlayEffect>> built;
    built.push_back(std::make_unique<BlinkEffect>());

    std::lock_guard<std::recursive_mutex> engine(WS2812FX::engineLock());
    WS2812FX* s = WS2812FX::instance.load();
    if (!s) {
        enumerationStrip = std::make_unique<WS2812FXExt>();
        s = enumerationStrip.get();
    }
    const uint8_t count = s->getModeCount();
    // Starts at 2, so ids 0 and 1 get no entry. Reserved slots are skipped without renumbering the
    // later ones, since the id is what the engine is given when the effect runs.
    for (int id = 2; id < count; ++id) {
        std::string modeData = s->getModeData(uint8_t(id));
        if (modeData == "RSVD") {
            continue;
        }
        // Replaces the plus signs in the labels too: "Wave+@!" becomes "Wave-Plus@!". The search
        // can go on from p because the inserted text has no plus sign.
        for (size_t p = modeData.find('+'); p != std::string::npos; p = modeData.find('+', p)) {
            modeData.replace(p, 1, "-Plus");
        }
        const std::string prefix = id < 128 ? "WLED - " : MUSIC_PREFIX;
        const std::string name = prefix + modeData.substr(0, modeData.find('@'));
        built.push_back(std::make_unique<RawWLEDEffect>(name, modeData, id));
    }

    std::vector<PixelOverlayEffect*> out;
    out.reserve(built.size());
    // Ownership passes to the caller. The reserve() above keeps push_back() from throwing once
    // release() has given a pointer up.
    for (auto& e : built) {
        out.push_back(e.release());
    }
    return out;
}

void WLEDEffect::cleanupWLEDEffects() {
    // Finished before the engine lock is taken: getWLEDEffects() holds that lock while it takes
    // vectorsLock, and holding the two here in the other order could deadlock.
    RawWLEDEffect::releaseVectors();
    std::lock_guard<std::recursive_mutex> engine(WS2812FX::engineLock());
    enumerationStrip.reset();
    WS2812FX::instance = nullptr;
}

void RawWLEDEffect::fillVectors() {
    std::lock_guard<std::mutex> lock(vectorsLock);
    // PALETTES stands for both lists, since they are filled under the same lock. After
    // releaseVectors() the next call builds them anew.
    if (PALETTES) {
        return;
    }
    auto palettes = std::make_unique<std::vector<std::string>>();
    // Takes the text between each pair of quotes and skips what lies between the pairs. The order
    // must be kept, as a name's index is the palette number given to the strip. An unpaired quote
    // ends the scan.
    for (const char* p = JSON_palette_names; *p;) {
        const char* open = strchr(p, '"');
        if (!open) {
            break;
        }
        const char* close = strchr(open + 1, '"');
        if (!close) {
            break;
        }
        palettes->emplace_back(open + 1, close);
        p = close + 1;
    }
    PALETTES = std::move(palettes);
    BUFFERMAPS = std::make_unique<std::vector<std::string>>(
        std::vector<std::string>{ "Horizontal", "Vertical", "Horizontal Flipped", "Vertical Flipped" });
}

const std::vector<std::string>& RawWLEDEffect::paletteNames() {
    fillVectors();
    return *PALETTES;
}

const std::vector<std::string>& RawWLEDEffect::bufferMapNames() {
    fillVectors();
    return *BUFFERMAPS;
}

void RawWLEDEffect::releaseVectors() {
    std::lock_guard<std::mutex> lock(vectorsLock);
    PALETTES.reset();
    BUFFERMAPS.reset();
}

// The position of a slider picks the setting it drives, whatever label the mode gives it.
// Positions from 8 on share Custom1.
std::string RawWLEDEffect::defaultSliderName(size_t position, ArgMapping& mapping) {
    static const struct {
        const char* label;
        ArgMapping mapping;
    } SLIDERS[] = {
        { "Speed", Speed },      { "Intensity", Intensity }, { "Custom 1", Custom1 }, { "Custom 2", Custom2 },
        { "Custom 3", Custom3 }, { "Check 1", Check1 },      { "Check 2", Check2 },   { "Check 3", Check3 },
    };
    if (position < std::size(SLIDERS)) {
        mapping = SLIDERS[position].mapping;
        return SLIDERS[position].label;
    }
    mapping = Custom1;
    return "Custom";
}

std::string RawWLEDEffect::defaultColorName(size_t position, ArgMapping& mapping, std::string& defaultValue) {
    switch (position) {
    case 0:
        mapping = Color1;
        defaultValue = "#FF0000";
        return "Color 1";
    case 1:
        mapping = Color2;
        defaultValue = "#0000FF";
        return "Color 2";
    default:
        mapping = Color3;
        defaultValue = "#000000";
        return "Color 3";
    }
}

// Extends args and m_mappings together. mapArguments() pairs value k with mapping k, so an
// argument added to args alone would shift the ones after it.
void RawWLEDEffect::addArg(const std::string& name, const std::string& type, ArgMapping mapping, int min, int max,
                           const std::string& def) {
    args.emplace_back(name, type, name);
    args.back().min = min;
    args.back().max = max;
    args.back().defaultValue = def;
    m_mappings.push_back(mapping);
}

RawWLEDEffect::RawWLEDEffect(const std::string& name, const std::string& modeData, int modeId) :
    WLEDEffect(name),
    m_modeId(modeId) {
    fillVectors();
    addArg("BufferMapping", "string", BufferMapping);
    args.back().description = "Buffer Mapping";
    args.back().contents = bufferMapNames();
    addArg("Brightness", "range", Brightness, 0, 255, "128");

    const auto addPalette = [this] {
        addArg("Palette", "string", Palette, -1, -1, "Default");
        args.back().contents = paletteNames();
    };
    const auto addDefaultColours = [this](const char* c1, const char* c2, const char* c3) {
        addArg(c1, "color", Color1, -1, -1, "#FF0000");
        addArg(c2, "color", Color2, -1, -1, "#0000FF");
        addArg(c3, "color", Color3, -1, -1, "#000000");
    };

    // The text after '@' is cut at semicolons: sliders, then colours, and the rest is not read. In
    // "Name@!,Size,,Fade;!,Back;1" a "!" keeps the standard label, so the sliders are Speed, Size
    // (driving Intensity) and Fade (driving Custom2); the empty third one is dropped without
    // moving the fourth. The colours are Color 1 and Back, which drives Color2.
    const size_t at = modeData.find('@');
    if (at == std::string::npos) {
        addArg("Speed", "range", Speed, 0, 255, "128");
        addArg("Intensity", "range", Intensity, 0, 255, "128");
        addPalette();
        addDefaultColours("Color1", "Color2", "Color3");
    } else {
        const std::string sections = modeData.substr(at + 1);
        const size_t semi = sections.find(';');
        const std::vector<std::string> sliders = splitAll(sections.substr(0, semi), ',');
        for (size_t k = 0; k < sliders.size(); ++k) {
            if (sliders[k].empty()) {
                continue;
            }
            ArgMapping mapping;
            const std::string label = defaultSliderName(k, mapping);
            const std::string& shown = sliders[k] == "!" ? label : sliders[k];
            if (k == 4) {
                addArg(shown, "range", mapping, 0, 31, "16");
            } else if (k >= 5 && k <= 7) {
                addArg(shown, "bool", mapping, -1, -1, "0");
            } else {
                addArg(shown, "range", mapping, 0, 255, "128");
            }
        }
        addPalette();
        std::string colours;
        if (semi != std::string::npos) {
            const std::string rest = sections.substr(semi + 1);
            colours = rest.substr(0, rest.find(';'));
        }
        // A missing or empty colour section gives the three standard colours; a section with
        // entries gives just those.
        if (colours.empty()) {
            addDefaultColours("Color 1", "Color 2", "Color 3");
        } else {
            const std::vector<std::string> entries = splitAll(colours, ',');
            for (size_t k = 0; k < entries.size(); ++k) {
                if (entries[k].empty()) {
                    continue;
                }
                ArgMapping mapping;
                std::string def;
                const std::string label = defaultColorName(k, mapping, def);
                addArg(entries[k] == "!" ? label : entries[k], "color", mapping, -1, -1, def);
            }
        }
    }
    if (name.find("Text") != std::string::npos) {
        addArg("Text", "string", Text);
    }
}

int RawWLEDEffect::Settings::paletteIndex() const {
    const auto& names = paletteNames();
    // An unknown name gives 0, the first palette; if a name occurs twice, the later index wins.
    int index = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == palette) {
            index = int(i);
        }
    }
    return index;
}

RawWLEDEffect::Settings RawWLEDEffect::mapArguments(const std::vector<ArgMapping>& mappings,
                                                    const std::vector<std::string>& values) {
    Settings s;
    bool color3Given = false;
    // Missing values leave the Settings defaults and surplus ones are ignored. When two arguments
    // share a mapping, the later value wins.
    const size_t n = std::min(mappings.size(), values.size());
    for (size_t k = 0; k < n; ++k) {
        const std::string& v = values[k];
        switch (mappings[k]) {
        case BufferMapping: {
            const auto& maps = bufferMapNames();
            const auto it = std::find(maps.begin(), maps.end(), v);
            s.bufferMapping = int(it - maps.begin());
            break;
        }
        case Brightness:
            s.brightness = overlayargs::lenientInt(v);
            break;
        case Speed:
            s.speed = overlayargs::lenientInt(v);
            break;
        case Intensity:
            s.intensity = overlayargs::lenientInt(v);
            break;
        case Custom1:
            s.custom1 = overlayargs::lenientInt(v);
            break;
        case Custom2:
            s.custom2 = overlayargs::lenientInt(v);
            break;
        case Custom3:
            s.custom3 = overlayargs::lenientInt(v);
            break;
        case Palette:
            s.palette = v;
            break;
        case Color1:
            s.color1 = PixelOverlayManager::INSTANCE.mapColor(v);
            break;
        case Color2:
            s.color2 = PixelOverlayManager::INSTANCE.mapColor(v);
            break;
        case Color3:
            s.color3 = PixelOverlayManager::INSTANCE.mapColor(v);
            color3Given = true;
            break;
        case Check1:
            s.check1 = isTrue(v);
            break;
        case Check2:
            s.check2 = isTrue(v);
            break;
        case Check3:
            s.check3 = isTrue(v);
            break;
        case Text:
            s.text = v;
            break;
        default:
            printf("Don't know what to do with %d\n", int(mappings[k]));
            break;
        }
    }
    // An effect without a Color3 argument uses its first colour there, not the Settings default.
    if (!color3Given) {
        s.color3 = s.color1;
    }
    return s;
}

bool RawWLEDEffect::apply(PixelOverlayModel* model, const std::string& autoState,
                          const std::vector<std::string>& values) {
    if (values.size() < m_mappings.size()) {
        LogWarn(VB_CHANNELOUT, "Effect %s needs %d values, %d given\n", name.c_str(), (int)m_mappings.size(),
                (int)values.size());
        return false;
    }
    const Settings settings = mapArguments(m_mappings, values);
    // The running object is built before setRunningEffect() is entered, so its constructor has
    // already enabled the model by the time it is attached.
    model->setRunningEffect(std::make_unique<RawWLEDEffectInternal>(model, name, autoState, settings, m_modeId), 25);
    return true;
}

// ---------------------------------------------------------------- running

void WLEDRunningEffect::autoEnable(const std::string& autoState) {
    // Unlike the text effect, this does not ask whether the model was dark: an autoState that
    // enables it also has it disabled at the end.
    if (overlayargs::enables(autoState)) {
        model->setState(PixelOverlayStateFromText(autoState));
        m_autoDisable = true;
    }
}

int32_t WLEDRunningEffect::update() {
    // Ending takes two calls. An iteration result of zero or less marks the effect stopped and
    // returns -1; the next call disables the model, if autoEnable() had enabled it, and returns 0.
    if (!m_stopped) {
        const int32_t r = doIteration();
        if (r > 0) {
            return r;
        }
        m_stopped = true;
        return -1;
    }
    if (m_autoDisable) {
        model->setState(PixelOverlayState::Disabled);
    }
    return 0;
}

int32_t engineFrameDelay() noexcept {
    const float rate = GetChannelOutputRefreshRate();
    // A rate that was never set counts as the usual 40 frames a second.
    const float ms = rate > 0.0f ? 1000.0f / rate : 25.0f;
    // 40 frames a second give 25 ms, and 60 give 16 once the fraction is dropped. The cap of one
    // minute comes before the cast, since a tiny rate could give a value too large for int32_t.
    return ms >= 60000.0f ? 60000 : int32_t(std::trunc(ms));
}

RawWLEDEffect::RawWLEDEffectInternal::RawWLEDEffectInternal(PixelOverlayModel* m, const std::string& name,
                                                            const std::string& autoState, const Settings& s,
                                                            int modeId) :
    WLEDRunningEffect(m, name) {
    autoEnable(autoState);
    // The casts keep the low eight bits, so 0 to 255 pass unchanged and 300 would arrive as 44.
    // The palette name becomes its index here.
    m_strip = std::make_unique<WS2812FXExt>(m, s.bufferMapping, s.brightness, uint8_t(modeId), uint8_t(s.speed),
                                            uint8_t(s.intensity), uint8_t(s.paletteIndex()), s.color1, s.color2,
                                            s.color3, uint8_t(s.custom1), uint8_t(s.custom2), uint8_t(s.custom3),
                                            s.check1, s.check2, s.check3, s.text);
    WS2812FXExt::popCurrent();
}

// Written here, where WS2812FXExt is a complete type, as deleting m_strip needs.
RawWLEDEffect::RawWLEDEffectInternal::~RawWLEDEffectInternal() = default;

int32_t RawWLEDEffect::RawWLEDEffectInternal::doIteration() {
    m_strip->serve();
    return engineFrameDelay();
}

// ---------------------------------------------------------------- Blink

BlinkEffect::BlinkEffect() : WLEDEffect("Blink") {
    const auto add = [this](const char* n, const char* type, int min, int max, const char* def) {
        args.emplace_back(n, type, n);
        args.back().min = min;
        args.back().max = max;
        args.back().defaultValue = def;
    };
    // apply() reads the values by index in this order. Brightness is a percentage here, not 0 to
    // 255 as for the engine modes.
    add("Brightness", "range", 0, 100, "100");
    add("Speed", "range", 1, 5000, "1000");
    add("Intensity", "range", 0, 100, "50");
    add("Color1", "color", -1, -1, "#FF0000");
    add("Color2", "color", -1, -1, "#000000");
}

namespace {

uint32_t scaleColour(uint32_t c, int brightness) {
    uint32_t out = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        // Scales one channel by a percentage: 0xFF8000 at 50 comes out as 0x7F4000. The clamp
        // keeps a brightness above 100 from spilling into the next channel and turns a negative
        // result into 0.
        const int64_t v = int64_t((c >> shift) & 0xFF) * brightness / 100;
        out |= uint32_t(std::clamp<int64_t>(v, 0, 255)) << shift;
    }
    return out;
}

} // namespace

bool BlinkEffect::apply(PixelOverlayModel* model, const std::string& autoState,
                        const std::vector<std::string>& values) {
    if (values.size() < args.size()) {
        LogWarn(VB_CHANNELOUT, "Effect Blink needs %d values, %d given\n", (int)args.size(), (int)values.size());
        return false;
    }
    const int brightness = overlayargs::lenientInt(values[0]);
    auto effect = std::make_unique<BlinkEffectInternal>(
        model, brightness, overlayargs::lenientInt(values[1]), overlayargs::lenientInt(values[2]),
        scaleColour(PixelOverlayManager::INSTANCE.mapColor(values[3]), brightness),
        scaleColour(PixelOverlayManager::INSTANCE.mapColor(values[4]), brightness));
    effect->autoEnable(autoState);
    model->setRunningEffect(std::move(effect), 25);
    return true;
}

BlinkEffect::BlinkEffectInternal::BlinkEffectInternal(PixelOverlayModel* m, int brightness, int period, int duty,
                                                      uint32_t on, uint32_t off) :
    WLEDRunningEffect(m, "Blink"),
    m_brightness(brightness),
    m_period(period),
    m_duty(duty),
    m_on(on),
    m_off(off) {
}

int32_t BlinkEffect::BlinkEffectInternal::doIteration() {
    // One call paints one phase and returns how long it lasts: a period of 1000 with a duty of 30
    // gives 300 ms on and 700 ms off.
    const int64_t onTime = int64_t(m_period) * m_duty / 100;
    const auto fill = [this](uint32_t c) {
        model->fillOverlayBuffer((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
        model->flushOverlayBuffer();
    };
    int64_t delay;
    if (m_phase) {
        fill(m_on);
        m_phase = false;
        delay = onTime;
    } else {
        fill(m_off);
        m_phase = true;
        // Taking the remainder keeps the two phases adding up to the period despite rounding:
        // period 5 and duty 50 give 2 on and 3 off.
        delay = int64_t(m_period) - onTime;
    }
    return int32_t(std::clamp<int64_t>(delay, INT32_MIN, INT32_MAX));
}
