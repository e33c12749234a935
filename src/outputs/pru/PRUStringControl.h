#pragma once

// What the host shares with both PRU pixel-string programs: the control
// block at the start of each core's data RAM, the stop handshake, and the
// frame buffers' layout in the DDR region.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "BBBPru.h"
#include "PixelString.h"
#include "log.h"

namespace PRUStrings {

// Control block words (32-bit) at the start of each used core's data RAM.
constexpr int WORD_DDR_ADDRESS = 0;
constexpr int WORD_LENGTH = 1;
constexpr int WORD_STOPPED = 2;
constexpr uint32_t STOP_REQUEST = 0x0000FFFF;

// Every slot's buffer share is sized for at least this many channels.
constexpr int MIN_SLOT_CHANNELS = 2400;

// The part of the DDR region one frame buffer takes.
inline uint32_t BufferSpan(uint32_t frameSize) noexcept {
    return frameSize / 4096 * 4096 + 8192;
}

// Before a program starts: no frame yet, reading from the start of the region.
inline void ResetControl(uint32_t* words, uint32_t ddrAddress) noexcept {
    StorePRUWord(words + WORD_LENGTH, 0);
    StorePRUWord(words + WORD_DDR_ADDRESS, ddrAddress);
}

// Asks the program to stop; it answers by setting WORD_STOPPED to STOP_REQUEST.
inline void RequestStop(uint32_t* words) noexcept {
    StorePRUWord(words + WORD_STOPPED, 0);
    StorePRUWord(words + WORD_LENGTH, STOP_REQUEST);
}

// Waits for that answer; a program that never answers holds up Close for
// 25 ms at most.
inline void WaitStopped(uint32_t* words) {
    for (int i = 0; words && i < 25 && LoadPRUWord(words + WORD_STOPPED) != STOP_REQUEST; ++i) {
        // sleep_for resumes after a signal for the time that is left.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The pinout's entry for a port, or null.
inline const Json::Value* PinoutEntry(const Json::Value& pinout, int index) {
    const Json::Value& outputs = pinout["outputs"];
    if (!outputs.isArray() || index < 0 || index >= (int)outputs.size() || !outputs[index].isObject()) {
        return nullptr;
    }
    return &outputs[index];
}

// Adds the range of the channels a map reads, when it reads any.
inline void AddMappedRange(const int* map, size_t count, const std::function<void(int, int)>& addRange) {
    int lowest = PIXEL_STRING_ZERO_INDEX;
    int highest = -1;
    for (size_t i = 0; map && i < count; ++i) {
        const int channel = map[i];
        if (channel >= 0 && channel < PIXEL_STRING_ZERO_INDEX) {
            lowest = std::min(lowest, channel);
            highest = std::max(highest, channel);
        }
    }
    if (lowest <= highest) {
        addRange(lowest, highest);
    }
}

inline void DumpPorts(const std::string& subType, const std::vector<PixelString*>& ports, int longest) {
    LogDebug(VB_CHANNELOUT, "    type          : %s\n", subType.c_str());
    LogDebug(VB_CHANNELOUT, "    strings       : %d\n", (int)ports.size());
    LogDebug(VB_CHANNELOUT, "    longest string: %d channels\n", longest);
    for (size_t i = 0; i < ports.size(); ++i) {
        LogDebug(VB_CHANNELOUT, "    string #%02d\n", (int)i);
        ports[i]->DumpConfig();
    }
}

} // namespace PRUStrings
