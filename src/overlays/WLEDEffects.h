#pragma once

#include <vector>

#include "overlays/PixelOverlayEffects.h"

// The effect engine's modes offered as overlay effects. The engine has no
// modes but its static one yet, so the catalogue is empty; the registry
// already asks for it.
class WLEDEffect : public PixelOverlayEffect {
public:
    explicit WLEDEffect(const std::string& name) : PixelOverlayEffect(name) {}

    // A new list of effects; the caller (the registry) owns them.
    static std::vector<PixelOverlayEffect*> getWLEDEffects();
    // Releases what building the catalogue left; called once, at exit.
    static void cleanupWLEDEffects();
};
