/*
 * Holds the process-wide schedule pointer; the release store pairs with the acquire load, so
 * readers see the schedule fully built.
 */
#include "PlaylistSchedule.h"

#include <atomic>

namespace {
std::atomic<PlaylistSchedule*> installed{ nullptr };
} // namespace

PlaylistSchedule* ThePlaylistSchedule() noexcept {
    return installed.load(std::memory_order_acquire);
}

void SetPlaylistSchedule(PlaylistSchedule* schedule) noexcept {
    installed.store(schedule, std::memory_order_release);
}
