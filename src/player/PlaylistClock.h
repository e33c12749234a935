#pragma once

#include <cstdint>
#include <ctime>

// The clocks the player, the playlist entries and the scheduler read. Waits
// are measured on a monotonic clock, so a board without a real-time clock
// that steps its wall clock at boot never stretches or cuts a pause;
// scheduled start and stop times are wall-clock seconds. Tests replace both
// readings to step time by hand.
namespace PlaylistClock {

using MonotonicSource = int64_t (*)();
using WallSource = time_t (*)();

// Milliseconds of the monotonic clock.
int64_t NowMS();
// Wall-clock seconds since the epoch.
time_t NowSeconds();
// A monotonic reading as wall-clock milliseconds, for status documents.
int64_t ToWallMS(int64_t monotonicMS);

// Null restores the system clock for that reading.
void SetSources(MonotonicSource monotonic, WallSource wall);

} // namespace PlaylistClock
