#include "channeloutputthread.h"
#include "ChannelOutputThreadHooks.h"
#include "FrameSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

class ChannelOutputThreadStartTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetChannelOutputStartHook({});
        StopChannelOutputThread();
    }
};

// Nothing plays, so the thread goes idle after its spare pass. A start
// whose wake-up the idle thread takes, and which goes idle again before the
// (loaded) caller looks, has been served: the caller returns at once
// instead of waiting out the idle time-out for the thread to end and
// starting another.
TEST_F(ChannelOutputThreadStartTest, AStartWhoseWakeUpTheThreadTookReturnsEvenIfTheThreadIsIdleAgain) {
    StartChannelOutputThread();
    ASSERT_TRUE(zuvtest::waitFor([] { return ChannelOutputThreadIdleWaits() >= 1 && ThreadIsExiting; }, 10s));
    const uint64_t started = ChannelOutputThreadsStarted();
    const uint64_t idle = ChannelOutputThreadIdleWaits();

    std::atomic<bool> idleAgain{ false };
    SetChannelOutputStartHook([&] {
        idleAgain = zuvtest::waitFor([idle] { return ChannelOutputThreadIdleWaits() > idle; }, 10s);
    });
    StartChannelOutputThread();
    SetChannelOutputStartHook({});

    ASSERT_TRUE(idleAgain) << "the thread never took the wake-up and went idle again";
    EXPECT_EQ(ChannelOutputThreadsStarted(), started) << "the caller waited for the idle thread to end";
    EXPECT_TRUE(ChannelOutputThreadIsRunning());
}

// While the thread runs the main loop sleeps without looking for reasons to
// start it; the thread that ends wakes the loop to look again.
TEST_F(ChannelOutputThreadStartTest, TheThreadThatEndsWakesTheMainLoop) {
    StartChannelOutputThread();
    ASSERT_TRUE(zuvtest::waitFor([] { return ChannelOutputThreadIsRunning() != 0; }, 10s));
    zuvtest::mainLoopWokenWithin(0ms);
    ASSERT_FALSE(zuvtest::mainLoopWokenWithin(0ms)) << "woken while the thread runs";
    ASSERT_EQ(StopChannelOutputThread(), 0);
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(10s));
}

// Something to show while it wants to, so that the thread keeps ticking;
// counts the passes that ask it.
class CountingSource : public FrameSource {
public:
    bool wantsOutput() const override {
        asked++;
        return wants;
    }
    std::atomic<bool> wants{ true };
    mutable std::atomic<uint64_t> asked{ 0 };
};

// Sets the thread's tick intervals for one test. Whatever fails, the thread
// ends before the test's source goes, and the intervals come back.
class TickIntervals {
public:
    explicit TickIntervals(int microseconds) {
        BridgeLightDelay = microseconds;
        LightDelay = microseconds;
    }
    ~TickIntervals() {
        StopChannelOutputThread();
        BridgeLightDelay = m_bridgeDelay;
        LightDelay = m_lightDelay;
    }
    TickIntervals(const TickIntervals&) = delete;
    TickIntervals& operator=(const TickIntervals&) = delete;

private:
    int m_bridgeDelay = BridgeLightDelay, m_lightDelay = LightDelay;
};

// Sets the margin before each tick in which the thread watches the clock
// instead of sleeping, for one test; the learnt one comes back after it.
class WakeMargin {
public:
    explicit WakeMargin(std::chrono::microseconds margin) {
        SetChannelOutputWakeMargin(margin);
    }
    ~WakeMargin() {
        StopChannelOutputThread();
        SetChannelOutputWakeMargin(-1us);
    }
    WakeMargin(const WakeMargin&) = delete;
    WakeMargin& operator=(const WakeMargin&) = delete;
};

// Between ticks the thread waits for the next one, and a forced frame or a
// stop ends that wait at once, whether the thread sleeps or watches the
// clock before its tick: with a tick a minute away, each forced frame is a
// pass of its own and the stop ends the thread within its grace.
TEST_F(ChannelOutputThreadStartTest, AForcedFrameAndAStopEndTheWaitForTheNextTick) {
    const struct {
        const char* wait;
        std::chrono::microseconds margin;
    } cases[] = {
        { "asleep (no margin at normal priority)", -1us },
        { "watching the clock the whole minute", 60s },
        { "asleep, then watching the clock", 59s },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait);
        CountingSource source;
        FrameSourceRegistration registration(source);
        TickIntervals minute(60000000);
        WakeMargin margin(c.margin);
        StartChannelOutputThread();
        ASSERT_TRUE(zuvtest::waitFor([&] { return source.asked > 0; }, 10s));
        // Some of these come while the thread waits, some while it passes.
        for (int i = 0; i < 20; i++) {
            const uint64_t before = source.asked;
            ForceChannelOutputNow();
            ASSERT_TRUE(zuvtest::waitFor([&] { return source.asked > before; }, 10s)) << "forced frame " << i;
        }
        EXPECT_EQ(StopChannelOutputThread(), 0) << "the stop waited for the next tick";
    }
}

// A source that wants output keeps the thread ticking pass after pass,
// though nothing plays; once it wants none, the thread goes idle after its
// spare pass.
TEST_F(ChannelOutputThreadStartTest, ASourceThatWantsOutputKeepsTheThreadTickingUntilItWantsNone) {
    CountingSource source;
    FrameSourceRegistration registration(source);
    TickIntervals fast(2000);
    StartChannelOutputThread();
    ASSERT_TRUE(zuvtest::waitFor([] { return ChannelOutputThreadIsRunning() != 0; }, 10s));
    const uint64_t idle = ChannelOutputThreadIdleWaits();
    const uint64_t asked = source.asked;
    // Far more passes than the spare one a thread with nothing to do makes.
    ASSERT_TRUE(zuvtest::waitFor([&] { return source.asked >= asked + 20; }, 10s)) << "the thread stopped ticking";
    EXPECT_EQ(ChannelOutputThreadIdleWaits(), idle) << "the thread went idle while the source wanted output";

    source.wants = false;
    EXPECT_TRUE(zuvtest::waitFor([idle] { return ChannelOutputThreadIdleWaits() > idle; }, 10s))
        << "the thread kept ticking with nothing to show";
}

} // namespace
