#pragma once

#include "SystemHandles.h"

// Tells the main loop that the wall clock was set (at boot on a board
// without a real-time clock, by hand, by a time service). The loop sleeps
// until wall-clock deadlines worked out from the time as it was (a
// scheduled start, a timer); once the clock is set it must work them out
// again at once. A timer far ahead on the wall clock that the kernel cancels
// when the clock is set: its descriptor turns readable then.
class WallClockWatch {
public:
    WallClockWatch() noexcept;

    // -1 when the timer could not be made. Either way the loop still looks
    // at the clock every few seconds.
    int Descriptor() const noexcept { return m_timer.get(); }
    // Main loop, when the descriptor is readable: takes the notice and
    // watches for the next setting.
    void Rearm() noexcept;

private:
    void arm() noexcept;

    FileDescriptor m_timer;
};
