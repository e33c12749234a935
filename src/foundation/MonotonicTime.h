#pragma once

#include <chrono>
#include <cstdint>

// Milliseconds of the monotonic clock, for expiries and intervals: boards
// without a real-time clock step their wall clock at boot, which must not
// stretch or cut a time-out.
inline int64_t MonotonicMS() noexcept {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
