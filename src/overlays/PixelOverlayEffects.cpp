/*
 * Keeps the overlay effects findable by name and provides the parts they share. The registry fills
 * itself on first access with the built-in and WLED effects, and the static functions of
 * PixelOverlayEffect are the way into it. An effect found there is started through one of the two
 * apply() overloads; "Stop Effects" does so by attaching a StopRunningEffect, whose update() then
 * blanks the model in two steps. The overlayargs functions turn argument texts into numbers and
 * flags.
 */
#include "PixelOverlayEffects.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "BarsEffect.h"
#include "ColorFadeEffect.h"
#include "PixelOverlayModel.h"
#include "TextEffect.h"
#include "WLEDEffects.h"

namespace {

// The effects by name and the sorted names. Built on first use; the effects
// it creates are its own, those plug-ins add stay theirs.
class EffectRegistry {
public:
    EffectRegistry() {
        own(std::make_unique<ColorFadeEffect>());
        own(std::make_unique<BarsEffect>());
        own(std::make_unique<TextEffect>());
        own(std::make_unique<StopEffect>());
        for (PixelOverlayEffect* e : WLEDEffect::getWLEDEffects()) {
            // Wrapping the pointer hands the WLED effect to the registry, which deletes it in its
            // destructor.
            own(std::unique_ptr<PixelOverlayEffect>(e));
        }
        names.sort();
    }
    ~EffectRegistry() {
        // The order matters: first the raw pointers go, then the effects they point to, and the
        // WLED cleanup runs once no WLED effect object is left here.
        byName.clear();
        owned.clear();
        WLEDEffect::cleanupWLEDEffects();
    }

    void add(PixelOverlayEffect* effect) {
        // A later effect of the same name takes over the lookup. Names are appended, so those
        // added after construction follow the sorted ones.
        byName[effect->name] = effect;
        names.push_back(effect->name);
    }

    std::map<std::string, PixelOverlayEffect*> byName;
    std::list<std::string> names;

private:
    void own(std::unique_ptr<PixelOverlayEffect> effect) {
        // The raw pointer is taken before the move; moving the unique_ptr leaves the effect at the
        // same address, so the map entry stays valid.
        add(effect.get());
        owned.push_back(std::move(effect));
    }

    std::vector<std::unique_ptr<PixelOverlayEffect>> owned;
};

EffectRegistry& registry() {
    // A function-local static is constructed once, even when several threads arrive together.
    static EffectRegistry effects;
    return effects;
}

} // namespace

std::unique_ptr<Command::Result> PixelOverlayEffect::run(const std::vector<std::string>&) {
    return std::make_unique<Command::Result>("Ignored");
}

bool PixelOverlayEffect::apply(PixelOverlayModel*, bool, const std::vector<std::string>&) {
    return false;
}

bool PixelOverlayEffect::apply(PixelOverlayModel* model, const std::string& autoState,
                               const std::vector<std::string>& args) {
    // The virtual call reaches a subclass's bool overload, so an effect may override either
    // version. With neither overridden, the result is false: not started.
    return apply(model, autoState != "false", args);
}

const std::list<std::string>& PixelOverlayEffect::GetPixelOverlayEffects() {
    return registry().names;
}

PixelOverlayEffect* PixelOverlayEffect::GetPixelOverlayEffect(const std::string& name) {
    auto& effects = registry().byName;
    auto it = effects.find(name);
    return it == effects.end() ? nullptr : it->second;
}

void PixelOverlayEffect::AddPixelOverlayEffect(PixelOverlayEffect* effect) {
    if (effect) {
        registry().add(effect);
    }
}

void PixelOverlayEffect::RemovePixelOverlayEffect(PixelOverlayEffect* effect) {
    if (!effect) {
        return;
    }
    auto& r = registry();
    auto it = r.byName.find(effect->name);
    // Comparing the pointer protects an effect that has since taken over the same name.
    if (it != r.byName.end() && it->second == effect) {
        r.byName.erase(it);
    }
    auto name = std::find(r.names.begin(), r.names.end(), effect->name);
    if (name != r.names.end()) {
        r.names.erase(name);
    }
}

// ---------------------------------------------------------------- Stop Effects

int32_t StopRunningEffect::update() {
    model->clearOverlayBuffer();
    model->flushOverlayBuffer();
    // The first call returns -1 to be called again after the next output frame. The second blanks
    // again, disables the model if asked, and returns 0 to finish.
    if (!m_firstStepDone) {
        m_firstStepDone = true;
        return -1;
    }
    if (m_autoDisable) {
        model->setState(PixelOverlayState::Disabled);
    }
    return 0;
}

bool StopEffect::apply(PixelOverlayModel* model, const std::string& autoState, const std::vector<std::string>&) {
    model->setRunningEffect(std::make_unique<StopRunningEffect>(model, name, overlayargs::enables(autoState)), 25);
    return true;
}

// ---------------------------------------------------------------- arguments

namespace overlayargs {

namespace {

// strtol's reading: leading blanks, a sign, digits; false without digits.
bool readLong(const std::string& text, long long& value, bool& overflow) noexcept {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll does not reset errno on success, so an old ERANGE would otherwise pass for an
    // overflow.
    errno = 0;
    value = strtoll(start, &end, 10);
    overflow = errno == ERANGE;
    return end != start;
}

} // namespace

// The value is written only on success, so a caller's default survives a failure. With limits 0 to
// 100, "12px" gives 12 and "300" fails.
bool parseInt(const std::string& text, int64_t lo, int64_t hi, int64_t& value) noexcept {
    long long v = 0;
    bool overflow = false;
    if (!readLong(text, v, overflow) || overflow || v < lo || v > hi) {
        return false;
    }
    value = v;
    return true;
}

int lenientInt(const std::string& text) noexcept {
    long long v = 0;
    bool overflow = false;
    if (!readLong(text, v, overflow)) {
        return 0;
    }
    // Overflow needs no check, since strtoll then returns its own extreme, which is cut here:
    // "99999999999" gives INT_MAX.
    return (int)std::clamp<long long>(v, INT_MIN, INT_MAX);
}

bool enables(const std::string& autoState) noexcept {
    return PixelOverlayStateFromText(autoState) != PixelOverlayState::Disabled;
}

} // namespace overlayargs
