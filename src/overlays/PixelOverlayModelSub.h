#pragma once

#include <atomic>
#include <string>

#include "PixelOverlayModel.h"

// A rectangle of another model (its parent, "Parent"), placed at "XOffset",
// "YOffset" of the parent's grid: what is drawn on it is pushed into the
// parent's pixels, so effects, text or pictures can run on a part of a large
// matrix as a model of their own. It never writes the frame itself.
class PixelOverlayModelSub : public PixelOverlayModel {
public:
    explicit PixelOverlayModelSub(const Json::Value& config);
    ~PixelOverlayModelSub() override;

    // Any thread: the base change, then the region recorded in (or, for
    // Disabled, removed from) the parent.
    void setState(const PixelOverlayState& state) override;
    // Channel-output thread, before the other models: pushes the region into
    // the parent when it or the parent changed.
    void doOverlay(uint8_t* channelData) override;
    // Nothing while the parent is unknown.
    void setData(const uint8_t* rgb) override;
    using PixelOverlayModel::setData;

    // Whether the parent model is known (looked up by name when it is not;
    // a failed lookup is logged each time).
    bool foundParent();

protected:
    // Not owned; the manager deletes all models together.
    std::atomic<PixelOverlayModel*> parent{ nullptr };
    int xOffset = 0;
    int yOffset = 0;

private:
    std::string parentName;
};
