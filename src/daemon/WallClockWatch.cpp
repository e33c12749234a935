#include "WallClockWatch.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <sys/timerfd.h>

#include "log.h"

WallClockWatch::WallClockWatch() noexcept : m_timer(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {
    arm();
}

void WallClockWatch::arm() noexcept {
    if (!m_timer.valid()) {
        return;
    }
    // A year ahead: only a setting of the clock makes it readable before
    // then (and the year's end only re-arms it).
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    itimerspec spec{};
    spec.it_value.tv_sec =
        (time_t)std::min<int64_t>((int64_t)now.tv_sec + 366 * 86400, std::numeric_limits<time_t>::max());
    // Unarmed, the descriptor stays quiet (and registered with the loop).
    if (timerfd_settime(m_timer.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
        LogWarn(VB_GENERAL, "Cannot watch the wall clock for changes; they are seen within seconds\n");
    }
}

void WallClockWatch::Rearm() noexcept {
    uint64_t expirations = 0;
    // ECANCELED after a setting of the clock; the timer is then disarmed.
    [[maybe_unused]] ssize_t got = read(m_timer.get(), &expirations, sizeof(expirations));
    arm();
}
