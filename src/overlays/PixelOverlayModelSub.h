#pragma once

#include "overlays/PixelOverlayModel.h"

// A rectangle of another model (its parent, "Parent"), placed at "XOffset",
// "YOffset": what is drawn on it is pushed into the parent's pixels. Until
// regions are pushed, a sub-model draws nothing into the frame.
class PixelOverlayModelSub : public PixelOverlayModel {
public:
    explicit PixelOverlayModelSub(const Json::Value& config);
    ~PixelOverlayModelSub() override;

    void setState(const PixelOverlayState& state) override;
    void doOverlay(uint8_t* channelData) override;
    void setData(const uint8_t* rgb) override;
    using PixelOverlayModel::setData;

    // Whether the parent model is known (looked up by name when it is not).
    bool foundParent();

protected:
    PixelOverlayModel* parent = nullptr;
    int xOffset = 0;
    int yOffset = 0;
};
