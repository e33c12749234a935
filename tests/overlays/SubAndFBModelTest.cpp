// "Sub" models pushing their rectangles into their parents, and "FB" models
// showing their pictures on (memory) displays.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelLimits.h"
#include "FrameBuffer.h"
#include "MemoryDisplayDevice.h"
#include "PixelOverlayModelFB.h"
#include "overlays/OverlayTestSupport.h"

using overlaytest::channelModel;
using overlaytest::json;
using overlaytest::OverlayFixture;
using overlaytest::pixel;
using zuvtest::waitFor;

namespace {

// Fills the output frames beforehand, so a channel that still reads 7 was not written. The fills
// used here give 0, 255 or other values than 7.
constexpr uint8_t SEQUENCE = 7;

// Runs regions through the manager against one parent matrix. The frame lives as long as the test,
// so what several steps write adds up in it.
class SubModelTest : public OverlayFixture {
protected:
    void SetUp() override {
        OverlayFixture::SetUp();
        // 64 x 32 from the bottom left, so the node map is not the identity.
        parent = manager.addModel(channelModel(uniqueName("Matrix"), 11, 64 * 32 * 3, 32, 1, "horizontal", "BL"));
        ASSERT_NE(parent, nullptr);
    }
    // Puts the JSON together from text and lets the manager create the model. The parent is given
    // by name, so a test can also name one that does not exist.
    PixelOverlayModel* addSub(int w, int h, int x, int y, const std::string& parentName) {
        return manager.addModel(json(R"({"Name": ")" + uniqueName("Region") + R"(", "Type": "Sub", "Width": )" +
                                     std::to_string(w) + R"(, "Height": )" + std::to_string(h) + R"(, "XOffset": )" +
                                     std::to_string(x) + R"(, "YOffset": )" + std::to_string(y) + R"(, "Parent": ")" +
                                     parentName + R"("})"));
    }
    void step() { manager.doOverlays(frame.data(), false); }
    // Both ranges are half open: columns 20 to 29 and rows 4 to 8, the 10 x 5 region at 20, 4.
    bool inRegion(int x, int y) const { return x >= 20 && x < 30 && y >= 4 && y < 9; }
    size_t occurrences(const std::string& text) const {
        const std::string l = log();
        size_t n = 0;
        // The search resumes one character after the last match, and ends when find returns npos.
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    PixelOverlayModel* parent = nullptr;
    std::vector<uint8_t> frame = std::vector<uint8_t>(ZUV_MAX_CHANNELS, SEQUENCE);
};

// A 10 x 5 region at 20, 4 of a 64 x 32 parent, filled red and enabled,
// reaches the parent's pixels at the next frame; with the parent disabled
// only the region's channels reach the output.
TEST_F(SubModelTest, RegionReachesTheParentAndOnlyItsChannelsTheFrame) {
    // The parent itself is never enabled in this test; the region alone has to make the manager
    // active and get its picture into the parent.
    PixelOverlayModel* sub = addSub(10, 5, 20, 4, parent->getName());
    ASSERT_NE(sub, nullptr);
    sub->fillData(255, 0, 0);
    sub->setState(PixelOverlayState::Enabled);
    EXPECT_TRUE(manager.hasActiveOverlays());
    step();
    int changed = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(pixel(parent, x, y), inRegion(x, y) ? 0xFF0000u : 0u) << x << "," << y;
        }
    }
    // The parent starts at channel 11, counted from 1, so its first byte is frame[10]. Inside the
    // region the zero green and blue bytes differ from 7 as well as the red 255, which makes 50
    // pixels x 3 = 150 changed channels.
    const uint8_t* data = parent->getChannelData();
    for (int ch = 0; ch < parent->getChannelCount(); ++ch) {
        const uint8_t out = frame[10 + ch];
        if (out != SEQUENCE) {
            ++changed;
            EXPECT_EQ(out, data[ch]) << ch;
        }
    }
    EXPECT_EQ(changed, 10 * 5 * 3) << "the region's channels, no others";
    // The last channel before the parent's start, which an offset one too low would overwrite.
    EXPECT_EQ(frame[9], SEQUENCE);

    sub->setState(PixelOverlayState::Disabled);
    EXPECT_FALSE(manager.hasActiveOverlays()) << "the last region gone, the parent is dark again";
}

TEST_F(SubModelTest, RegionStaysOnTopAndTransparentBlackShowsTheParent) {
    PixelOverlayModel* sub = addSub(10, 5, 20, 4, parent->getName());
    ASSERT_NE(sub, nullptr);
    parent->setState(PixelOverlayState::Enabled);
    // Columns 0 to 4 get red 200, columns 5 to 9 stay black. The index is row x 10 + column, times
    // 3 bytes a pixel.
    std::vector<uint8_t> half(10 * 5 * 3, 0);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            half[(y * 10 + x) * 3] = 200;
        }
    }
    sub->setData(half.data());
    sub->setState(PixelOverlayState::Transparent);
    // Blue 90 is 0x5A and red 200 is 0xC8, so the left half becomes 0xC8005A and the right half
    // keeps the parent's 0x00005A.
    parent->fillData(0, 0, 90);
    step();
    for (int y = 4; y < 9; ++y) {
        for (int x = 20; x < 30; ++x) {
            // Transparent: each non-zero channel of the region wins.
            ASSERT_EQ(pixel(parent, x, y), x < 25 ? 0xC8005Au : 0x5Au) << x << "," << y;
        }
    }
    // The parent redrawn: the region is pushed again over it.
    parent->fillData(0, 60, 0);
    step();
    // Red 0xC8 comes from the region and green 0x3C from the new parent picture; the blue of the
    // first picture must be gone. The other two points lie in the black half of the region and
    // just left of it.
    EXPECT_EQ(pixel(parent, 20, 4), 0xC83C00u);
    EXPECT_EQ(pixel(parent, 29, 8), 0x003C00u);
    EXPECT_EQ(pixel(parent, 19, 4), 0x003C00u);
}

TEST_F(SubModelTest, MissingParentIsReportedAtEachStepAndChangesNothing) {
    PixelOverlayModel* sub = addSub(4, 4, 0, 0, "no-such-model");
    ASSERT_NE(sub, nullptr);
    sub->fillData(255, 255, 255);
    sub->setState(PixelOverlayState::Enabled);
    // Taken after the region is enabled, so the difference counts just the messages of the two
    // steps.
    const size_t before = occurrences("Unable to find parent");
    step();
    step();
    EXPECT_EQ(occurrences("Unable to find parent"), before + 2);
    // Covers the ten channels before the parent, its 6144 channels and ten more behind it.
    EXPECT_TRUE(std::all_of(frame.begin(), frame.begin() + 64 * 32 * 3 + 20, [](uint8_t b) { return b == SEQUENCE; }));
    EXPECT_FALSE(parent->hasChildren());
}

// A region that does not fit: said once as a warning, refused at each push.
TEST_F(SubModelTest, RegionOutsideTheParentIsRefused) {
    // 60 + 10 is past the width of 64 and 30 + 5 past the height of 32, yet a 4 x 2 corner would
    // still overlap the parent.
    PixelOverlayModel* sub = addSub(10, 5, 60, 30, parent->getName());
    ASSERT_NE(sub, nullptr);
    sub->fillData(255, 0, 0);
    sub->setState(PixelOverlayState::Enabled);
    step();
    EXPECT_TRUE(hasWarning("Sub model " + sub->getName() + " (10x5 at 60,30) does not fit inside its parent " +
                           parent->getName() + " (64x32)"));
    EXPECT_NE(log().find("Error: region is out of bounds"), std::string::npos);
    // The region is not clipped: x 60 to 63 of the last row lie in the overlap and must stay black
    // too.
    for (int x = 56; x < 64; ++x) {
        EXPECT_EQ(pixel(parent, x, 31), 0u);
    }
}

class FBModelTest : public OverlayFixture {
protected:
    // The extra text goes straight behind the device name, so it has to start with a comma. The
    // cast gives nullptr when no model was created or it has another type, which the callers
    // check. The device name is kept for the warning text.
    PixelOverlayModelFB* addScreen(const std::string& extra) {
        device = uniqueName("memory-screen");
        return dynamic_cast<PixelOverlayModelFB*>(
            manager.addModel(json(R"({"Name": ")" + uniqueName("Screen") + R"(", "Type": "FB", "Width": 16, "Height": 8,
                    "PixelSize": 2, "Device": ")" +
                                  device + "\"" + extra + "}")));
    }
    std::string device;
    std::vector<uint8_t> frame = std::vector<uint8_t>(4096, SEQUENCE);
};

// The picture goes to the display, not to the frame; the display is drawn
// again only when the picture changed or regions lie on the model.
TEST_F(FBModelTest, PictureReachesTheDisplayWhenItChanges) {
    PixelOverlayModelFB* m = addScreen(R"(, "BitsPerPixel": 24)");
    ASSERT_NE(m, nullptr);
    FrameBuffer* fb = m->getFrameBuffer();
    ASSERT_NE(fb, nullptr);
    auto* display = dynamic_cast<MemoryDisplayDevice*>(fb->Display());
    ASSERT_NE(display, nullptr);
    // 16 x 8 display pixels at a pixel size of 2 make a model of 8 x 4.
    EXPECT_EQ(m->getWidth(), 8);
    EXPECT_EQ(m->getHeight(), 4);

    m->fillData(10, 20, 30);
    m->setState(PixelOverlayState::Enabled);
    manager.doOverlays(frame.data(), false);
    // The display may finish after doOverlays has returned, so the test waits for both the show
    // and the end of the work before it reads the page.
    ASSERT_TRUE(waitFor([&] { return display->Shows() == 1 && !fb->Busy(); }));
    const uint8_t* page = fb->PageAddress(display->ShownPage());
    // Goes over display pixels, not model pixels: each model pixel must fill a 2 x 2 block. The
    // page holds blue, green, red, so the fill 10, 20, 30 reads 30, 20, 10. Rows are LineLength
    // bytes apart.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            const uint8_t* p = page + y * fb->LineLength() + x * 3;
            ASSERT_EQ(std::vector<uint8_t>(p, p + 3), (std::vector<uint8_t>{ 30, 20, 10 })) << x << "," << y;
        }
    }
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == SEQUENCE; }));

    manager.doOverlays(frame.data(), false);
    manager.doOverlays(frame.data(), false);
    // With no drawing under way, the count below can be checked without waiting.
    EXPECT_FALSE(fb->Busy());
    EXPECT_EQ(display->Shows(), 1) << "nothing changed, nothing drawn";

    // The picture itself is not touched here; the region alone must cause the second show.
    m->setChildState("part", PixelOverlayState::Enabled, 0, 0, 2, 2);
    manager.doOverlays(frame.data(), false);
    EXPECT_TRUE(waitFor([&] { return display->Shows() == 2; })) << "regions redraw every frame";
    m->setChildState("part", PixelOverlayState::Disabled, 0, 0, 2, 2);
    m->setState(PixelOverlayState::Disabled);
}

TEST_F(FBModelTest, UnusableDeviceLeavesAModelThatStaysDisabled) {
    PixelOverlayModelFB* m = addScreen(R"(, "BitsPerPixel": 8)");
    ASSERT_NE(m, nullptr) << "the model exists anyway";
    EXPECT_EQ(m->getFrameBuffer(), nullptr);
    EXPECT_NE(log().find("Error initialzing underlying FrameBuffer for Pixel Overlay Model '" + m->getName() + "'"),
              std::string::npos);
    EXPECT_TRUE(hasWarning("Could not initialize framebuffer for " + device));
    m->fillData(1, 2, 3);
    m->setState(PixelOverlayState::Enabled);
    EXPECT_EQ(m->getState(), PixelOverlayState::Disabled);
    EXPECT_FALSE(manager.hasActiveOverlays());
    EXPECT_NE(log().find("has no usable display and stays disabled"), std::string::npos);
    // Called directly, because the manager has no active overlay to draw; even then the frame must
    // stay as it was.
    m->doOverlay(frame.data());
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == SEQUENCE; }));
}

} // namespace
