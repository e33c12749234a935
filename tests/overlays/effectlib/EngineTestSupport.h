#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PixelOverlayModel.h"
#include "StripAdapter.h"
#include "overlays/OverlayTestSupport.h"

namespace enginetest {

// The engine's clock, moved by hand.
struct FakeClock {
    static std::atomic<int64_t> now;
    static int64_t read() { return now; }
    FakeClock(int64_t start = 100000) {
        now = start;
        setEngineClock(&FakeClock::read);
    }
    ~FakeClock() { setEngineClock(nullptr); }
    void advance(int64_t ms) { now += ms; }
};

// Models and strips on them; the clock is the fake one.
class EngineFixture : public overlaytest::OverlayFixture {
protected:
    void TearDown() override;

    // A width x height model with channels for every pixel, its overlay
    // buffer black.
    PixelOverlayModel& model(int width, int height);
    // A strip over the model in the static mode with red as colour 1,
    // popped off the stack again.
    std::unique_ptr<WS2812FXExt> makeStrip(PixelOverlayModel& m, int mapping = 0, int brightness = 128,
                                           uint8_t mode = 0, uint8_t palette = 0);

    // Blacks the model's overlay buffer and the picture of the current
    // strip when it draws on the model.
    static void clearPicture(PixelOverlayModel& m);
    // The overlay-buffer pixel as 0xRRGGBB, with the pixels of the current
    // strip, when it draws on the model, published first.
    static uint32_t pixel(PixelOverlayModel& m, int x, int y);
    // Every overlay-buffer pixel, rows from the top.
    static std::vector<uint32_t> pixels(PixelOverlayModel& m);
    // The indexes (x + y * width) of the pixels that are not black.
    static std::vector<int> litPixels(PixelOverlayModel& m);

    FakeClock clock;
    std::vector<std::unique_ptr<PixelOverlayModel>> models;
};

} // namespace enginetest
