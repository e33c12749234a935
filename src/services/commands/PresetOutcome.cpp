/*
 * Counts the reports on one trigger's commands under a mutex and tells waiters when the matter is
 * settled: the first success decides it, otherwise the last failure does. Ran and Failed both end
 * in reported, which signals threads blocked in WaitDecided and, if DecidedElseWakeMainLoop asked
 * for it, wakes the main loop.
 */
#include "PresetOutcome.h"

#include "MainLoopWake.h"

namespace {
// Failures an answer lists; a slot may hold hundreds of commands.
constexpr std::size_t LISTED_FAILURES = 10;
} // namespace

void PresetOutcome::Ran() {
    std::unique_lock lock(m_lock);
    if (m_pending > 0) {
        m_pending--;
    }
    m_anyRan = true;
    reported(lock);
}

void PresetOutcome::Failed(const std::string& why) {
    std::unique_lock lock(m_lock);
    // A surplus report must not wrap the unsigned count below 0, or a settled outcome would look
    // pending again.
    if (m_pending > 0) {
        m_pending--;
    }
    if (m_failures.size() < LISTED_FAILURES) {
        m_failures.push_back(why);
    }
    m_failureCount++;
    reported(lock);
}

// Called with the lock held; releases it.
void PresetOutcome::reported(std::unique_lock<std::mutex>& lock) {
    // The request is cleared as it is used, so later reports do not wake the main loop again. Both
    // signals go out after the unlock, so a woken thread does not run straight into a held mutex.
    const bool wake = m_wakeMainLoop && decided();
    if (wake) {
        m_wakeMainLoop = false;
    }
    lock.unlock();
    m_signal.notify_all();
    if (wake) {
        MainLoopWake::Wake();
    }
}

bool PresetOutcome::Decided() const {
    std::lock_guard lock(m_lock);
    return decided();
}

bool PresetOutcome::WaitDecided(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_lock);
    return m_signal.wait_for(lock, limit, [this] { return decided(); });
}

bool PresetOutcome::DecidedElseWakeMainLoop() {
    std::lock_guard lock(m_lock);
    // Test and request share one lock: no report can slip in between and leave the main loop
    // asleep.
    m_wakeMainLoop = !decided();
    return !m_wakeMainLoop;
}

bool PresetOutcome::NothingRan() const {
    std::lock_guard lock(m_lock);
    return m_pending == 0 && !m_anyRan;
}

std::string PresetOutcome::Failures() const {
    std::lock_guard lock(m_lock);
    std::string text;
    for (const auto& f : m_failures) {
        text += (text.empty() ? "" : "; ") + f;
    }
    // Twelve failures list ten texts and end in "; and 2 more".
    if (m_failureCount > m_failures.size()) {
        text += "; and " + std::to_string(m_failureCount - m_failures.size()) + " more";
    }
    return text;
}
