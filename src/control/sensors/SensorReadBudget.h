#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <fcntl.h>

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
// The registry reads every source and sensor under one; a read on a thread
// without one is never cut short.
class SensorReadBudget {
public:
    SensorReadBudget(const SensorStop& stop, int budgetMS) noexcept;
    // A budget for one step within the calling thread's budget: its stop,
    // and never past its end. Without one, budgetMS alone (no stop).
    explicit SensorReadBudget(int budgetMS) noexcept;
    ~SensorReadBudget();
    SensorReadBudget(const SensorReadBudget&) = delete;
    SensorReadBudget& operator=(const SensorReadBudget&) = delete;

    // False once the calling thread's budget ran out or its stop came.
    static bool MayContinue() noexcept;
    // Whether the stop of the calling thread's budget came.
    static bool StopRequested() noexcept;
    // Waits until fd is readable, at most for what is left of the calling
    // thread's budget. True when it is (at once without a budget); false
    // when the budget ran out or the stop came first. A budget that has run
    // out still lets a device that has its data ready answer: several
    // devices can share one budget.
    static bool WaitReadable(int fd) noexcept;
    // Waits ms, less when the budget ends or the stop comes; false when the
    // stop came.
    static bool Pause(int ms) noexcept;

private:
    const SensorStop& m_stop;
    int64_t m_deadlineMS;
    SensorReadBudget* m_outer;
};

// Opens a sensor's device file (read-only unless flags say otherwise) so that
// neither the open nor a read waits for the device: without it an open of a
// FIFO waits for a writer, and a read for data, beyond any budget or stop.
// sysfs ignores the flag and answers as it always does. Reads wait for data
// with WaitReadable, within the calling thread's budget.
int OpenDeviceFile(const std::string& path, int flags = O_RDONLY) noexcept;
