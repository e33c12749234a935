#pragma once

#include <string>

#include "OverlayModel.h"

// Helpers of the outputs that draw into overlay models instead of sending.

// The "FB" model an output adds for a frame-buffer device when its
// configuration names no model. One output shows a device at a time; a model
// such an output added before for the same device and size is taken again
// once that output is gone (the outputs were set up again in this run).
// Main thread, during output set-up and teardown.
class FrameBufferModelClaim {
public:
    FrameBufferModelClaim() = default;
    ~FrameBufferModelClaim();
    FrameBufferModelClaim(const FrameBufferModelClaim&) = delete;
    FrameBufferModelClaim& operator=(const FrameBufferModelClaim&) = delete;

    // Adds the model, or takes the matching one an earlier output added.
    // False when a live output holds the name, a model of that name was
    // made otherwise, or the overlay manager refuses the description.
    bool claim(const std::string& name, const std::string& device, int width, int height, int pixelSize);

private:
    std::string m_name;
};

// The device text without a leading "/dev/".
std::string DeviceWithoutDevPrefix(const std::string& device);

// Enables a model for an output's Init and puts its earlier state back when
// the Init gives up, so a refused output leaves no model laid over the
// frames that nobody draws.
class ModelEnabler {
public:
    explicit ModelEnabler(OverlayModel* model);
    ~ModelEnabler();
    ModelEnabler(const ModelEnabler&) = delete;
    ModelEnabler& operator=(const ModelEnabler&) = delete;

    // The Init succeeded: the model stays enabled.
    void keep() noexcept { m_model = nullptr; }

private:
    OverlayModel* m_model;
    PixelOverlayState m_before;
};
