#pragma once

#include "overlays/PixelOverlayModel.h"

// A model shown on a display device instead of channels: its pixels are a
// plain RGB picture ("Width" x "Height", divided by "PixelSize"). Until the
// display devices exist it shows nothing and leaves the frame alone.
class PixelOverlayModelFB : public PixelOverlayModel {
public:
    explicit PixelOverlayModelFB(const Json::Value& config);
    ~PixelOverlayModelFB() override;

    void doOverlay(uint8_t* channelData) override;
    // Copies the picture as it is, without the node map.
    void setData(const uint8_t* rgb) override;
    using PixelOverlayModel::setData;
};
