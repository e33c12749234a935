#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VSEQFile.h"

namespace vseqtest {

using Frames = std::vector<std::vector<uint8_t>>;

// Frames that compress but differ from frame to frame and channel to
// channel, so a misplaced byte shows.
Frames makeFrames(uint32_t frames, uint32_t channels, uint32_t seed = 1);

struct WriteOptions {
    int major = 2;
    int minor = 0;
    VSEQFile::CompressionType type = VSEQFile::CompressionType::zstd;
    int level = -99;
    std::vector<VSEQFile::ChannelRange> sparse;
    std::vector<VSEQFile::VariableHeader> headers;
};

// Writes frames to path ("-memory-" allowed); returns the finished writer.
std::unique_ptr<VSEQFile> writeSequence(const std::string& path, const Frames& frames, const WriteOptions& options);

// Reads every frame into a zeroed buffer of bufferChannels.
Frames readAll(VSEQFile& file, uint32_t bufferChannels);

// Little-endian field access on file bytes.
uint32_t le16(const std::string& bytes, size_t at);
uint32_t le32(const std::string& bytes, size_t at);

} // namespace vseqtest
