/*
 * Checks how long the main loop may sleep, given what needs a pass, and how far a clock reading is
 * from its next second. Two builders fill a MainLoopNeeds, and tables pair each with the wait
 * expected from MainLoopWaitMS. The earliest deadline wins: a countdown to a second, timer or due
 * work gets one millisecond added, while the pass intervals are expected as they stand.
 */
#include <gtest/gtest.h>

#include "MainLoopWait.h"

namespace {

struct WaitCase {
    const char* what;
    MainLoopNeeds needs;
    int expected;
};

// The default untilTimer of 0 must not count while hasTimer is false: the first case expects 601,
// not 1. hasDue is left at its default here; DueIn sets it.
MainLoopNeeds Needs(bool playing, bool polling, int64_t untilSecond, bool hasTimer = false, int64_t untilTimer = 0) {
    MainLoopNeeds n;
    n.playing = playing;
    n.polling = polling;
    n.untilNextSecondMS = untilSecond;
    n.hasTimer = hasTimer;
    n.untilTimerMS = untilTimer;
    return n;
}

TEST(MainLoopWait, WaitsForTheFirstDeadlineOfWhatNeedsAPass) {
    // An overdue countdown is taken as zero before the millisecond is added, so -40 gives 1.
    const WaitCase cases[] = {
        { "nothing polled: until just past the next second", Needs(false, false, 600), 601 },
        { "at a second: the whole next one", Needs(false, false, 1000), 1001 },
        { "a clock far off is held to a second", Needs(false, false, 5000), 1001 },
        { "a playing playlist is stepped every 10 ms", Needs(true, false, 600), PLAYING_PASS_MS },
        { "playing wins over polling", Needs(true, true, 600), PLAYING_PASS_MS },
        { "something polled: 50 ms", Needs(false, true, 600), POLL_PASS_MS },
        { "the second comes before the poll", Needs(false, true, 20), 21 },
        { "a timer due before the second", Needs(false, false, 600, true, 120), 121 },
        { "a timer due after the second", Needs(false, false, 600, true, 900), 601 },
        { "a timer due before the next playing pass", Needs(true, false, 600, true, 3), 4 },
        { "a timer due now fires a millisecond later", Needs(false, false, 600, true, 0), 1 },
        { "an overdue timer never makes the loop spin", Needs(false, true, 600, true, -40), 1 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MainLoopWaitMS(c.needs), c.expected) << c.what;
    }
}

// The next second stays 600 ms away, so a wait of 601 would show that it still counted despite the
// due work.
MainLoopNeeds DueIn(int64_t untilDue, bool polling = false, bool hasTimer = false, int64_t untilTimer = 0) {
    MainLoopNeeds n = Needs(false, polling, 600, hasTimer, untilTimer);
    n.hasDue = true;
    n.untilDueMS = untilDue;
    return n;
}

// With the second of its next due work known, the loop sleeps past seconds
// at which nothing is due.
TEST(MainLoopWait, WaitsForTheSecondOfTheNextDueWork) {
    const WaitCase cases[] = {
        { "due in 4 s: just past it, not the next second", DueIn(4000), 4001 },
        { "due far off: held to the rest pass", DueIn(3'600'000), REST_PASS_MS },
        { "due now", DueIn(0), 1 },
        { "overdue: a millisecond", DueIn(-2000), 1 },
        { "something polled comes first", DueIn(4000, true), POLL_PASS_MS },
        { "a timer before it", DueIn(4000, false, true, 1500), 1501 },
        { "a timer after it", DueIn(4000, false, true, 9000), 4001 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MainLoopWaitMS(c.needs), c.expected) << c.what;
    }
}

// An exact second yields 1000, not 0. For -250, a plain C++ remainder is negative, and 1000 minus
// it would give 1250.
TEST(MainLoopWait, TimeToTheNextWallClockSecond) {
    EXPECT_EQ(UntilNextSecondMS(1'700'000'000'000), 1000);
    EXPECT_EQ(UntilNextSecondMS(1'700'000'000'001), 999);
    EXPECT_EQ(UntilNextSecondMS(1'700'000'000'999), 1);
    // A clock before the epoch still counts to its next second.
    EXPECT_EQ(UntilNextSecondMS(-250), 250);
}

} // namespace
