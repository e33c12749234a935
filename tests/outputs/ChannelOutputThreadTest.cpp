#include "channeloutputthread.h"
#include "ChannelOutputThreadHooks.h"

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

} // namespace
