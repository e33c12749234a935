/*
 * Hands the output thread's real-time scheduling on to the threads that feed it. ask reads it from
 * the kernel and packs policy and given priority into one atomic word; follow, run on each feeder,
 * compares that word with the last one it saw and applies a change to its own thread. The word
 * carries all that is shared, so relaxed ordering is enough.
 */
#include "OutputScheduling.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"

namespace {

std::atomic<uint32_t> published{ UINT32_MAX };

bool realTime(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

} // namespace

void OutputThreadScheduling::pass(Clock::time_point now) {
    // A time earlier than the last one asks again instead of waiting for the clock to catch up.
    if (m_asked && now - m_lastAsked < ASK_INTERVAL && now >= m_lastAsked) {
        return;
    }
    m_asked = true;
    m_lastAsked = now;
    ask();
}

void OutputThreadScheduling::ask() {
    // Asked of the kernel: the C library keeps the answer of the first
    // pthread_getschedparam, and a `chrt -p` from outside would never show.
    const int policy = sched_getscheduler(0);
    sched_param param{};
    if (policy < 0 || sched_getparam(0, &param) != 0) {
        return;
    }
    if (!realTime(policy)) {
        m_ownPriority = -1;
    } else if (param.sched_priority == m_ownPriority) {
        // The kernel shows the raise made here, not a new setting: given 50, the thread runs at
        // 51, reads 51 back and must still publish 50. Taken as given, 51 would push the thread
        // and its feeders up one at each asking.
        param.sched_priority = m_givenPriority;
    } else {
        // The first real-time pass, or a priority set from outside: that is
        // the one given.
        m_givenPriority = param.sched_priority;
        // At the policy's highest priority there is no room above, so above equals the given one
        // and no call is made.
        const int above = std::min(m_givenPriority + 1, sched_get_priority_max(policy));
        sched_param raised{};
        raised.sched_priority = above;
        if (above != m_givenPriority && sched_setparam(0, &raised) != 0) {
            LogDebug(VB_CHANNELOUT, "Output thread could not run above its priority %d: %s\n", m_givenPriority,
                     strerror(errno));
            // Recording the given priority makes the next pass see nothing new, so a refused raise
            // is not tried again every time.
            m_ownPriority = m_givenPriority;
        } else {
            m_ownPriority = above;
        }
    }
    const uint32_t packed = ((uint32_t)policy << 8) | ((uint32_t)param.sched_priority & 0xFFu);
    if (published.load(std::memory_order_relaxed) != packed) {
        published.store(packed, std::memory_order_relaxed);
    }
}

uint32_t PublishedOutputThreadScheduling() {
    return published.load(std::memory_order_relaxed);
}

void OutputSchedulingFollower::follow() {
    const uint32_t packed = published.load(std::memory_order_relaxed);
    if (packed == m_seen) {
        return;
    }
    // Noted before it is applied, so a change that fails is not retried until another value is
    // published.
    m_seen = packed;
    if (packed == UINT32_MAX) {
        return;
    }
    const int policy = (int)(packed >> 8);
    if (realTime(policy)) {
        // The thread's own scheduling is saved only while it is not raised; a second change would
        // otherwise save the borrowed priority as its own.
        if (!m_raised && pthread_getschedparam(pthread_self(), &m_ownPolicy, &m_ownParam) != 0) {
            return;
        }
        sched_param param{};
        param.sched_priority = (int)(packed & 0xFFu);
        const int err = pthread_setschedparam(pthread_self(), policy, &param);
        if (err != 0) {
            LogDebug(VB_CHANNELOUT, "Could not take the output thread's real-time priority %d: %s\n",
                     param.sched_priority, strerror(err));
            return;
        }
        m_raised = true;
    } else if (m_raised) {
        pthread_setschedparam(pthread_self(), m_ownPolicy, &m_ownParam);
        m_raised = false;
    }
}
