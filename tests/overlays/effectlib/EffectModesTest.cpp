// Every effect mode of the engine, drawn frame after frame on models of four
// shapes: a single pixel, a long strip, a small and the largest square
// matrix. Each must light the model, and each but the static mode must
// change it over time (a single pixel only has to light up).
//
// The largest matrix costs about 24 ms a frame under the sanitizers, so it
// draws 14 frames 150 ms apart instead of 200 frames 25 ms apart (200 would
// take some seven minutes); the per-mode frame cost is measured in
// bench/overlays/EffectModesBench.cpp.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <gtest/gtest.h>

#include "PixelOverlayModel.h"
#include "overlays/effectlib/EngineTestSupport.h"

using enginetest::EngineFixture;

namespace {

struct Shape {
    int width;
    int height;
    int frames;
    int stepMs;
};

class EffectModesTest : public EngineFixture, public ::testing::WithParamInterface<Shape> {};

TEST_P(EffectModesTest, EveryModeLightsAndMovesTheModel) {
    const Shape shape = GetParam();
    PixelOverlayModel& m = model(shape.width, shape.height);
    const size_t bytes = size_t(shape.width) * shape.height * 3;
    std::vector<int> modes;
    {
        auto probe = makeStrip(m);
        for (int id = 0; id < probe->getModeCount(); ++id) {
            if (std::string(probe->getModeData(uint8_t(id))) != "RSVD") {
                modes.push_back(id);
            }
        }
    }
    ASSERT_GE(modes.size(), 60u);

    for (int id : modes) {
        m.clearOverlayBuffer();
        // As an effect starts with its default arguments: colour 3 is colour 1.
        auto s = std::make_unique<WS2812FXExt>(&m, 0, 128, uint8_t(id), 128, 128, 0, 0xFF0000, 0x0000FF, 0xFF0000, 128,
                                               128, 16, false, false, false, "Hi");
        WS2812FXExt::popCurrent();
        bool lit = false;
        std::unordered_set<size_t> frames;
        for (int f = 0; f < shape.frames; ++f) {
            clock.advance(shape.stepMs);
            ASSERT_TRUE(s->serve());
            const std::string_view picture(reinterpret_cast<const char*>(m.getOverlayBuffer()), bytes);
            if (!lit) {
                lit = picture.find_first_not_of('\0') != std::string_view::npos;
            }
            if (frames.size() < 3) {
                frames.insert(std::hash<std::string_view>{}(picture));
            }
        }
        const std::string what = "mode " + std::to_string(id) + " (" + s->getModeData(uint8_t(id)) + ")";
        EXPECT_TRUE(lit) << what << " left the model black";
        if (id != 0 && shape.width * shape.height > 1) {
            EXPECT_GE(frames.size(), 2u) << what << " never changed the model";
        }
        s.reset();
        EXPECT_EQ(Segment::getUsedSegmentData(), 0u) << what << " left effect data behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EffectModesTest,
                         ::testing::Values(Shape{ 1, 1, 200, 25 }, Shape{ 1, 300, 200, 25 }, Shape{ 16, 16, 200, 25 },
                                           Shape{ 255, 255, 14, 150 }),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

} // namespace
