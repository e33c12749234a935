#include "MainLoopWait.h"

#include <algorithm>

int64_t UntilNextSecondMS(int64_t wallMS) noexcept {
    const int64_t into = ((wallMS % 1000) + 1000) % 1000;
    return 1000 - into;
}

int MainLoopWaitMS(const MainLoopNeeds& needs) noexcept {
    // A millisecond past the second: the scheduler's second has begun.
    int64_t wait = needs.hasDue ? std::clamp<int64_t>(needs.untilDueMS, 0, REST_PASS_MS - 1) + 1
                                : std::clamp<int64_t>(needs.untilNextSecondMS, 0, 1000) + 1;
    if (needs.playing) {
        wait = std::min<int64_t>(wait, PLAYING_PASS_MS);
    } else if (needs.polling) {
        wait = std::min<int64_t>(wait, POLL_PASS_MS);
    }
    if (needs.hasTimer) {
        // Timers fire once their time has passed, not at it; an overdue one
        // still waits a millisecond, so that a timer that cannot fire yet
        // (another thread is firing timers) does not spin the loop.
        wait = std::min<int64_t>(wait, std::max<int64_t>(needs.untilTimerMS + 1, 1));
    }
    return (int)wait;
}
