#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ChannelOutput.h"
#include "SerialOutputPort.h"

// One LOR controller unit fed with pixel data.
struct LOREnhancedOutputUnit {
    int unitId = 1;        // 1 to 240
    int numOfPixels = 0;   // three channels each
    int lorStartPixel = 0; // first pixel of the unit written, from 1 (0 also means the first)
    int zuvStartAddr = 0;  // channel of the output, from 1, that feeds that pixel
};

// The largest unit packet: header, count bytes, 510 data bytes, the end.
constexpr size_t LOREnhancedPacketSize = 518;

// Encodes one unit's packet from the output's channels into out (at least
// LOREnhancedPacketSize bytes); the packet length, or 0 for a unit whose
// settings do not fit (logged). channelCount bounds what is read.
size_t EncodeLOREnhancedUnit(const LOREnhancedOutputUnit& unit, const uint8_t* channels, unsigned int channelCount,
                             const std::array<uint8_t, 256>& valueTable, uint8_t* out);

// The value table: every value as itself, 0 as 1, so no zero byte (the
// packet end) appears in the data.
std::array<uint8_t, 256> LOREnhancedValueTable();

// LOR enhanced per-unit pixel packets with the LOR heartbeat. Sends on the
// channel-output thread without blocking.
class LOREnhancedOutput : public ChannelOutput {
public:
    LOREnhancedOutput(unsigned int startChannel, unsigned int channelCount);

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    // Why the unit cannot be sent, or empty when it can.
    std::string unitProblem(const LOREnhancedOutputUnit& unit) const;

    int m_speed = 500000;
    std::array<uint8_t, 256> m_valueTable{};
    int64_t m_lastHeartbeat = 0;
    std::vector<LOREnhancedOutputUnit> m_units;
    std::vector<uint8_t> m_frame;
    SerialOutputPort m_port;
};
