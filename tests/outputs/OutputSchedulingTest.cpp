#include "OutputScheduling.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

std::pair<int, int> schedulingOfThisThread() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return { policy, param.sched_priority };
}

// As the kernel has it: the C library keeps what its own calls set, and
// the output thread and these tests change it behind its back.
std::pair<int, int> kernelSchedulingOfThisThread() {
    sched_param param{};
    sched_getparam(0, &param);
    return { sched_getscheduler(0), param.sched_priority };
}

// Publishes from a thread of its own at the given scheduling, as the output
// thread does at each pass; false when the machine does not allow it.
bool publishAsOutputThread(int policy, int priority) {
    bool ok = false;
    std::thread t([&] {
        sched_param param{};
        param.sched_priority = priority;
        if (pthread_setschedparam(pthread_self(), policy, &param) != 0) {
            return;
        }
        OutputThreadScheduling().ask();
        ok = true;
    });
    t.join();
    return ok;
}

uint32_t packedScheduling(int policy, int priority) {
    return ((uint32_t)policy << 8) | (uint32_t)priority;
}

// `chrt -p` on the output thread changes it from outside, behind the C
// library's back: the next look at the kernel publishes the new scheduling.
// Given a real-time priority, the thread runs one above it, and its later
// looks still publish the one given.
TEST(OutputSchedulingPublish, ASchedulingChangedFromOutsideShowsAtTheNextLookAndTheThreadRunsAboveIt) {
    struct Seen {
        uint32_t published = 0;
        std::pair<int, int> own;
    };
    bool permitted = true;
    Seen normal, given, again, changed, top, back;
    OutputThreadScheduling scheduling;
    auto pass = [&scheduling](Seen& seen) {
        scheduling.ask();
        seen.published = PublishedOutputThreadScheduling();
        seen.own = kernelSchedulingOfThisThread();
    };
    auto setFromOutside = [&](int policy, int priority) {
        sched_param param{};
        param.sched_priority = priority;
        if (sched_setscheduler(0, policy, &param) != 0) {
            permitted = false;
        }
        return permitted;
    };
    std::thread t([&] {
        pass(normal);
        if (!setFromOutside(SCHED_FIFO, 10)) {
            return;
        }
        pass(given);
        pass(again);
        if (!setFromOutside(SCHED_RR, 20)) {
            return;
        }
        pass(changed);
        if (!setFromOutside(SCHED_FIFO, sched_get_priority_max(SCHED_FIFO))) {
            return;
        }
        pass(top);
        if (!setFromOutside(SCHED_OTHER, 0)) {
            return;
        }
        pass(back);
    });
    t.join();
    if (!permitted) {
        GTEST_SKIP() << "real-time scheduling is not permitted here";
    }
    const int max = sched_get_priority_max(SCHED_FIFO);
    EXPECT_EQ(normal.published, packedScheduling(SCHED_OTHER, 0));
    EXPECT_EQ(normal.own, std::make_pair(SCHED_OTHER, 0));
    EXPECT_EQ(given.published, packedScheduling(SCHED_FIFO, 10));
    EXPECT_EQ(given.own, std::make_pair(SCHED_FIFO, 11));
    EXPECT_EQ(again.published, packedScheduling(SCHED_FIFO, 10));
    EXPECT_EQ(again.own, std::make_pair(SCHED_FIFO, 11));
    EXPECT_EQ(changed.published, packedScheduling(SCHED_RR, 20));
    EXPECT_EQ(changed.own, std::make_pair(SCHED_RR, 21));
    // Nothing above the highest: it stays there.
    EXPECT_EQ(top.published, packedScheduling(SCHED_FIFO, max));
    EXPECT_EQ(top.own, std::make_pair(SCHED_FIFO, max));
    EXPECT_EQ(back.published, packedScheduling(SCHED_OTHER, 0));
    EXPECT_EQ(back.own, std::make_pair(SCHED_OTHER, 0));
}

// The passes of a frame do not ask the kernel: the first pass does, and the
// first one a second after it, which then sees a `chrt -p` from outside.
TEST(OutputSchedulingPublish, PassesAskTheKernelOnceASecond) {
    using Clock = OutputThreadScheduling::Clock;
    bool permitted = true;
    uint32_t first = 0, withinTheSecond = 0, afterIt = 0;
    std::pair<int, int> ownAfter;
    std::thread t([&] {
        OutputThreadScheduling scheduling;
        const Clock::time_point start = Clock::now();
        scheduling.pass(start);
        first = PublishedOutputThreadScheduling();
        sched_param param{};
        param.sched_priority = 5;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            permitted = false;
            return;
        }
        scheduling.pass(start + OutputThreadScheduling::ASK_INTERVAL / 2);
        withinTheSecond = PublishedOutputThreadScheduling();
        scheduling.pass(start + OutputThreadScheduling::ASK_INTERVAL);
        afterIt = PublishedOutputThreadScheduling();
        ownAfter = kernelSchedulingOfThisThread();
    });
    t.join();
    if (!permitted) {
        GTEST_SKIP() << "real-time scheduling is not permitted here";
    }
    EXPECT_EQ(first, packedScheduling(SCHED_OTHER, 0));
    EXPECT_EQ(withinTheSecond, packedScheduling(SCHED_OTHER, 0));
    EXPECT_EQ(afterIt, packedScheduling(SCHED_FIFO, 5));
    EXPECT_EQ(ownAfter, std::make_pair(SCHED_FIFO, 6));
}

struct SchedulingCase {
    int policy;
    int priority;
};

class OutputSchedulingFollowTest : public ::testing::TestWithParam<SchedulingCase> {};

// The feeder takes the scheduling the output thread was given (it runs one
// above), and goes back to its own when that is no longer real-time.
TEST_P(OutputSchedulingFollowTest, FeederRunsAtTheOutputThreadsGivenRealTimeSchedulingAndGoesBackAfter) {
    const SchedulingCase c = GetParam();
    if (!publishAsOutputThread(c.policy, c.priority)) {
        GTEST_SKIP() << "real-time scheduling is not permitted here";
    }
    ASSERT_EQ(PublishedOutputThreadScheduling(), packedScheduling(c.policy, c.priority));

    std::promise<std::pair<int, int>> raised, lowered, own;
    std::promise<void> outputWentNormal;
    std::future<void> goOn = outputWentNormal.get_future();
    std::thread feeder([&] {
        own.set_value(schedulingOfThisThread());
        OutputSchedulingFollower follower;
        follower.follow();
        raised.set_value(schedulingOfThisThread());
        if (goOn.wait_for(30s) != std::future_status::ready) {
            return;
        }
        follower.follow();
        lowered.set_value(schedulingOfThisThread());
    });
    auto ownFuture = own.get_future();
    auto raisedFuture = raised.get_future();
    ASSERT_EQ(raisedFuture.wait_for(30s), std::future_status::ready);
    const auto before = ownFuture.get();
    EXPECT_EQ(raisedFuture.get(), std::make_pair(c.policy, c.priority));

    // The output thread back at normal scheduling: so is the feeder.
    ASSERT_TRUE(publishAsOutputThread(SCHED_OTHER, 0));
    outputWentNormal.set_value();
    auto loweredFuture = lowered.get_future();
    ASSERT_EQ(loweredFuture.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(loweredFuture.get(), before);
    feeder.join();
}

INSTANTIATE_TEST_SUITE_P(Policies, OutputSchedulingFollowTest,
                         ::testing::Values(SchedulingCase{ SCHED_FIFO, 1 }, SchedulingCase{ SCHED_RR, 2 }));

} // namespace
