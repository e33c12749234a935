/*
 * Feeds the sub-model's pixels into a rectangle of its parent's grid. The parent is looked up by
 * name on first need and kept in an atomic pointer that setState, setData and doOverlay share. A
 * state change is recorded with the parent as a region; on the output thread doOverlay first
 * brings waiting overlay-buffer pixels into the channel data, then hands that data to the parent
 * with the current state.
 */
#include "PixelOverlayModelSub.h"

#include "JsonFieldReader.h"
#include "PixelOverlay.h"
#include "Warnings.h"
#include "log.h"

PixelOverlayModelSub::PixelOverlayModelSub(const Json::Value& config) : PixelOverlayModel(config) {
    JsonFieldReader reader(config);
    parentName = reader.getString("Parent");
    xOffset = reader.getInt("XOffset", 0);
    yOffset = reader.getInt("YOffset", 0);
    if (!reader.ok()) {
        LogWarn(VB_CHANNELOUT, "Sub model %s: %s\n", name.c_str(), reader.error().c_str());
    }
}

PixelOverlayModelSub::~PixelOverlayModelSub() = default;

bool PixelOverlayModelSub::foundParent() {
    if (parent.load()) {
        return true;
    }
    PixelOverlayModel* found = parentName.empty() ? nullptr : PixelOverlayManager::INSTANCE.getModel(parentName);
    if (!found || found == this) {
        LogErr(VB_CHANNELOUT, "Unable to find parent\n");
        return false;
    }
    PixelOverlayModel* expected = nullptr;
    // Several threads may search at once; the one whose exchange succeeds does the fit check. The
    // sums are 64-bit, so a huge offset cannot wrap and seem to fit.
    if (parent.compare_exchange_strong(expected, found)) {
        // Said once, when found; the parent refuses each push with its own
        // error as well.
        if (xOffset < 0 || yOffset < 0 || (int64_t)xOffset + width > found->getWidth() ||
            (int64_t)yOffset + height > found->getHeight()) {
            WarningHolder::AddWarning(
                "Sub model " + name + " (" + std::to_string(width) + "x" + std::to_string(height) + " at " +
                std::to_string(xOffset) + "," + std::to_string(yOffset) + ") does not fit inside its parent " +
                parentName + " (" + std::to_string(found->getWidth()) + "x" + std::to_string(found->getHeight()) + ")");
        }
    }
    return true;
}

void PixelOverlayModelSub::setState(const PixelOverlayState& newState) {
    PixelOverlayModel::setState(newState);
    if (foundParent()) {
        parent.load()->setChildState(name, newState, xOffset, yOffset, width, height);
    }
}

void PixelOverlayModelSub::setData(const uint8_t* rgb) {
    if (!foundParent()) {
        return;
    }
    PixelOverlayModel::setData(rgb);
    dataDirty = true;
}

void PixelOverlayModelSub::doOverlay(uint8_t*) {
    if (overlayBufferIsDirty()) {
        flushOverlayBuffer();
    }
    if (!foundParent()) {
        return;
    }
    PixelOverlayModel* p = parent.load();
    // A changed parent gets the region again too, since its new pixels may have covered this
    // rectangle.
    if (!dataDirty && !p->needRefresh()) {
        return;
    }
    // The state before the mark goes, as for any model.
    const PixelOverlayState how = state.load();
    // Cleared before the copy, so a write during the push marks the data again for the next frame.
    dataDirty = false;
    p->setData(channelData, xOffset, yOffset, width, height, how);
}
