#pragma once

#include <cstdint>
#include <vector>

// The LOR heartbeat, shared by the LOR outputs: controllers stay under
// the show's control only while it keeps coming.
namespace LORHeartbeat {

constexpr uint8_t Bytes[5] = { 0x00, 0xFF, 0x81, 0x56, 0x00 };
constexpr int64_t IntervalMicros = 300000;

// When the interval has passed since lastSent (monotonic microseconds),
// appends the heartbeat to frame and returns the time to note once the
// frame went out; otherwise returns 0.
int64_t AppendWhenDue(std::vector<uint8_t>& frame, int64_t lastSent);

} // namespace LORHeartbeat
