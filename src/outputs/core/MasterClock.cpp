#include "MasterClock.h"

#include <climits>
#include <cstdlib>

namespace {

// Below this the difference is the two machines' wake-ups, not a lag.
constexpr int64_t IN_STEP_US = 200;
// An early remote holds its frame up to this long; beyond, it goes back.
constexpr int64_t LONGEST_HOLD_US = 1000000;

} // namespace

int64_t RemoteTickLateness(int64_t tickUs, int frame, const MasterSample& sample, int frameUs) {
    const int64_t masterTick = sample.receivedAtUs + (int64_t)frame * frameUs - sample.positionUs;
    return tickUs - masterTick;
}

TickCorrection CorrectTickTowardsMaster(int64_t latenessUs, int frameUs) {
    TickCorrection c;
    if (frameUs <= 0) {
        return c;
    }
    const int64_t size = std::llabs(latenessUs);
    if (size < IN_STEP_US) {
        return c;
    }
    if (size < frameUs / 2) {
        c.shiftUs = -latenessUs / 2;
        return c;
    }
    if (latenessUs < 0 && size <= LONGEST_HOLD_US) {
        c.shiftUs = size;
        return c;
    }
    // Whole frames, rounded to the nearest, and what is left of a frame.
    int64_t frames = (size + frameUs / 2 - 1) / frameUs;
    if (frames > INT_MAX / 2) {
        frames = INT_MAX / 2;
    }
    const int64_t rest = size - frames * frameUs;
    if (latenessUs > 0) {
        c.frameSkip = (int)frames;
        c.shiftUs = -rest;
    } else {
        c.frameSkip = -(int)frames;
        c.shiftUs = rest;
    }
    return c;
}
