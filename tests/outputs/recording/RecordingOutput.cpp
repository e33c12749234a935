// A test-only channel output: records every frame it is sent, with a
// monotonic time stamp, to the file named by "file" in its configuration.
// Each record: the bytes "ZREC", the CLOCK_MONOTONIC time in nanoseconds
// (8 bytes, little-endian), the frame length (4 bytes, little-endian), then
// the frame as sent (the output's own channels). "prepFile" names an
// optional second file that gets the same records for PrepData (the whole
// buffer's copy of the output's channels). Read with zuvtest::ReadRecordedFrames.
// "extraRange" ([first, last], 0-based) is reported as a further channel
// range the output needs, so tests can make an output ask for any range.
// "failOnceLit": true makes SendData throw once, on the first frame whose
// channels are not all zero (that frame is not recorded), as a faulty
// output would, ending the channel-output thread.
// "startingMs": N makes each start of the output take N milliseconds, as a
// device that opens slowly does.
// "testing": true makes it take part in output testing under the type name
// "Recording"; its test pattern fills its channels with the test type. It
// reads the channels only while called, so a frame may be handed to it
// from its own buffer.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChannelOutput.h"
#include "Plugin.h"
#include "log.h"

namespace {

class RecordFile {
public:
    RecordFile() = default;
    ~RecordFile() { close(); }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool open(const std::string& path) {
        close();
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        return m_fd >= 0;
    }
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    bool isOpen() const { return m_fd >= 0; }

    // One write per record, so a reader never sees half a header.
    void write(const unsigned char* data, uint32_t length) {
        if (m_fd < 0) {
            return;
        }
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
        m_record.resize(16 + length);
        memcpy(m_record.data(), "ZREC", 4);
        for (int i = 0; i < 8; ++i) {
            m_record[4 + i] = static_cast<unsigned char>(ns >> (8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            m_record[12 + i] = static_cast<unsigned char>(length >> (8 * i));
        }
        if (length) {
            memcpy(m_record.data() + 16, data, length);
        }
        const unsigned char* p = m_record.data();
        size_t left = m_record.size();
        while (left > 0) {
            const ssize_t n = ::write(m_fd, p, left);
            if (n <= 0) {
                break;
            }
            p += n;
            left -= n;
        }
    }

private:
    int m_fd = -1;
    std::vector<unsigned char> m_record;
};

class RecordingOutput : public ChannelOutput {
public:
    RecordingOutput(unsigned int startChannel, unsigned int channelCount) : ChannelOutput(startChannel, channelCount) {}

    int Init(Json::Value config) override {
        if (!ChannelOutput::Init(config)) {
            return 0;
        }
        const std::string file = config.isObject() && config["file"].isString() ? config["file"].asString() : "";
        if (file.empty() || !m_frames.open(file)) {
            LogErr(VB_CHANNELOUT, "Recording output cannot open its file '%s'\n", file.c_str());
            return 0;
        }
        if (config["prepFile"].isString()) {
            m_prepared.open(config["prepFile"].asString());
        }
        m_testing = config["testing"].isBool() && config["testing"].asBool();
        m_failOnceLit = config["failOnceLit"].isBool() && config["failOnceLit"].asBool();
        m_startingMs = config["startingMs"].isInt() ? config["startingMs"].asInt() : 0;
        const Json::Value& extra = config["extraRange"];
        if (extra.isArray() && extra.size() == 2 && extra[0].isInt() && extra[1].isInt()) {
            m_extraRange = { extra[0].asInt(), extra[1].asInt() };
            m_hasExtraRange = true;
        }
        return 1;
    }

    int Close() override {
        m_frames.close();
        m_prepared.close();
        return ChannelOutput::Close();
    }

    void StartingOutput() override {
        if (m_startingMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_startingMs));
        }
    }

    void PrepData(unsigned char* channelData) override {
        if (m_prepared.isOpen()) {
            m_prepared.write(channelData + m_firstChannel, m_numChannels);
        }
    }

    int SendData(unsigned char* channelData) override {
        if (m_failOnceLit &&
            std::any_of(channelData, channelData + m_numChannels, [](unsigned char c) { return c != 0; })) {
            m_failOnceLit = false;
            throw std::runtime_error("Recording output told to fail on its first lit frame");
        }
        m_frames.write(channelData, m_numChannels);
        return m_numChannels;
    }

    std::string GetOutputType() const override { return m_testing ? "Recording" : ChannelOutput::GetOutputType(); }
    // Both calls write their record before they return.
    bool ReadsChannelsOnlyWhileCalled() const override { return true; }
    bool SupportsTesting() const override { return m_testing; }
    void OverlayTestData(unsigned char* channelData, int, float, int testType) override {
        memset(channelData + m_firstChannel, testType & 0xFF, m_numChannels);
    }

    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override {
        if (m_numChannels > 0) {
            addRange(m_firstChannel, m_firstChannel + m_numChannels - 1);
        }
        if (m_hasExtraRange) {
            addRange(m_extraRange.first, m_extraRange.second);
        }
    }

private:
    RecordFile m_frames;
    RecordFile m_prepared;
    bool m_testing = false;
    bool m_failOnceLit = false;
    int m_startingMs = 0;
    bool m_hasExtraRange = false;
    std::pair<int, int> m_extraRange;
};

class RecordingPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    RecordingPlugin() : ZUVPlugins::Plugin("Recording") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new RecordingOutput(startChannel, channelCount);
    }
};

} // namespace

extern "C" {
ZUVPlugins::Plugin* createPlugin() {
    return new RecordingPlugin();
}
}
