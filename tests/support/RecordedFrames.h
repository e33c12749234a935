#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zuvtest {

// One frame as the "Recording" test output received it.
struct RecordedFrame {
    uint64_t monotonicNs; // CLOCK_MONOTONIC when the frame arrived
    std::vector<unsigned char> data;
};

// Every complete record of a recording file, in arrival order; a missing
// file gives none, a truncated last record is left out.
std::vector<RecordedFrame> ReadRecordedFrames(const std::string& path);

// Writes <mediaDir>/config/channeloutputs.json with one "Recording" output of
// the first channelCount channels into recordFile (the config folder is made);
// `members` are further members of the output's entry (",\"startingMs\":2500").
void WriteRecordingOutputConfig(const std::string& mediaDir, int channelCount, const std::string& recordFile,
                                const std::string& members = "");

} // namespace zuvtest
