#pragma once

#include <string>

// One overlay model: a named grid of pixels laid over a range of channels of
// the channel-data buffer. The overlay manager owns the models.
class PixelOverlayModel {
public:
    virtual ~PixelOverlayModel() = default;

    const std::string& getName() const noexcept { return name; }
    // The model's first channel, 0-based.
    int getStartChannel() const noexcept { return startChannel; }
    int getChannelCount() const noexcept { return channelCount; }

protected:
    PixelOverlayModel() = default;

    std::string name;
    int startChannel = 0;
    int channelCount = 0;
};
