#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "PixelOverlay.h"
#include "overlays/ChannelModel.h"
#include "support/TestSupport.h"

namespace overlaytest {

// A media directory with a config directory and a log file; the overlay
// manager and the channel-output thread it may start are stopped after each
// test.
class OverlayFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void writeConfig(const std::string& name, const std::string& text);
    std::string log() const;
    static bool hasWarning(const std::string& text);
    // A model name no other test process uses, for the shared-memory names.
    static std::string uniqueName(const std::string& base);

    zuvtest::TempDir dir;
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
};

// The overlay effect thread's clock, moved only by the test (milliseconds).
extern std::atomic<int64_t> fakeNow;
int64_t fakeClock();

// The fixture with the effect thread on fakeClock, starting at 1000, and the
// model map loaded.
class ClockedOverlayFixture : public OverlayFixture {
protected:
    void SetUp() override;
};

// The same with the graphics library and the fonts, for text.
class TextOverlayFixture : public ClockedOverlayFixture {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
};

// A model's pixel as 0xRRGGBB.
uint32_t pixel(const PixelOverlayModel* m, int x, int y);

Json::Value json(const std::string& text);

} // namespace overlaytest
