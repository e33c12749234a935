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
// Wall-clock milliseconds since the epoch.
using WallSource = int64_t (*)();

// Milliseconds of the monotonic clock.
int64_t NowMS();
// Wall-clock milliseconds since the epoch: the clock the main loop times
// its wake for the scheduler by.
int64_t NowWallMS();
// The whole second of NowWallMS. Not time(), which may read a coarser
// clock that is still in the previous second for a few milliseconds after
// the millisecond clock has moved on.
time_t NowSeconds();
// A monotonic reading as wall-clock milliseconds, for status documents.
int64_t ToWallMS(int64_t monotonicMS);

// Null restores the system clock for that reading.
void SetSources(MonotonicSource monotonic, WallSource wall);

} // namespace PlaylistClock
