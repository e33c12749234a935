#pragma once

#include <atomic>
#include <cstdint>

#include "SystemHandles.h"

// Tells the sensor thread's reads to end: a flag for the checks between
// transfers, and a descriptor that a wait for a device sees at once.
class SensorStop {
public:
    SensorStop();
    SensorStop(const SensorStop&) = delete;
    SensorStop& operator=(const SensorStop&) = delete;

    // Any thread. Ends every read under this stop, now and later.
    void request() noexcept;
    bool requested() const noexcept { return m_requested.load(std::memory_order_acquire); }
    // Readable once a stop was requested; -1 when it could not be made (the
    // flag still ends reads between transfers).
    int descriptor() const noexcept { return m_event.get(); }

private:
    std::atomic<bool> m_requested{ false };
    FileDescriptor m_event;
};

// While one exists, the sensor reads of its thread may go on for at most
// budgetMS and end at once when the stop is requested: the reads check
// MayContinue between transfers and wait for a device with WaitReadable.
// Reads on a thread without one (a forced update of the port currents,
// a registry that runs no schedule) are never cut short.
class SensorReadBudget {
public:
    SensorReadBudget(const SensorStop& stop, int budgetMS) noexcept;
    ~SensorReadBudget();
    SensorReadBudget(const SensorReadBudget&) = delete;
    SensorReadBudget& operator=(const SensorReadBudget&) = delete;

    // False once the calling thread's budget ran out or its stop came.
    static bool MayContinue() noexcept;
    // Waits until fd is readable, at most for what is left of the calling
    // thread's budget. True when it is (at once without a budget); false
    // when the budget ran out or the stop came first.
    static bool WaitReadable(int fd) noexcept;

private:
    const SensorStop& m_stop;
    int64_t m_deadlineMS;
    SensorReadBudget* m_outer;
};
