#pragma once

#include <cstdint>

// How long the main loop may wait for descriptors after a pass. A wait ends
// just past the wall-clock second at which the scheduler or the periodic
// work is next due (or, when nobody said, at the next second) and once the
// earliest timer is due. Only what is polled keeps the passes short; other
// threads wake the loop through MainLoopWake when they hand it work. A pass
// costs a wake-up on a small board whose one core also sends every frame.
struct MainLoopNeeds {
    // A playlist plays: its entries are stepped every PLAYING_PASS_MS.
    bool playing = false;
    // Something is looked at on each pass (the reasons to start an idle
    // output thread, a remote's media, GPIO inputs read by polling, queued
    // HTTP requests, or no wake-up descriptor): at most POLL_PASS_MS.
    bool polling = false;
    // Milliseconds until the wall clock's next second.
    int64_t untilNextSecondMS = 1000;
    // Milliseconds until the second of the next due work (a scheduled item,
    // its countdown, the date's change, pings, statistics), when known: it
    // replaces the next second, but the loop still looks at least every
    // REST_PASS_MS.
    bool hasDue = false;
    int64_t untilDueMS = 0;
    // Milliseconds until the earliest timer is due (negative when overdue);
    // absent without timers.
    bool hasTimer = false;
    int64_t untilTimerMS = 0;
};

constexpr int PLAYING_PASS_MS = 10;
constexpr int POLL_PASS_MS = 50;
// The longest wait at rest: a wall clock moved without the kernel's notice
// (a faked clock) is seen within it.
constexpr int REST_PASS_MS = 10000;

int MainLoopWaitMS(const MainLoopNeeds& needs) noexcept;

// Milliseconds from wallMS (since the epoch) to the next whole second.
int64_t UntilNextSecondMS(int64_t wallMS) noexcept;
