/*
 * Adds the heartbeat to a caller's frame, keeping no state between calls.
 */
#include "LORHeartbeat.h"

#include <time.h>

namespace LORHeartbeat {

int64_t AppendWhenDue(std::vector<uint8_t>& frame, int64_t lastSent) {
    struct timespec ts {};
    // Monotonic, so setting the system clock cannot delay a heartbeat.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    if (now - lastSent < IntervalMicros) {
        return 0;
    }
    frame.insert(frame.end(), Bytes, Bytes + sizeof(Bytes));
    return now;
}

} // namespace LORHeartbeat
