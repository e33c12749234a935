/*
 * Builds the models and strips the engine tests draw on and reads their pictures back. Models
 * belong to the fixture until they are cleared, while a strip belongs to the test and keeps a
 * pointer to its model, so it should not be used once the models are gone. Reading goes through
 * the model's overlay buffer, which a current strip on that model fills first by publishing.
 */
#include "overlays/effectlib/EngineTestSupport.h"

namespace enginetest {

std::atomic<int64_t> FakeClock::now{ 0 };

void EngineFixture::TearDown() {
    models.clear();
    OverlayFixture::TearDown();
}

PixelOverlayModel& EngineFixture::model(int width, int height) {
    // Counts on across the tests of one run, so no two models are given the same number in their
    // name.
    static int count = 0;
    const std::string name = uniqueName("engine" + std::to_string(count++));
    auto m = std::make_unique<PixelOverlayModel>(
        overlaytest::channelModel(name, 1, width * height * 3, height, 1, "horizontal", "TL"));
    EXPECT_EQ(m->getWidth(), width);
    EXPECT_EQ(m->getHeight(), height);
    m->clearOverlayBuffer();
    models.push_back(std::move(m));
    // The vector holds pointers, so this reference stays valid when later calls make it grow.
    return *models.back();
}

std::unique_ptr<WS2812FXExt> EngineFixture::makeStrip(PixelOverlayModel& m, int mapping, int brightness, uint8_t mode,
                                                      uint8_t palette) {
    auto s = std::make_unique<WS2812FXExt>(&m, mapping, brightness, mode, 128, 128, palette, 0xFF0000, 0x0000FF,
                                           0x000000, 128, 128, 16, false, false, false, "");
    WS2812FXExt::popCurrent();
    return s;
}

namespace {

// Strips publish their pixels into the model once a frame; a test that
// draws through the current strip reads the model as that frame would leave it.
void publishCurrentStripOf(PixelOverlayModel& m) {
    WS2812FXExt* s = WS2812FXExt::current();
    if (s && s->model == &m) {
        s->publish();
    }
}

} // namespace

void EngineFixture::clearPicture(PixelOverlayModel& m) {
    m.clearOverlayBuffer();
    WS2812FXExt* s = WS2812FXExt::current();
    if (s && s->model == &m) {
        // The strip keeps pixels of its own; if only the overlay buffer were cleared, the next
        // publish would bring the old picture back.
        for (uint16_t i = 0; i < s->busLength(); ++i) {
            s->busSetPixelColor(i, 0);
        }
    }
}

uint32_t EngineFixture::pixel(PixelOverlayModel& m, int x, int y) {
    publishCurrentStripOf(m);
    int r = 0, g = 0, b = 0;
    m.getOverlayPixelValue(x, y, r, g, b);
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
}

std::vector<uint32_t> EngineFixture::pixels(PixelOverlayModel& m) {
    publishCurrentStripOf(m);
    std::vector<uint32_t> out;
    for (int y = 0; y < m.getHeight(); ++y) {
        for (int x = 0; x < m.getWidth(); ++x) {
            out.push_back(pixel(m, x, y));
        }
    }
    return out;
}

std::vector<int> EngineFixture::litPixels(PixelOverlayModel& m) {
    publishCurrentStripOf(m);
    std::vector<int> out;
    for (int y = 0; y < m.getHeight(); ++y) {
        for (int x = 0; x < m.getWidth(); ++x) {
            if (pixel(m, x, y) != 0) {
                // In a model 4 wide, the pixel at x 1, y 2 is 1 + 2 × 4 = 9.
                out.push_back(x + y * m.getWidth());
            }
        }
    }
    return out;
}

} // namespace enginetest
