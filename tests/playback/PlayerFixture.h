#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/RecordedFrames.h"
#include "support/TestSupport.h"

namespace seqtest {

// Channels the recording output covers, from channel 1.
constexpr uint32_t kRecordedChannels = 128;

// Byte of channel c in frame f of every generated sequence: frame numbers
// below 256 can be read back from channel 0 alone.
inline uint8_t pattern(uint32_t f, uint32_t c) {
    return static_cast<uint8_t>(f * 31 + c * 7 + 1);
}

struct VarHeader {
    char code[2];
    std::vector<uint8_t> data;
};

// Data of an "FC"/"FE" header: one entry with one (start, end) pair.
VarHeader frameBoundHeader(char c0, char c1, const std::string& name, uint32_t start, uint32_t end);

// Writes <media>/sequences/<name> with our writer: version 1, or version 2
// with compression 0 none, 1 zstd, 2 zlib.
void writeSequence(const std::string& name, uint32_t frames, uint32_t channels, int stepMs, int version,
                   int compression, const std::vector<VarHeader>& headers = {});

// Writes <media>/effects/<name>.eseq: "ESEQ" with one range from firstChannel
// (1-based) over channels; frame f holds the value base + f in every channel.
void writeEffect(const std::string& name, uint32_t frames, uint32_t firstChannel, uint32_t channels, uint8_t base);

std::string mediaDir();
std::string sequencePath(const std::string& name);

// The frames the recording output received since the last clearRecording.
std::vector<zuvtest::RecordedFrame> recorded();
void clearRecording();

// Index f of a recorded frame that equals frame f of a generated sequence
// over its first `channels` channels; -1 for any other content.
int sequenceFrameIndex(const std::vector<unsigned char>& data, uint32_t channels);

using zuvtest::waitFor;

// Texts the "Test Record" command was run with, in order.
std::vector<std::string> recordedCommands();
void clearRecordedCommands();

// Leaves nothing playing and the output thread stopped.
class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace seqtest
