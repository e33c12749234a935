#include "overlays/PixelOverlayModelFB.h"

#include <cstring>

PixelOverlayModelFB::PixelOverlayModelFB(const Json::Value& config) : PixelOverlayModel(config) {
}

PixelOverlayModelFB::~PixelOverlayModelFB() = default;

void PixelOverlayModelFB::doOverlay(uint8_t*) {
    dataDirty = false;
}

void PixelOverlayModelFB::setData(const uint8_t* rgb) {
    if (channelData) {
        memcpy(channelData, rgb, (size_t)width * height * 3 <= (size_t)channelCount ? (size_t)width * height * 3
                                                                                     : (size_t)channelCount);
    }
    dataDirty = true;
}
