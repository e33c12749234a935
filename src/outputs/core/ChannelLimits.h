#pragma once

#include <cstdint>

// Size of the channel-data buffer; channel N of configuration files is byte N-1.
constexpr uint32_t ZUV_MAX_CHANNELS = 8388608;
