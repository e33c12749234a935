#include "PixelOverlayModelFB.h"

#include <algorithm>
#include <cstring>

#include "log.h"

PixelOverlayModelFB::PixelOverlayModelFB(const Json::Value& config) : PixelOverlayModel(config) {
    if (!configError().empty()) {
        return;
    }
    frameBuffer = std::make_unique<FrameBuffer>();
    // The frame buffer reads width x height RGB pixels from the model's
    // data: the sizes must agree (they do unless the device chose its own)
    // and the data must hold three channels a pixel.
    if (channelCount < width * height * 3 || !frameBuffer->FBInit(config) || frameBuffer->PixelsWide() != width ||
        frameBuffer->PixelsHigh() != height) {
        LogErr(VB_CHANNELOUT, "Error initialzing underlying FrameBuffer for Pixel Overlay Model '%s'\n", name.c_str());
        frameBuffer.reset();
    }
}

PixelOverlayModelFB::~PixelOverlayModelFB() {
    // Stops the draw thread before the data it reads goes.
    frameBuffer.reset();
}

void PixelOverlayModelFB::setState(const PixelOverlayState& newState) {
    if (!frameBuffer && newState != PixelOverlayState::Disabled) {
        LogWarn(VB_CHANNELOUT, "Pixel Overlay Model '%s' has no usable display and stays disabled\n", name.c_str());
        return;
    }
    PixelOverlayModel::setState(newState);
}

void PixelOverlayModelFB::doOverlay(uint8_t*) {
    if (!frameBuffer || !(dataDirty || hasChildren())) {
        return;
    }
    // Cleared first: a write during the copy marks the data again.
    dataDirty = false;
    frameBuffer->FBCopyData(channelData, 0);
    frameBuffer->FBStartDraw(IMAGE_TRANSITION_CONFIGURED);
}

void PixelOverlayModelFB::setData(const uint8_t* rgb) {
    if (channelData) {
        std::lock_guard<std::mutex> lk(m_pictureLock);
        memcpy(channelData, rgb, std::min((size_t)width * height * 3, (size_t)channelCount));
    }
    dataDirty = true;
}
