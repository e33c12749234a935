#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Named one-shot and periodic timers fired by the main loop.
//
// Times given to and returned by this class are wall-clock milliseconds of
// the GetTimeMS clock, since that is what callers compute ("now + delay").
// Each time is turned into a monotonic deadline when it is handed over, so a
// step of the system clock (boards without a real-time clock step theirs at
// boot) neither fires timers early nor holds them back.
class Timers {
public:
    static Timers INSTANCE;

    Timers();
    ~Timers();
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    void addTimer(const std::string& id, int64_t fireTimeMS, const std::function<void()>& callback);
    void addTimer(const std::string& id, int64_t fireTimeMS, const std::string& preset);
    void addPeriodicTimer(const std::string& id, int64_t periodMS, const std::function<void()>& callback);

    // Runs a preset timer's preset by name, on the firing thread. The command
    // registry above installs it (during static initialisation); without one
    // a preset timer fires nothing. Returns the runner it replaced.
    using PresetRunner = void (*)(const std::string& preset);
    static PresetRunner SetPresetRunner(PresetRunner runner) noexcept;

    // Removes the first timer with this id. When that timer's own callback
    // is running on another thread this waits for it to return, so that once
    // this returns the timer never fires again; callbacks of other timers
    // are not waited for. From inside a callback it returns at once.
    void stopPeriodicTimer(const std::string& id);

    // Read by the main loop without the lock: whether any timer exists and
    // when the earliest one is due.
    bool hasTimers() const noexcept { return m_hasTimers.load(std::memory_order_acquire); }
    int64_t nextFireTime() const;

    // Fires every timer due strictly before nowMS.
    void fireTimersInternal(int64_t nowMS);

    class TimerInfo {
    public:
        TimerInfo(const std::string& i, int64_t due, int64_t p, const std::string& pr,
                  const std::function<void()>& cb) :
            id(i),
            fireTime(due),
            period(p),
            preset(pr),
            callback(cb) {}

        std::string id;
        int64_t fireTime; // monotonic milliseconds
        int64_t period;
        std::string preset;
        std::function<void()> callback;
        bool stopped = false; // guarded by the list lock
    };

private:
    void addOrUpdate(const std::string& id, int64_t dueMono, bool periodic, int64_t period, const std::string* preset,
                     const std::function<void()>* callback);
    void updateTimers();
    void fireTimer(const std::string& preset, const std::function<void()>& callback);

    int64_t toMonotonic(int64_t wallMS) const;
    int64_t toWallClock(int64_t monoMS) const;

    std::atomic<bool> m_hasTimers{ false };
    std::atomic<int64_t> m_nextFireTime{ 0 }; // monotonic milliseconds
    std::vector<std::shared_ptr<TimerInfo>> m_timers;
    // Timers taken for the firing in progress; a stop marks them here too.
    std::vector<std::shared_ptr<TimerInfo>> m_firing;
    std::mutex m_lock;

    // Keeps firings in turn. Lock order: m_fireLock, then m_lock; callbacks
    // run with m_fireLock held, so a stop never waits on it.
    std::mutex m_fireLock;
    std::atomic<std::thread::id> m_firingThread{};
    // The timer whose callback runs now (guarded by m_lock); a stop of it
    // from another thread waits on m_runningDone until it has returned.
    std::shared_ptr<TimerInfo> m_running;
    std::condition_variable m_runningDone;

    // Last known difference between the wall clock and the monotonic clock.
    mutable std::atomic<int64_t> m_clockOffset;
};
