#include <cstdint>

#include <gtest/gtest.h>

#include "ChannelOutputSetup.h"
#include "ChannelOutputThreadHooks.h"
#include "MasterClock.h"
#include "channeloutputthread.h"

namespace {
// The output pump's state as the tests set it up and read it.
using Pump = OutputPump::ForTests;
} // namespace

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
    Pump::SetBridgeLightDelay(50000);
    Pump::SetFrameSkip(0);
    SetChannelOutputFrameNumber(c.current);
    CalculateNewChannelOutputDelayForFrame(c.master);
    EXPECT_EQ(c.expectedSkip, Pump::FrameSkip());
    EXPECT_EQ(c.expectedDelay, Pump::LightDelay());
    Pump::SetFrameSkip(0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameCorrectionTest,
                         ::testing::Values(CorrectionCase{ "SixBehind", 100, 106, 4, 49000 }, // skip 4, then 2% shorter
                                           CorrectionCase{ "TenBehind", 100, 110, 10, 50000 }, // jump straight there
                                           CorrectionCase{ "ThreeAhead", 100, 97, -1, 51000 }, // repeat one, 2% longer
                                           CorrectionCase{ "FarAhead", 1600, 0, -1,
                                                           100000 }, // a restarted master: two ticks at most
                                           CorrectionCase{ "OneAhead", 100, 99, 0, 50000 }, // close enough
                                           CorrectionCase{ "InStep", 100, 100, 0, 50000 }),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(FrameTimingTest, DelayIsBoundedAndReturnsToNominal) {
    SetChannelOutputRefreshRate(20);
    Pump::SetBridgeLightDelay(50000);
    SetChannelOutputFrameNumber(100);
    for (int i = 0; i < 40; i++) {
        CalculateNewChannelOutputDelayForFrame(104); // four behind, no skip
        Pump::SetFrameSkip(0);
    }
    EXPECT_EQ(35000, Pump::LightDelay());
    CalculateNewChannelOutputDelayForFrame(100);
    EXPECT_EQ(50000, Pump::LightDelay());
}

// At 100 frames a second the tick is 10 ms: catching up may shorten it to a
// quarter, never to nothing (the output thread would spin).
TEST(FrameTimingTest, CatchingUpKeepsAQuarterOfAShortTick) {
    SetChannelOutputRefreshRate(100);
    Pump::SetBridgeLightDelay(10000);
    SetChannelOutputFrameNumber(100);
    for (int i = 0; i < 100; i++) {
        CalculateNewChannelOutputDelayForFrame(104);
        Pump::SetFrameSkip(0);
    }
    EXPECT_EQ(2500, Pump::LightDelay());
    CalculateNewChannelOutputDelayForFrame(100);
    EXPECT_EQ(10000, Pump::LightDelay());
}

TEST(FrameTimingTest, RefreshRateSetsTheTick) {
    SetChannelOutputRefreshRate(40);
    EXPECT_EQ(25000, Pump::LightDelay());
    EXPECT_EQ(25000, Pump::SequenceLightDelay());
    EXPECT_FLOAT_EQ(40.0f, GetChannelOutputRefreshRate());
    SetChannelOutputRefreshRate(0); // ignored
    EXPECT_EQ(25000, Pump::LightDelay());
}

// A master that keeps saying it is a few frames behind lengthens the tick to
// at most two nominal ticks: the output never stops waiting for it.
TEST(FrameTimingTest, WaitingForAMasterBehindKeepsTheTickBounded) {
    SetChannelOutputRefreshRate(20);
    Pump::SetBridgeLightDelay(50000);
    SetChannelOutputFrameNumber(100);
    for (int i = 0; i < 200; i++) {
        CalculateNewChannelOutputDelayForFrame(92); // eight ahead: repeat one, 7% longer
        Pump::SetFrameSkip(0);
    }
    EXPECT_EQ(100000, Pump::LightDelay());
    CalculateNewChannelOutputDelayForFrame(100);
    EXPECT_EQ(50000, Pump::LightDelay());
}

// The sequence's own correction, taken just as the sequence ended, leaves the
// interval and the frames alone: it must not set the idle interval, which
// the output thread's spare pass would wait before the next loop began.
TEST(FrameTimingTest, ASequenceCorrectionAfterTheEndChangesNothing) {
    SetChannelOutputRefreshRate(20);
    Pump::SetBridgeLightDelay(300000);
    Pump::SetFrameSkip(0);
    SetChannelOutputFrameNumber(100);
    CalculateNewChannelOutputDelayForSequenceFrame(100);
    EXPECT_EQ(50000, Pump::LightDelay());
    CalculateNewChannelOutputDelayForSequenceFrame(110);
    EXPECT_EQ(50000, Pump::LightDelay());
    EXPECT_EQ(0, Pump::FrameSkip());
    Pump::SetBridgeLightDelay(50000);
}

// The longest idle interval the setting takes (about 35 minutes), lengthened
// for a master that is behind, stays an interval: it never wraps negative,
// which would have the output thread spin.
TEST(FrameTimingTest, TheLongestIdleIntervalLengthensWithoutWrapping) {
    SetChannelOutputRefreshRate(20);
    Pump::SetBridgeLightDelay(2147483000);
    Pump::SetLightDelay(2147483000);
    Pump::SetFrameSkip(0);
    SetChannelOutputFrameNumber(100);
    CalculateNewChannelOutputDelayForFrame(92);
    EXPECT_EQ(INT32_MAX, Pump::LightDelay());
    Pump::SetFrameSkip(0);
    Pump::SetBridgeLightDelay(50000);
    SetChannelOutputRefreshRate(20);
}

// Frames near the end of the int range from a master's packet neither wrap
// the skip nor the delay.
TEST(FrameTimingTest, FarFramesDoNotOverflow) {
    SetChannelOutputRefreshRate(20);
    Pump::SetBridgeLightDelay(50000);
    SetChannelOutputFrameNumber(100);
    CalculateNewChannelOutputDelayForFrame(INT32_MAX);
    EXPECT_EQ(INT32_MAX - 100, Pump::FrameSkip());
    EXPECT_EQ(50000, Pump::LightDelay());
    Pump::SetFrameSkip(0);
}

namespace {

// A remote's tick against its master's, 40 frames a second (25 ms).
struct TickCase {
    const char* what;
    int64_t latenessUs;
    int64_t expectedShiftUs;
    int expectedSkip;
};

class MasterTickTest : public ::testing::TestWithParam<TickCase> {};

} // namespace

TEST_P(MasterTickTest, LinesTheTickUpWithTheMasters) {
    const TickCase c = GetParam();
    const TickCorrection t = CorrectTickTowardsMaster(c.latenessUs, 25000);
    EXPECT_EQ(c.expectedShiftUs, t.shiftUs);
    EXPECT_EQ(c.expectedSkip, t.frameSkip);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MasterTickTest,
    ::testing::Values(TickCase{ "InStep", 150, 0, 0 },            // the two machines' wake-ups
                      TickCase{ "SlightlyLate", 2000, -1000, 0 }, // half the way: one sample may be a late master
                      TickCase{ "SlightlyEarly", -2000, 1000, 0 }, TickCase{ "Late", 12000, -6000, 0 },
                      TickCase{ "HalfAFrameLate", 12500, -12500, 0 },    // the whole way at once from here
                      TickCase{ "MostOfAFrameLate", 20000, 5000, 1 },    // skip one, wait the rest
                      TickCase{ "TwelveFramesLate", 303000, -3000, 12 }, // a stopped remote catching up
                      TickCase{ "Early", -12000, 6000, 0 },
                      TickCase{ "AFrameEarly", -25000, 25000, 0 },   // hold the frame
                      TickCase{ "FramesEarly", -600000, 600000, 0 }, // still a hold, under a second
                      TickCase{ "FarEarly", -2010000, 10000, -80 }), // a master that went back
    [](const auto& info) { return std::string(info.param.what); });

TEST(MasterTickTest, LatenessCountsFromTheMastersTickForTheSameFrame) {
    // The master was at frame 100 (2.5 s) when its packet arrived at 10 s.
    const MasterSample sample{ 2500000, 10000000 };
    EXPECT_EQ(0, RemoteTickLateness(10100000, 104, sample, 25000));
    EXPECT_EQ(3000, RemoteTickLateness(10103000, 104, sample, 25000));
    EXPECT_EQ(-25000, RemoteTickLateness(10100000, 105, sample, 25000));
    // A remote offset moves the master's place by a part of a frame.
    const MasterSample ahead{ 2512500, 10000000 };
    EXPECT_EQ(12500, RemoteTickLateness(10100000, 104, ahead, 25000));
    // Without a frame time nothing moves.
    const TickCorrection none = CorrectTickTowardsMaster(500000, 0);
    EXPECT_EQ(0, none.shiftUs);
    EXPECT_EQ(0, none.frameSkip);
}

// A pass that woke late while keeping a timeline: the frame it holds stays
// due until the next tick has come; from then on it and every frame due
// since are skipped.
TEST(MasterTickTest, ALateWakeMissesTheTicksThatWentBy) {
    EXPECT_EQ(0, FramesMissedByLateWake(0, 25000));
    EXPECT_EQ(0, FramesMissedByLateWake(24999, 25000)); // late, but still its own frame's turn
    EXPECT_EQ(1, FramesMissedByLateWake(25000, 25000));
    EXPECT_EQ(1, FramesMissedByLateWake(49999, 25000));
    EXPECT_EQ(4, FramesMissedByLateWake(100000, 25000));  // a core taken away for 100 ms
    EXPECT_EQ(20, FramesMissedByLateWake(510000, 25000)); // a stopped process
    EXPECT_EQ(0, FramesMissedByLateWake(500000, 0));
}

namespace {

// The master's position 0 on the remote's clock, as a sample puts it.
int64_t masterStartOf(const MasterSample& s) {
    return s.receivedAtUs - s.positionUs;
}

} // namespace

// The master started at 10 s on the remote's clock; its packets say where it
// is, and arrive when they arrive.
TEST(MasterTimelineTest, ALatePacketDoesNotHoldTheRemoteBack) {
    MasterTimeline timeline;
    EXPECT_EQ(10000000, masterStartOf(timeline.add({ 1000000, 11000000 })));
    // Left 300 ms late: the master is where the first sample said.
    const MasterSample late = timeline.add({ 1250000, 11550000 });
    EXPECT_EQ(10000000, masterStartOf(late));
    EXPECT_EQ(1250000, late.positionUs);
    // One that came sooner than the first is truer still.
    EXPECT_EQ(9998000, masterStartOf(timeline.add({ 1700000, 11698000 })));
    EXPECT_EQ(9998000, masterStartOf(timeline.add({ 1950000, 11960000 })));
}

TEST(MasterTimelineTest, AMasterThatWentBackIsFollowedAtOnce) {
    MasterTimeline timeline;
    timeline.add({ 5000000, 15000000 });
    // Two seconds back, then a tenth of a second back.
    EXPECT_EQ(12250000, masterStartOf(timeline.add({ 3000000, 15250000 })));
    EXPECT_EQ(12600000, masterStartOf(timeline.add({ 2900000, 15500000 })));
    // A reset (a new show) forgets the samples.
    timeline.reset();
    EXPECT_EQ(15250000, masterStartOf(timeline.add({ 500000, 15750000 })));
}

// A master that stood still and goes on from where it was: followed once two
// packets say so (one alone may have come late), or at once after more
// than a second.
TEST(MasterTimelineTest, AMasterThatStoodStillIsFollowed) {
    MasterTimeline timeline;
    timeline.add({ 5000000, 15000000 });
    EXPECT_EQ(10000000, masterStartOf(timeline.add({ 5250000, 15750000 })));
    EXPECT_EQ(10500000, masterStartOf(timeline.add({ 5500000, 16000000 })));
    EXPECT_EQ(10500000, masterStartOf(timeline.add({ 5600000, 16100000 })));
    EXPECT_EQ(12000000, masterStartOf(timeline.add({ 5700000, 17700000 })));
}

// A master that jumps ahead is followed at once; many samples within the
// second neither overflow nor lose the earliest.
TEST(MasterTimelineTest, AMasterThatJumpedAheadIsFollowedAtOnce) {
    MasterTimeline timeline;
    timeline.add({ 1000000, 11000000 });
    EXPECT_EQ(8000000, masterStartOf(timeline.add({ 3100000, 11100000 })));
    for (int i = 0; i < 100; ++i) {
        const int64_t at = 11100000 + 5000 * (i + 1);
        EXPECT_EQ(8000000, masterStartOf(timeline.add({ at - 8000000 - 1000, at })));
    }
}

// A master that follows its media runs slower than its sequence's rate for
// seconds at a time; its packets, one every 250 ms, all on time. Once the
// remote has seen a second of them it follows the master where it is, not
// where it was a second ago (at 10% slow that put the remote four frames of
// 25 ms ahead), and a packet that comes 60 ms late moves it no further than
// the master drifts in those 60 ms.
TEST(MasterTimelineTest, AMasterRunningSlowIsFollowedWhereItIs) {
    for (const double rate : { 0.97, 0.9, 0.6 }) {
        SCOPED_TRACE(rate);
        MasterTimeline timeline;
        auto positionAt = [rate](int64_t t) { return (int64_t)((double)(t - 10000000) * rate); };
        for (int64_t t = 10500000; t <= 14000000; t += 250000) {
            const int64_t start = masterStartOf(timeline.add({ positionAt(t), t }));
            if (t >= 11500000) {
                EXPECT_NEAR(t - positionAt(t), start, 1000) << t;
            }
        }
        const int64_t t = 14250000;
        const MasterSample late = timeline.add({ positionAt(t), t + 60000 });
        EXPECT_NEAR(t - positionAt(t), masterStartOf(late), 1000 + (1.0 - rate) * 60000);
        // And the one after it, on time, is followed exactly.
        EXPECT_NEAR(t + 250000 - positionAt(t + 250000),
                    masterStartOf(timeline.add({ positionAt(t + 250000), t + 250000 })), 1000);
    }
}
