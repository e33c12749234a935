#include "overlays/PixelOverlayModel.h"

void PixelOverlayModel::setState(PixelOverlayState newState) {
    state = newState;
}

void PixelOverlayModel::setData(const uint8_t* rgb) {
}

void PixelOverlayModel::clear() {
}

void PixelOverlayModel::clearOverlayBuffer() {
}

void PixelOverlayModel::flushOverlayBuffer() {
}
