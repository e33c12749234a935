#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// How an overlay model's data goes into the output frames.
enum class PixelOverlayState : uint8_t {
    Disabled = 0,
    Enabled = 1,
    Transparent = 2,
    TransparentRGB = 3,
};

// A named width x height pixel grid laid over a range of channels.
class PixelOverlayModel {
public:
    virtual ~PixelOverlayModel() = default;

    const std::string& getName() const noexcept { return name; }
    int getWidth() const noexcept { return width; }
    int getHeight() const noexcept { return height; }
    // First channel, 0-based, and the number of channels.
    int getStartChannel() const noexcept { return startChannel; }
    int getChannelCount() const noexcept { return channelCount; }

    PixelOverlayState getState() const noexcept { return state.load(); }
    void setState(PixelOverlayState newState);

    // width x height x 3 RGB bytes, rows from the top left.
    void setData(const uint8_t* rgb);
    void clear();
    void clearOverlayBuffer();
    void flushOverlayBuffer();

protected:
    PixelOverlayModel() = default;

    std::string name;
    int width = 0;
    int height = 0;
    int startChannel = 0;
    int channelCount = 0;
    std::atomic<PixelOverlayState> state{ PixelOverlayState::Disabled };
};
