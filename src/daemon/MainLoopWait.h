#pragma once

#include <cstdint>

// How long the main loop may wait for descriptors after a pass. Every wait
// ends at the next second of the wall clock (the scheduler starts and stops
// items on the second) and once the earliest timer is due. Only what is
// polled keeps the passes short; other threads wake the loop through
// MainLoopWake when they hand it work. A pass costs a wake-up on a small
// board whose one core also sends every frame.
struct MainLoopNeeds {
    // A playlist plays: its entries are stepped every PLAYING_PASS_MS.
    bool playing = false;
    // Something is looked at on each pass (the reasons to start an idle
    // output thread, a remote's media, GPIO inputs read by polling, queued
    // HTTP requests, or no wake-up descriptor): at most POLL_PASS_MS.
    bool polling = false;
    // Milliseconds until the wall clock's next second.
    int64_t untilNextSecondMS = 1000;
    // Milliseconds until the earliest timer is due (negative when overdue);
    // absent without timers.
    bool hasTimer = false;
    int64_t untilTimerMS = 0;
};

constexpr int PLAYING_PASS_MS = 10;
constexpr int POLL_PASS_MS = 50;

int MainLoopWaitMS(const MainLoopNeeds& needs) noexcept;

// Milliseconds from wallMS (since the epoch) to the next whole second.
int64_t UntilNextSecondMS(int64_t wallMS) noexcept;
