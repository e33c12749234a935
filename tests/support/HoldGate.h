#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A point where a thread under test stops until the test lets it go: the
// test waits until the thread got there, looks at what goes on meanwhile,
// then releases it. Releasing in the destructor lets a failed test end.
class HoldGate {
public:
    HoldGate() = default;
    HoldGate(const HoldGate&) = delete;
    HoldGate& operator=(const HoldGate&) = delete;
    ~HoldGate() { release(); }

    // On the held thread: waits until released, or at most `limit`.
    void arrive(std::chrono::milliseconds limit = std::chrono::hours(1)) {
        std::unique_lock<std::mutex> lk(m_lock);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait_for(lk, limit, [this] { return m_released; });
    }
    // On the test's thread: whether the held thread got there in time.
    bool reached(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_changed.wait_for(lk, within, [this] { return m_reached; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_released = false;
};
