#include "overlays/PixelOverlayEffects.h"

#include <algorithm>
#include <map>

namespace {

// The effects by name and the names in the order they were added. Built on
// first use; the effects of this system and of plug-ins register into it.
struct EffectRegistry {
    std::map<std::string, PixelOverlayEffect*> byName;
    std::list<std::string> names;
};

EffectRegistry& registry() {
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
    if (!effect) {
        return;
    }
    registry().byName[effect->name] = effect;
    registry().names.push_back(effect->name);
}

void PixelOverlayEffect::RemovePixelOverlayEffect(PixelOverlayEffect* effect) {
    if (!effect) {
        return;
    }
    auto& r = registry();
    auto it = r.byName.find(effect->name);
    if (it != r.byName.end() && it->second == effect) {
        r.byName.erase(it);
    }
    auto name = std::find(r.names.begin(), r.names.end(), effect->name);
    if (name != r.names.end()) {
        r.names.erase(name);
    }
}
