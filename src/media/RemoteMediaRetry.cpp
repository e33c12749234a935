/*
 * Holds back a file that failed, until its name or local description changes or its back-off has
 * passed.
 */
#include "RemoteMediaRetry.h"

#include <algorithm>

bool RemoteMediaRetry::shouldTry(const std::string& name, const std::string& local, Clock::time_point now) const {
    return !sameFile(name, local) || now >= m_retryAt;
}

bool RemoteMediaRetry::failed(const std::string& name, const std::string& local, Clock::time_point now) {
    const bool first = !sameFile(name, local);
    // Repeated failures wait 5, 10, 20, 40, then 60 seconds.
    m_backOff = first ? FIRST_BACK_OFF : std::min(m_backOff * 2, LONGEST_BACK_OFF);
    m_failed = true;
    m_name = name;
    m_local = local;
    m_retryAt = now + m_backOff;
    return first;
}
