#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

// How an overlay model's data goes into the output frames.
enum class PixelOverlayState : uint8_t {
    Disabled = 0,
    Enabled = 1,
    Transparent = 2,
    TransparentRGB = 3,
};

// An overlay model as the outputs and the effect engine's strips see it: a
// named width x height RGB grid they look up, read and draw into, without
// knowing the overlay manager that owns it (PixelOverlayModel implements it).
//
// The first virtuals are the model's own plug-in-visible operations, in their
// fixed order (destructor, setState, doOverlay, the two setData); everything
// after them is appended, so the model's table keeps its layout.
class OverlayModel {
public:
    virtual ~OverlayModel() = default;
    // Any thread. Enables, disables or makes the model transparent.
    virtual void setState(const PixelOverlayState& state) = 0;
    // Channel-output thread: lays the model over the frame (channel 0 at
    // channelData) according to its state.
    virtual void doOverlay(uint8_t* channelData) = 0;
    // width x height x 3 RGB bytes, rows from the top left.
    virtual void setData(const uint8_t* rgb) = 0;
    // w x h x 3 bytes written at (x, y) as the state says (Disabled: nothing).
    virtual void setData(const uint8_t* rgb, int x, int y, int w, int h, const PixelOverlayState& state) = 0;

    virtual const std::string& getName() const noexcept = 0;
    virtual const std::string& getType() const noexcept = 0;
    virtual int getWidth() const noexcept = 0;
    virtual int getHeight() const noexcept = 0;
    // First channel, 0-based, and the number of channels.
    virtual int getStartChannel() const noexcept = 0;
    virtual int getChannelCount() const noexcept = 0;
    // The model's configuration as the model file describes it.
    virtual void toJson(Json::Value& result) const = 0;
    virtual PixelOverlayState getState() const noexcept = 0;

    // Marks the data changed. Pixels outside the grid are ignored.
    virtual void setPixelValue(int x, int y, int r, int g, int b) = 0;
    virtual void setBufferIsDirty(bool dirty = true) noexcept = 0;

    // The shared overlay buffer's width x height RGB pixels, created and
    // zeroed on first use (null when it cannot be made).
    virtual uint8_t* getOverlayBuffer() = 0;
    // Copies the overlay buffer into the model's data.
    virtual void flushOverlayBuffer() = 0;

protected:
    OverlayModel() = default;
    OverlayModel(const OverlayModel&) = default;
    OverlayModel& operator=(const OverlayModel&) = default;
};
