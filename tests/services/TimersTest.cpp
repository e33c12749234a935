/*
 * Drives a Timers object by hand: the tests pass a chosen time to fireTimersInternal instead of
 * sleeping, so one call stands for one pass of the main loop. Timers are found by id, and the
 * tests cover replacement, the exact moment of firing, re-arming, presets and callbacks that
 * change the timer list while it is being worked through. Later tests run the pass and the stop on
 * different threads, where a stop has to wait for its own timer's running callback but not for
 * another's. Those tests hold a callback open with a condition variable, so the overlap does not
 * depend on timing.
 */
#include "Timers.h"

#include "common.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One-shot timers take an absolute time on this clock, while periodic timers take a length in
// milliseconds.
int64_t nowMS() {
    return GetTimeMS();
}

// A fire time far enough ahead that no pass of a test reaches it by itself.
constexpr int64_t kLater = 3600 * 1000;

using zuvtest::threadIsBlocked;

} // namespace

TEST(Timers, SameIdReplacesTimeAndCallback) {
    Timers timers;
    const int64_t base = nowMS();
    int first = 0, second = 0;
    timers.addTimer("t", base + kLater, [&] { ++first; });
    timers.addTimer("t", base + 2 * kLater, [&] { ++second; });
    ASSERT_TRUE(timers.hasTimers());
    EXPECT_NEAR(timers.nextFireTime(), base + 2 * kLater, 50);

    // One hour and 1 ms in, the first entry would have been due. Nothing fires, because the second
    // add replaced its time as well as its callback.
    timers.fireTimersInternal(base + kLater + 1);
    EXPECT_EQ(first + second, 0);
    timers.fireTimersInternal(base + 2 * kLater + 1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(timers.hasTimers());

    timers.fireTimersInternal(base + 3 * kLater);
    EXPECT_EQ(second, 1) << "a one-shot timer fires once";
}

// The main loop sleeps until the earliest timer it knew of: one added from
// another thread (a preset over HTTP) wakes it to look again.
TEST(Timers, AddingATimerWakesTheMainLoop) {
    Timers timers;
    // Uses up a wake-up that an earlier test may have left pending; the assertion after it then
    // proves that none remains.
    zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0));
    ASSERT_FALSE(zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0))) << "woken before any timer";
    // Joined before the check, so the wake-up is sent before anyone waits for it. It therefore has
    // to be remembered, not just delivered to a loop that is already asleep.
    std::thread([&] { timers.addTimer("t", nowMS() + kLater, [] {}); }).join();
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(std::chrono::seconds(10)));
    std::thread([&] { timers.addPeriodicTimer("p", kLater, [] {}); }).join();
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(std::chrono::seconds(10)));
}

TEST(Timers, DueTimeEqualToNowFiresOnTheNextPass) {
    Timers timers;
    const int64_t due = nowMS() + kLater;
    int fired = 0;
    timers.addTimer("t", due, [&] { ++fired; });
    // The comparison is strict: a pass at exactly the due time fires nothing, and one a
    // millisecond later does.
    timers.fireTimersInternal(due);
    EXPECT_EQ(fired, 0);
    timers.fireTimersInternal(due + 1);
    EXPECT_EQ(fired, 1);
}

TEST(Timers, PeriodicTimerFiresUntilStoppedAndReArmsFromFiring) {
    // Generous periods and margins: a loaded machine may pause the test.
    constexpr int64_t kPeriod = 10000;
    Timers timers;
    int fired = 0;
    timers.addPeriodicTimer("p", kPeriod, [&] { ++fired; });
    EXPECT_NEAR(timers.nextFireTime(), nowMS() + kPeriod, 2000);

    timers.fireTimersInternal(nowMS() - 1);
    EXPECT_EQ(fired, 0);
    // Several periods missed: one firing, then due a period after it.
    timers.fireTimersInternal(nowMS() + 5 * kPeriod);
    EXPECT_EQ(fired, 1);
    // The pass claimed to run 50000 ms ahead, yet the next due time is about 10000 ms from the
    // real clock, not 60000. Re-arming therefore reads the clock itself, not the time given to the
    // pass, and the next pass needs just 12000 ms to find the timer due.
    EXPECT_NEAR(timers.nextFireTime(), nowMS() + kPeriod, 2000);
    timers.fireTimersInternal(nowMS() + kPeriod + 2000);
    EXPECT_EQ(fired, 2);

    timers.stopPeriodicTimer("p");
    EXPECT_FALSE(timers.hasTimers());
    timers.fireTimersInternal(nowMS() + 10 * kLater);
    EXPECT_EQ(fired, 2);
}

TEST(Timers, PeriodicTimerStoppingItselfNeverFiresAgain) {
    Timers timers;
    int fired = 0;
    // With a period of 10 ms the timer would be due in all three passes below, so a count of 1
    // shows that it was not re-armed after its callback.
    timers.addPeriodicTimer("self", 10, [&] {
        ++fired;
        // Other timers may be changed from a callback too.
        timers.addTimer("other", nowMS() + kLater, [] {});
        // This stop is made from the callback it would otherwise wait for, so it must return
        // without waiting or the pass would hang.
        timers.stopPeriodicTimer("self");
    });
    timers.fireTimersInternal(nowMS() + 100);
    timers.fireTimersInternal(nowMS() + 200);
    timers.fireTimersInternal(nowMS() + 300);
    EXPECT_EQ(fired, 1);
    ASSERT_TRUE(timers.hasTimers());
    // Despite its name, the call also removes a one-shot timer: "other" came from addTimer.
    timers.stopPeriodicTimer("other");
    EXPECT_FALSE(timers.hasTimers());
}

TEST(Timers, OneShotReAddingItselfFromItsCallbackStays) {
    Timers timers;
    int fired = 0;
    // A named std::function, because the callback has to pass itself to addTimer. Runs 1 and 2 add
    // the timer again and run 3 does not, so the five passes below are more than enough to reach
    // the end.
    std::function<void()> again = [&] {
        if (++fired < 3) {
            timers.addTimer("retry", nowMS() + 10, again);
        }
    };
    timers.addTimer("retry", nowMS() + 10, again);
    for (int pass = 1; pass <= 5; ++pass) {
        timers.fireTimersInternal(nowMS() + 100 * pass);
    }
    EXPECT_EQ(fired, 3);
    // The id was in use when the callback added it again, so the pass must not drop the new entry
    // when it clears the one it has just fired.
    EXPECT_FALSE(timers.hasTimers());
}

TEST(Timers, TimerStoppedByAnEarlierCallbackOfTheSamePassDoesNotFire) {
    Timers timers;
    const int64_t due = nowMS() + 10;
    int firstFired = 0, secondFired = 0;
    // Both timers are due in the same pass, and the result relies on their callbacks running in
    // the order they were added. The second must be looked up again before it runs, since it was
    // already due when the pass began.
    timers.addTimer("first", due, [&] {
        ++firstFired;
        timers.stopPeriodicTimer("second");
    });
    timers.addTimer("second", due, [&] { ++secondFired; });
    timers.fireTimersInternal(due + 1);
    EXPECT_EQ(firstFired, 1);
    EXPECT_EQ(secondFired, 0);
    EXPECT_FALSE(timers.hasTimers());
}

TEST(Timers, PresetTimers) {
    Timers timers;
    const int64_t base = nowMS();
    int fired = 0;
    timers.addTimer("t", base + kLater, [&] { ++fired; });

    // An empty preset name changes nothing, not even the existing timer.
    timers.addTimer("t", base + 2 * kLater, std::string());
    EXPECT_NEAR(timers.nextFireTime(), base + kLater, 50);
    timers.addTimer("new", base + 10, std::string());
    timers.fireTimersInternal(base + kLater + 1);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timers.hasTimers());

    // A preset replaces the callback of an existing timer, and firing runs
    // the preset through the installed runner.
    static std::vector<std::string> presetsRun;
    // The vector is static so that the runner can use it without a capture. It would keep its
    // entries if the test were repeated in the same process.
    presetsRun.clear();
    // The runner is shared by all Timers objects, so the previous one is kept and put back after
    // the pass.
    const Timers::PresetRunner before =
        Timers::SetPresetRunner([](const std::string& preset) { presetsRun.push_back(preset); });
    timers.addTimer("t", base + kLater, [&] { ++fired; });
    timers.addTimer("t", base + kLater, std::string("SOME_PRESET"));
    timers.fireTimersInternal(base + kLater + 1);
    Timers::SetPresetRunner(before);
    // Still 1 from the earlier pass: the callback added again just above was replaced by the
    // preset and did not run.
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(presetsRun, std::vector<std::string>{ "SOME_PRESET" });
}

TEST(Timers, EmptyIdsAccumulateAndCannotBeStopped) {
    Timers timers;
    const int64_t due = nowMS() + kLater;
    int fired = 0;
    // An empty id matches no existing entry, so the three adds make three timers instead of
    // replacing one another, and neither stop below removes any of them.
    for (int i = 0; i < 3; ++i) {
        timers.addTimer("", due, [&] { ++fired; });
    }
    timers.stopPeriodicTimer("");
    timers.stopPeriodicTimer("unknown");
    timers.fireTimersInternal(due + 1);
    EXPECT_EQ(fired, 3);
}

TEST(Timers, StopFromAnotherThreadWaitsForARunningCallback) {
    Timers timers;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<int> fired{ 0 };
    std::atomic<bool> callbackDone{ false };
    timers.addPeriodicTimer("p", 1, [&] {
        ++fired;
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        callbackDone = true;
    });

    std::thread mainLoop([&] { timers.fireTimersInternal(nowMS() + 100); });
    {
        std::unique_lock<std::mutex> lock(m);
        // Makes sure the callback is already running when the stop begins; otherwise the stop
        // could simply remove an idle timer and prove nothing.
        cv.wait(lock, [&] { return entered; });
    }
    std::atomic<bool> stopReturned{ false };
    std::atomic<pid_t> stopperTid{ 0 };
    bool doneWhenStopReturned = false;
    std::thread stopper([&] {
        // Published before the stop, so that the main thread can check whether this thread is
        // blocked inside it.
        stopperTid = gettid();
        timers.stopPeriodicTimer("p");
        // Sampled right after the stop returns. A plain bool is enough, because the main thread
        // reads it after joining this one.
        doneWhenStopReturned = callbackDone.load();
        stopReturned = true;
    });
    // The stop has taken the timer off the list (nothing else is left) and
    // its thread sleeps: it waits for the callback. Without that wait it
    // would have returned instead, while the callback is still held.
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            // Either outcome ends the wait, so a stop that returns too early fails the next check
            // at once instead of running into the time limit.
            return stopReturned.load() ||
                   (!timers.hasTimers() && stopperTid.load() != 0 && threadIsBlocked(stopperTid.load()));
        },
        std::chrono::seconds(10)));
    EXPECT_FALSE(stopReturned.load());
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    stopper.join();
    mainLoop.join();
    EXPECT_TRUE(doneWhenStopReturned) << "stop returned while the callback still ran";

    // The timer was stopped while its callback ran, so the end of that callback must not arm it
    // again.
    timers.fireTimersInternal(nowMS() + kLater);
    EXPECT_EQ(fired.load(), 1);
}

// A thread that holds something a running callback needs may still stop
// another timer: only a timer's own running callback is waited for.
TEST(Timers, StopDoesNotWaitForCallbacksOfOtherTimers) {
    Timers timers;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    timers.addTimer("busy", nowMS() - 1, [&] {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    int otherFired = 0;
    // Due in an hour, so the pass below leaves it alone and the stop meets an idle timer while
    // "busy" is running.
    timers.addPeriodicTimer("other", kLater, [&] { ++otherFired; });

    std::thread mainLoop([&] { timers.fireTimersInternal(nowMS() + 100); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    auto stop = std::async(std::launch::async, [&] { timers.stopPeriodicTimer("other"); });
    // The result is stored, not asserted here, because the callback must be released and both
    // threads finished even when the stop did not return in time.
    const bool stopReturned = stop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    mainLoop.join();
    stop.get();
    EXPECT_TRUE(stopReturned) << "stopping one timer waited for another timer's callback";
    EXPECT_FALSE(timers.hasTimers());
    timers.fireTimersInternal(nowMS() + 10 * kLater);
    EXPECT_EQ(otherFired, 0);
}

TEST(Timers, AddAndStopFromManyThreadsWhileFiring) {
    Timers timers;
    std::atomic<bool> done{ false };
    std::atomic<int> fired{ 0 };
    std::thread mainLoop([&] {
        while (!done) {
            // Looks 50 ms ahead, so timers with a period of 1 ms are due as soon as they are
            // added.
            timers.fireTimersInternal(nowMS() + 50);
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                // Five ids per worker over 200 rounds means that each id is used 40 times, which
                // mixes replacing with adding. The worker number keeps the ids of different
                // threads apart.
                const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i % 5);
                timers.addPeriodicTimer(id, 1, [&] { ++fired; });
                // The suffix keeps the one-shot timer apart from the periodic one: stopping "w1-3"
                // must leave "w1-3o" in place.
                timers.addTimer(id + "o", nowMS(), [&] { ++fired; });
                timers.stopPeriodicTimer(id);
            }
        });
    }
    for (auto& t : workers) {
        t.join();
    }
    done = true;
    mainLoop.join();
    // Only one-shot timers may remain; one more pass fires them all.
    timers.fireTimersInternal(nowMS() + 50);
    EXPECT_FALSE(timers.hasTimers());
    // Stops and replacements race with the passes, so the exact count varies from run to run.
    EXPECT_GT(fired.load(), 0);
}
