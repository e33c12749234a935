/*
 * Readings come from a replaceable source when one is set, otherwise from the system clocks; the
 * seconds and the conversion build on them.
 */
#include "PlaylistClock.h"

#include <atomic>

#include "MonotonicTime.h"
#include "common.h"

namespace {

std::atomic<PlaylistClock::MonotonicSource> monotonicSource{ nullptr };
std::atomic<PlaylistClock::WallSource> wallSource{ nullptr };

} // namespace

namespace PlaylistClock {

int64_t NowMS() {
    // Loaded once, so the test and the call use the same pointer even if SetSources runs between
    // them.
    if (auto src = monotonicSource.load()) {
        return src();
    }
    return MonotonicMS();
}

int64_t NowWallMS() {
    if (auto src = wallSource.load()) {
        return src();
    }
    return GetTimeMS();
}

time_t NowSeconds() {
    // -1 and -1000 ms both give second -1, and -1001 gives -2; plain division would turn -1 into
    // 0.
    const int64_t ms = NowWallMS();
    // Whole seconds towards the past, also before the epoch.
    return (time_t)(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

int64_t ToWallMS(int64_t monotonicMS) {
    // Zero stays zero instead of becoming a date; other readings keep their distance from now.
    if (monotonicMS == 0) {
        return 0;
    }
    return NowWallMS() + (monotonicMS - NowMS());
}

void SetSources(MonotonicSource monotonic, WallSource wall) {
    monotonicSource = monotonic;
    wallSource = wall;
}

} // namespace PlaylistClock
