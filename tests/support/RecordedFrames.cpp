/*
 * Reads a recording file of back-to-back binary records into frames, and writes the JSON
 * configuration for an output that records to a given file.
 */
#include "support/RecordedFrames.h"

#include <cstring>
#include <filesystem>

#include "support/TestSupport.h"

namespace zuvtest {

std::vector<RecordedFrame> ReadRecordedFrames(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<RecordedFrame> frames;
    size_t pos = 0;
    auto u8 = [&bytes](size_t at) { return static_cast<uint64_t>(static_cast<unsigned char>(bytes[at])); };
    // A record is a 16-byte header, made of "ZREC", an 8-byte time and a 4-byte length, both
    // little-endian, followed by the data. Parsing ends at the first position without the marker;
    // it doesn't search for a later one.
    while (pos + 16 <= bytes.size() && memcmp(bytes.data() + pos, "ZREC", 4) == 0) {
        RecordedFrame f;
        f.monotonicNs = 0;
        for (int i = 0; i < 8; ++i) {
            f.monotonicNs |= u8(pos + 4 + i) << (8 * i);
        }
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) {
            // Length bytes 00 02 00 00 give 512, so the next record starts 528 bytes on.
            length |= static_cast<uint32_t>(u8(pos + 12 + i) << (8 * i));
        }
        if (pos + 16 + length > bytes.size()) {
            break;
        }
        f.data.assign(bytes.begin() + pos + 16, bytes.begin() + pos + 16 + length);
        frames.push_back(std::move(f));
        pos += 16 + length;
    }
    return frames;
}

void WriteRecordingOutputConfig(const std::string& mediaDir, int channelCount, const std::string& recordFile,
                                const std::string& members) {
    std::filesystem::create_directories(mediaDir + "/config");
    // recordFile and members go in unescaped, and members follows a closing quote, so it must
    // bring its own leading comma.
    writeFile(mediaDir + "/config/channeloutputs.json",
              R"({"channelOutputs":[{"type":"Recording","enabled":1,"startChannel":1,"channelCount":)" +
                  std::to_string(channelCount) + R"(,"file":")" + recordFile + "\"" + members + "}]}");
}

} // namespace zuvtest
