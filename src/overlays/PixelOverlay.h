#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "httpserver/http_resource.h"

class PixelOverlayModel;

// Owns the pixel overlay models and lays the active ones over each frame.
class PixelOverlayManager : public httpserver::http_resource {
public:
    static PixelOverlayManager INSTANCE;

    // True while overlay models or range overlays are active; lock-free.
    bool hasActiveOverlays() const noexcept { return activeCount.load() > 0; }
    void doOverlays(uint8_t* channels);

    PixelOverlayModel* getModel(const std::string& name);
    void addAutoOverlayModel(const std::string& name, uint32_t startChannel, uint32_t channelCount,
                             uint32_t channelsPerNode, const std::string& orientation, const std::string& startCorner,
                             uint32_t stringCount, uint32_t strandsPerString);

    bool autoCreate = true;

private:
    PixelOverlayManager() = default;

    std::atomic<int> activeCount{ 0 };
};
