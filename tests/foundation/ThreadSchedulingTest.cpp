#include "ThreadScheduling.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace {

// As the kernel has it for the thread (0: the calling one).
std::pair<int, int> threadSchedulingOf(pid_t thread) {
    sched_param param{};
    sched_getparam(thread, &param);
    return { sched_getscheduler(thread), param.sched_priority };
}

// The channel-output thread runs at SCHED_RR or SCHED_FIFO when the daemon
// is given a real-time priority (one above it, even). A thread for other
// work that it starts takes the main thread's scheduling; a plain thread
// would inherit the real-time one.
TEST(ThreadSchedulingTest, AnOrdinaryThreadStartedFromARealTimeThreadRunsAtTheMainThreadsScheduling) {
    const std::pair<int, int> mainThread = threadSchedulingOf(getpid());
    bool permitted = true;
    std::pair<int, int> raised, ordinary, plain;
    std::thread realTime([&] {
        sched_param param{};
        param.sched_priority = 5;
        if (sched_setscheduler(0, SCHED_RR, &param) != 0) {
            permitted = false;
            return;
        }
        raised = threadSchedulingOf(0);
        StartOrdinaryThread([&] { ordinary = threadSchedulingOf(0); }).join();
        std::thread([&] { plain = threadSchedulingOf(0); }).join();
    });
    realTime.join();
    if (!permitted) {
        GTEST_SKIP() << "SCHED_RR is not permitted here (no CAP_SYS_NICE and `ulimit -r` is 0): nothing to check";
    }
    ASSERT_EQ(raised, std::make_pair(SCHED_RR, 5));
    ASSERT_NE(mainThread, raised) << "the test's main thread runs real-time itself";
    EXPECT_EQ(plain, raised) << "a plain thread inherits its starter's scheduling";
    EXPECT_EQ(ordinary, mainThread);
}

} // namespace
