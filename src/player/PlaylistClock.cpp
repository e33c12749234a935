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
    if (auto src = monotonicSource.load()) {
        return src();
    }
    return MonotonicMS();
}

time_t NowSeconds() {
    if (auto src = wallSource.load()) {
        return src();
    }
    return time(nullptr);
}

int64_t ToWallMS(int64_t monotonicMS) {
    if (monotonicMS == 0) {
        return 0;
    }
    int64_t wallNow = wallSource.load() ? (int64_t)NowSeconds() * 1000 : GetTimeMS();
    return wallNow + (monotonicMS - NowMS());
}

void SetSources(MonotonicSource monotonic, WallSource wall) {
    monotonicSource = monotonic;
    wallSource = wall;
}

} // namespace PlaylistClock
