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
        PublishOutputThreadScheduling();
        ok = true;
    });
    t.join();
    return ok;
}

// `chrt -p` on the output thread changes it from outside, behind the C
// library's back: the next pass publishes the new scheduling.
TEST(OutputSchedulingPublish, ASchedulingChangedFromOutsideShowsAtTheNextPass) {
    bool permitted = true;
    uint32_t before = 0, after = 0;
    std::thread t([&] {
        PublishOutputThreadScheduling();
        before = PublishedOutputThreadScheduling();
        sched_param param{};
        param.sched_priority = 10;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            permitted = false;
            return;
        }
        PublishOutputThreadScheduling();
        after = PublishedOutputThreadScheduling();
    });
    t.join();
    if (!permitted) {
        GTEST_SKIP() << "real-time scheduling is not permitted here";
    }
    EXPECT_EQ(before, (uint32_t)SCHED_OTHER << 8);
    EXPECT_EQ(after, ((uint32_t)SCHED_FIFO << 8) | 10u);
}

struct SchedulingCase {
    int policy;
    int priority;
};

class OutputSchedulingFollowTest : public ::testing::TestWithParam<SchedulingCase> {};

TEST_P(OutputSchedulingFollowTest, FeederRunsAtTheOutputThreadsRealTimeSchedulingAndGoesBackAfter) {
    const SchedulingCase c = GetParam();
    if (!publishAsOutputThread(c.policy, c.priority)) {
        GTEST_SKIP() << "real-time scheduling is not permitted here";
    }
    ASSERT_EQ(PublishedOutputThreadScheduling(), ((uint32_t)c.policy << 8) | (uint32_t)c.priority);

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
