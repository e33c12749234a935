#include "overlays/WLEDEffects.h"

std::vector<PixelOverlayEffect*> WLEDEffect::getWLEDEffects() {
    return {};
}

void WLEDEffect::cleanupWLEDEffects() {
}
