#include "SensorReadBudget.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "MonotonicTime.h"

namespace {

thread_local SensorReadBudget* t_budget = nullptr;

// The stop of a budget made on a thread without one: never requested.
const SensorStop& noStop() {
    static const SensorStop never;
    return never;
}

} // namespace

SensorStop::SensorStop() : m_event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
}

void SensorStop::request() noexcept {
    m_requested.store(true, std::memory_order_release);
    if (m_event.valid()) {
        const uint64_t one = 1;
        // A full counter is still readable, which is all a wait looks at.
        ssize_t n = ::write(m_event.get(), &one, sizeof(one));
        (void)n;
    }
}

SensorReadBudget::SensorReadBudget(const SensorStop& stop, int budgetMS) noexcept :
    m_stop(stop),
    m_deadlineMS(MonotonicMS() + budgetMS),
    m_outer(t_budget) {
    t_budget = this;
}

SensorReadBudget::SensorReadBudget(int budgetMS) noexcept :
    m_stop(t_budget ? t_budget->m_stop : noStop()),
    m_deadlineMS(MonotonicMS() + budgetMS),
    m_outer(t_budget) {
    if (m_outer && m_outer->m_deadlineMS < m_deadlineMS) {
        m_deadlineMS = m_outer->m_deadlineMS;
    }
    t_budget = this;
}

SensorReadBudget::~SensorReadBudget() {
    t_budget = m_outer;
}

bool SensorReadBudget::MayContinue() noexcept {
    const SensorReadBudget* b = t_budget;
    return !b || (!b->m_stop.requested() && MonotonicMS() < b->m_deadlineMS);
}

bool SensorReadBudget::StopRequested() noexcept {
    return t_budget && t_budget->m_stop.requested();
}

bool SensorReadBudget::WaitReadable(int fd) noexcept {
    const SensorReadBudget* b = t_budget;
    if (!b) {
        return true;
    }
    for (;;) {
        if (b->m_stop.requested()) {
            return false;
        }
        const int64_t left = std::max<int64_t>(0, b->m_deadlineMS - MonotonicMS());
        pollfd fds[2] = { { fd, POLLIN, 0 }, { b->m_stop.descriptor(), POLLIN, 0 } };
        const int n = poll(fds, b->m_stop.descriptor() >= 0 ? 2 : 1, (int)left);
        if (n < 0 && errno != EINTR) {
            // Nothing to wait with: let the read itself answer.
            return true;
        }
        if (n > 0) {
            if (fds[1].revents) {
                return false;
            }
            // An error or a hang-up is for the read to report.
            return fds[0].revents != 0;
        }
        if (n == 0 && left == 0) {
            return false;
        }
    }
}

bool SensorReadBudget::Pause(int ms) noexcept {
    const SensorReadBudget* b = t_budget;
    const SensorStop& stop = b ? b->m_stop : noStop();
    const int64_t end = std::min<int64_t>(MonotonicMS() + ms, b ? b->m_deadlineMS : INT64_MAX);
    for (;;) {
        if (stop.requested()) {
            return false;
        }
        const int64_t left = end - MonotonicMS();
        if (left <= 0) {
            return true;
        }
        pollfd p = { stop.descriptor(), POLLIN, 0 };
        // A negative descriptor is left out by poll, which then just sleeps.
        poll(&p, 1, (int)left);
    }
}

int OpenDeviceFile(const std::string& path, int flags) noexcept {
    return ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
}
