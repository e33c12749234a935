#include <gtest/gtest.h>

#include "ChannelOutputSetup.h"
#include "channeloutputthread.h"

namespace {

struct CorrectionCase {
    const char* what;
    int current;
    int master;
    int expectedSkip;
    int expectedDelay; // µs, with a nominal 50,000
};

class FrameCorrectionTest : public ::testing::TestWithParam<CorrectionCase> {};

} // namespace

// Nothing plays here, so the idle interval (50 ms by default) is the base.
TEST_P(FrameCorrectionTest, FollowsTheMastersFrame) {
    const CorrectionCase c = GetParam();
    SetChannelOutputRefreshRate(20);
    BridgeLightDelay = 50000;
    FrameSkip = 0;
    SetChannelOutputFrameNumber(c.current);
    CalculateNewChannelOutputDelayForFrame(c.master);
    EXPECT_EQ(c.expectedSkip, FrameSkip.load());
    EXPECT_EQ(c.expectedDelay, LightDelay.load());
    FrameSkip = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameCorrectionTest,
    ::testing::Values(CorrectionCase{ "SixBehind", 100, 106, 4, 49000 },   // skip 4, then 2% shorter
                      CorrectionCase{ "TenBehind", 100, 110, 10, 50000 },  // jump straight there
                      CorrectionCase{ "ThreeAhead", 100, 97, -1, 51000 },  // repeat one, 2% longer
                      CorrectionCase{ "OneAhead", 100, 99, 0, 50000 },     // close enough
                      CorrectionCase{ "InStep", 100, 100, 0, 50000 }),
    [](const auto& info) { return std::string(info.param.what); });

TEST(FrameTimingTest, DelayIsBoundedAndReturnsToNominal) {
    SetChannelOutputRefreshRate(20);
    BridgeLightDelay = 50000;
    SetChannelOutputFrameNumber(100);
    for (int i = 0; i < 40; i++) {
        CalculateNewChannelOutputDelayForFrame(104); // four behind, no skip
        FrameSkip = 0;
    }
    EXPECT_EQ(35000, LightDelay.load());
    CalculateNewChannelOutputDelayForFrame(100);
    EXPECT_EQ(50000, LightDelay.load());
}

// At 100 frames a second the tick is 10 ms: catching up may shorten it to a
// quarter, never to nothing (the output thread would spin).
TEST(FrameTimingTest, CatchingUpKeepsAQuarterOfAShortTick) {
    SetChannelOutputRefreshRate(100);
    BridgeLightDelay = 10000;
    SetChannelOutputFrameNumber(100);
    for (int i = 0; i < 100; i++) {
        CalculateNewChannelOutputDelayForFrame(104);
        FrameSkip = 0;
    }
    EXPECT_EQ(2500, LightDelay.load());
    CalculateNewChannelOutputDelayForFrame(100);
    EXPECT_EQ(10000, LightDelay.load());
}

TEST(FrameTimingTest, RefreshRateSetsTheTick) {
    SetChannelOutputRefreshRate(40);
    EXPECT_EQ(25000, LightDelay.load());
    EXPECT_EQ(25000, SequenceLightDelay.load());
    EXPECT_FLOAT_EQ(40.0f, GetChannelOutputRefreshRate());
    SetChannelOutputRefreshRate(0); // ignored
    EXPECT_EQ(25000, LightDelay.load());
}
