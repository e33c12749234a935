#include "overlays/PixelOverlay.h"

PixelOverlayManager PixelOverlayManager::INSTANCE;

void PixelOverlayManager::doOverlays(uint8_t* channels) {
}

PixelOverlayModel* PixelOverlayManager::getModel(const std::string& name) {
    return nullptr;
}

void PixelOverlayManager::addAutoOverlayModel(const std::string& name, uint32_t startChannel, uint32_t channelCount,
                                              uint32_t channelsPerNode, const std::string& orientation,
                                              const std::string& startCorner, uint32_t stringCount,
                                              uint32_t strandsPerString) {
}
