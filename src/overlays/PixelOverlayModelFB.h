#pragma once

#include <memory>

#include "FrameBuffer.h"
#include "PixelOverlayModel.h"

// A model shown on a display device instead of channels: its pixels are a
// plain RGB picture ("Width" x "Height", divided by "PixelSize") that its
// frame buffer, configured from the same object ("Device", "TransitionType",
// "Pages", "BitsPerPixel"...), brings onto the screen. A device that cannot
// be used leaves the model without a frame buffer: it takes data, shows
// nothing and stays disabled, so it never keeps the output step busy.
class PixelOverlayModelFB : public PixelOverlayModel {
public:
    explicit PixelOverlayModelFB(const Json::Value& config);
    ~PixelOverlayModelFB() override;

    // Any thread. Without a frame buffer only Disabled is taken.
    void setState(const PixelOverlayState& state) override;
    // Channel-output thread: hands a changed picture (or, with regions laid
    // on the model, every picture) to the frame buffer; never writes the frame.
    void doOverlay(uint8_t* channelData) override;
    // Copies the picture as it is, without the node map.
    void setData(const uint8_t* rgb) override;
    using PixelOverlayModel::setData;

    // Null when the device could not be used.
    FrameBuffer* getFrameBuffer() const noexcept { return frameBuffer.get(); }

private:
    std::unique_ptr<FrameBuffer> frameBuffer;
};
