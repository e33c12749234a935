#include "overlays/PixelOverlayModelSub.h"

PixelOverlayModelSub::PixelOverlayModelSub(const Json::Value& config) : PixelOverlayModel(config) {
}

PixelOverlayModelSub::~PixelOverlayModelSub() = default;

void PixelOverlayModelSub::setState(const PixelOverlayState& state) {
    PixelOverlayModel::setState(state);
}

// A sub-model never writes the frame itself: its pixels reach the output
// through its parent once regions are pushed there.
void PixelOverlayModelSub::doOverlay(uint8_t*) {
    dataDirty = false;
}

void PixelOverlayModelSub::setData(const uint8_t*) {
}

bool PixelOverlayModelSub::foundParent() {
    return parent != nullptr;
}
