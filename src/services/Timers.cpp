/*
 * Keeps timers by id as monotonic deadlines and runs the due ones on the thread that calls
 * fireTimersInternal. Adding and stopping edit m_timers under m_lock, and updateTimers then
 * republishes the atomics that are read without the lock. A firing collects the due timers in
 * m_firing and runs them one by one with m_lock released, so a callback may add or stop timers. It
 * still holds m_fireLock, so a callback must not start a firing itself.
 */
#include "Timers.h"

#include "ExceptionBoundary.h"
#include "MainLoopWake.h"
#include "MonotonicTime.h"
#include <algorithm>
#include <cstdlib>
#include <exception>

#include "common.h"
#include "log.h"

Timers Timers::INSTANCE;

namespace {

// A change of the wall-to-monotonic offset smaller than this is reading
// jitter between the two clocks, not a step of the system clock.
constexpr int64_t kClockStepToleranceMS = 20;

} // namespace

// The offset is wall time minus monotonic time. With the wall clock at 1000000 and the monotonic
// clock at 5000 it is 995000, and toMonotonic(1000500) gives 5500.
Timers::Timers() : m_clockOffset(GetTimeMS() - MonotonicMS()) {
}

Timers::~Timers() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_timers.clear();
}

int64_t Timers::toMonotonic(int64_t wallMS) const {
    const int64_t offset = GetTimeMS() - MonotonicMS();
    int64_t known = m_clockOffset.load(std::memory_order_relaxed);
    // Jitter keeps the known offset, so equal wall times give equal deadlines. From 995000, a
    // reading of 995003 changes nothing and one of 995500 is taken over; deadlines already stored
    // stay as they are.
    if (std::llabs(offset - known) > kClockStepToleranceMS) {
        m_clockOffset.store(offset, std::memory_order_relaxed);
        known = offset;
    }
    return wallMS - known;
}

int64_t Timers::toWallClock(int64_t monoMS) const {
    // toMonotonic(0) is minus the current offset.
    return monoMS - toMonotonic(0);
}

int64_t Timers::nextFireTime() const {
    return toWallClock(m_nextFireTime.load(std::memory_order_acquire));
}

void Timers::addOrUpdate(const std::string& id, int64_t dueMono, bool periodic, int64_t period,
                         const std::string* preset, const std::function<void()>* callback) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::shared_ptr<TimerInfo> timer;
    // Timers with an empty id are not matched, so each such add makes a new timer, and
    // stopPeriodicTimer cannot reach it.
    if (!id.empty()) {
        for (auto& t : m_timers) {
            if (t && t->id == id) {
                timer = t;
                break;
            }
        }
    }
    if (timer) {
        timer->fireTime = dueMono;
        if (periodic) {
            timer->period = period;
        }
        if (preset) {
            timer->preset = *preset;
        } else {
            // fireTimer prefers a preset to a callback, so an old preset left here would keep the
            // new callback from running.
            timer->preset.clear();
        }
        if (callback) {
            timer->callback = *callback;
        }
    } else {
        m_timers.push_back(std::make_shared<TimerInfo>(id, dueMono, periodic ? period : 0,
                                                       preset ? *preset : std::string(),
                                                       callback ? *callback : std::function<void()>()));
    }
    updateTimers();
    // The main loop sleeps until the earliest timer it knew of.
    MainLoopWake::Wake();
}

void Timers::addTimer(const std::string& id, int64_t fireTimeMS, const std::function<void()>& callback) {
    addOrUpdate(id, toMonotonic(fireTimeMS), false, 0, nullptr, &callback);
}

void Timers::addTimer(const std::string& id, int64_t fireTimeMS, const std::string& preset) {
    if (preset.empty()) {
        return;
    }
    addOrUpdate(id, toMonotonic(fireTimeMS), false, 0, &preset, nullptr);
}

void Timers::addPeriodicTimer(const std::string& id, int64_t periodMS, const std::function<void()>& callback) {
    addOrUpdate(id, MonotonicMS() + periodMS, true, periodMS, nullptr, &callback);
}

void Timers::stopPeriodicTimer(const std::string& id) {
    if (id.empty()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    bool found = false;
    bool running = false;
    for (auto& t : m_timers) {
        if (t && t->id == id) {
            // A periodic timer taken for the firing in progress is in both lists as one object, so
            // the mark also stops its pending run.
            t->stopped = true;
            running = t == m_running;
            t = nullptr;
            found = true;
            break;
        }
    }
    // A timer taken off the list for the firing in progress but not yet
    // fired (one-shot), or the one whose callback runs now.
    for (auto& t : m_firing) {
        if (t->id == id && !t->stopped) {
            t->stopped = true;
            running = running || t == m_running;
            found = true;
        }
    }
    if (!found) {
        return;
    }
    updateTimers();
    // On the firing thread this would wait for the very callback it was called from.
    if (running && m_firingThread.load() != std::this_thread::get_id()) {
        // The copy keeps the object alive, so the wait compares against the same timer and ends
        // when m_running is cleared or moves on.
        const std::shared_ptr<TimerInfo> stopped = m_running;
        m_runningDone.wait(lock, [&] { return m_running != stopped; });
    }
}

void Timers::updateTimers() {
    // Runs with m_lock held. Removed timers are marked with null, and this sweep is why
    // fireTimersInternal can read the entries without a null check.
    m_timers.erase(std::remove(m_timers.begin(), m_timers.end(), nullptr), m_timers.end());
    if (!m_timers.empty()) {
        int64_t next = m_timers.front()->fireTime;
        for (const auto& t : m_timers) {
            next = std::min(next, t->fireTime);
        }
        // Stored before the flag, so a reader that sees the flag set here also sees this time. An
        // empty list leaves the old value, so m_hasTimers has to be asked first.
        m_nextFireTime.store(next, std::memory_order_release);
    }
    m_hasTimers.store(!m_timers.empty(), std::memory_order_release);
}

void Timers::fireTimersInternal(int64_t nowMS) {
    std::lock_guard<std::mutex> fire(m_fireLock);
    const int64_t nowMono = toMonotonic(nowMS);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto& t : m_timers) {
            if (t->fireTime < nowMono) {
                m_firing.push_back(t);
                // With a period of 1000, a timer due at 5000 and fired at 8200 is next due at
                // 9200.
                if (t->period) {
                    // The period counts from this firing, so missed periods fire once.
                    t->fireTime = MonotonicMS() + t->period;
                } else {
                    t = nullptr;
                }
            }
        }
        if (m_firing.empty()) {
            return;
        }
        updateTimers();
    }

    m_firingThread.store(std::this_thread::get_id());
    for (size_t i = 0;; ++i) {
        std::string preset;
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (i >= m_firing.size()) {
                m_firing.clear();
                break;
            }
            if (m_firing[i]->stopped) {
                continue;
            }
            m_running = m_firing[i];
            // Copied under the lock, because addOrUpdate may replace both while the callback runs.
            preset = m_running->preset;
            callback = m_running->callback;
        }
        fireTimer(preset, callback);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_running = nullptr;
        }
        m_runningDone.notify_all();
    }
    m_firingThread.store(std::thread::id());
}

namespace {
// Constant-initialised, so a runner installed during static initialisation
// is never overwritten.
std::atomic<Timers::PresetRunner> presetRunner{ nullptr };
} // namespace

Timers::PresetRunner Timers::SetPresetRunner(PresetRunner runner) noexcept {
    return presetRunner.exchange(runner);
}

void Timers::fireTimer(const std::string& preset, const std::function<void()>& callback) {
    CatchAndLog(VB_GENERAL, "Timer callback failed", [&] {
        if (!preset.empty()) {
            if (PresetRunner run = presetRunner.load()) {
                run(preset);
            }
        } else if (callback) {
            callback();
        }
    });
}
