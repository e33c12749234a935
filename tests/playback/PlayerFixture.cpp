/*
 * Runs the player in-process for the playback tests and gives them files to play and records to
 * check. A global environment builds one temporary media directory, the outputs, the commands and
 * the sequence object, which the tests then share. Helpers write sequences and effects into that
 * directory with computed channel values. Played frames come back from a recording file, and
 * commands from a list held in memory. Each test's setup empties both records, and its teardown
 * stops playback but leaves the shared objects standing.
 */
#include "playback/PlayerFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include <json/json.h>

#include "ChannelOutputSetup.h"
#include "Commands.h"
#include "Sequence.h"
#include "VSEQFile.h"
#include "channeloutputthread.h"
#include "common.h"
#include "effects.h"
#include "settings.h"
#include "support/RecordedFrames.h"
#include "support/TestSupport.h"

namespace seqtest {

namespace {

std::mutex commandsLock;
std::vector<std::string> commandTexts;

// Records the text of its first argument; presets in the tests point at it.
class RecordCommand : public Command {
public:
    RecordCommand() : Command("Test Record") { args.emplace_back("text", "string", "Text"); }
    std::unique_ptr<Result> run(const std::vector<std::string>& a) override {
        std::lock_guard<std::mutex> lk(commandsLock);
        // The frame number is read as the command runs, so text "Mark x" at frame 12 is stored as
        // "Mark x@12", and a call without arguments as "@12".
        commandTexts.push_back((a.empty() ? std::string() : a[0]) + "@" + std::to_string(channelOutputFrame.load()));
        return std::make_unique<Result>("Recorded");
    }
};

Json::Value presetCommand(const std::string& preset) {
    Json::Value c;
    c["name"] = preset;
    c["presetSlot"] = 0;
    c["command"] = "Test Record";
    c["args"].append(preset + " %SEQUENCE_NAME%");
    return c;
}

// One media directory and one set of outputs for the whole test program,
// as the daemon has them.
class MediaEnvironment : public ::testing::Environment {
public:
    // The directories, the output configuration and the presets are all on disk before the outputs
    // and the command manager are initialized.
    void SetUp() override {
        m_dir = std::make_unique<zuvtest::TempDir>();
        setZUVMediaDir(m_dir->path());
        for (const char* sub : { "/sequences", "/effects", "/config" }) {
            mkdir((m_dir->path() + sub).c_str(), 0755);
        }
        zuvtest::WriteRecordingOutputConfig(m_dir->path(), kRecordedChannels, m_dir->file("frames.rec"));

        Json::Value presets;
        for (const char* p : { "Mark", "Mark_END", "SEQUENCE_STARTED", "SEQUENCE_STOPPED" }) {
            presets["commands"].append(presetCommand(p));
        }
        SaveJsonToFile(presets, m_dir->path() + "/config/commandPresets.json");

        InitializeChannelOutputs();
        CommandManager::INSTANCE.Init();
        CommandManager::INSTANCE.addCommand(std::make_unique<RecordCommand>());
        sequence = new Sequence();
        InitEffects();
    }

    // Playback stops before the outputs close and the sequence is deleted. The directory goes
    // last, since the recording lies in it.
    void TearDown() override {
        StopAllEffects();
        sequence->CloseSequenceFile();
        StopChannelOutputThread();
        CloseChannelOutputs();
        CommandManager::INSTANCE.Cleanup();
        delete sequence;
        sequence = nullptr;
        m_dir.reset();
    }

    // Static so that the free helpers below can reach it. It is null before SetUp and after
    // TearDown, so they work only while tests run.
    static std::unique_ptr<zuvtest::TempDir> m_dir;
};

std::unique_ptr<zuvtest::TempDir> MediaEnvironment::m_dir;

// GoogleTest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new MediaEnvironment());

// Lowest byte first, whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

} // namespace

// Both texts end in a zero byte, so the name must not contain one. For "Mark" the data is 23
// bytes: 1 + 4 + 1 + 5 + 12.
VarHeader frameBoundHeader(char c0, char c1, const std::string& name, uint32_t start, uint32_t end) {
    VarHeader h{ { c0, c1 }, {} };
    h.data.push_back(1); // layout version
    put32(h.data, 1);    // one entry
    h.data.push_back(0); // empty text
    h.data.insert(h.data.end(), name.begin(), name.end());
    h.data.push_back(0);
    put32(h.data, 1);
    put32(h.data, start);
    put32(h.data, end);
    return h;
}

std::string mediaDir() {
    return MediaEnvironment::m_dir->path();
}

std::string sequencePath(const std::string& name) {
    return mediaDir() + "/sequences/" + name;
}

// A failed ASSERT returns from this helper only; the calling test goes on unless it checks for the
// failure.
void writeSequence(const std::string& name, uint32_t frames, uint32_t channels, int stepMs, int version,
                   int compression, const std::vector<VarHeader>& headers) {
    std::unique_ptr<VSEQFile> file(
        VSEQFile::createVSEQFile(sequencePath(name), version, static_cast<VSEQFile::CompressionType>(compression), 1));
    ASSERT_TRUE(file);
    file->setNumFrames(frames);
    file->setChannelCount(channels);
    file->setStepTime(stepMs);
    for (const auto& h : headers) {
        file->addVariableHeader(VSEQFile::VariableHeader(h.code[0], h.code[1], h.data.data(), h.data.size()));
    }
    file->writeHeader();
    std::vector<uint8_t> frame(channels);
    for (uint32_t f = 0; f < frames; f++) {
        for (uint32_t c = 0; c < channels; c++) {
            frame[c] = pattern(f, c);
        }
        file->addFrame(f, frame.data());
    }
    file->finalize();
}

// Every channel of frame f holds base + f modulo 256, so a base of 250 reaches 0 at frame 6.
void writeEffect(const std::string& name, uint32_t frames, uint32_t firstChannel, uint32_t channels, uint8_t base) {
    std::vector<uint8_t> bytes = { 'E', 'S', 'E', 'Q' };
    put32(bytes, 1);
    put32(bytes, channels);
    put32(bytes, firstChannel);
    put32(bytes, channels);
    for (uint32_t f = 0; f < frames; f++) {
        bytes.insert(bytes.end(), channels, static_cast<uint8_t>(base + f));
    }
    zuvtest::writeFile(mediaDir() + "/effects/" + name + ".eseq", std::string(bytes.begin(), bytes.end()));
}

std::vector<zuvtest::RecordedFrame> recorded() {
    return zuvtest::ReadRecordedFrames(MediaEnvironment::m_dir->file("frames.rec"));
}

// The recording must already exist, as truncate does not create a file.
void clearRecording() {
    ASSERT_EQ(0, truncate(MediaEnvironment::m_dir->file("frames.rec").c_str(), 0));
}

// Recovers the index from the first channel: 63 gives 62 * 223 = 13826, which is 2 modulo 256.
// Results stay within 0 to 255, so later frames of a longer sequence cannot be told by it.
int sequenceFrameIndex(const std::vector<unsigned char>& data, uint32_t channels) {
    if (data.size() < channels || channels == 0) {
        return -1;
    }
    // 223 is the inverse of 31 modulo 256.
    const uint32_t f = static_cast<uint8_t>((data[0] - 1) * 223);
    // Any first byte yields some index, so all the channels must match before it counts.
    for (uint32_t c = 0; c < channels; c++) {
        if (data[c] != pattern(f, c)) {
            return -1;
        }
    }
    return static_cast<int>(f);
}

// Returns a copy, which the caller can read without the lock.
std::vector<std::string> recordedCommands() {
    std::lock_guard<std::mutex> lk(commandsLock);
    return commandTexts;
}

void clearRecordedCommands() {
    std::lock_guard<std::mutex> lk(commandsLock);
    commandTexts.clear();
}

void PlayerTest::SetUp() {
    clearRecording();
    clearRecordedCommands();
}

// The sequence object outlives the test, so its file is closed here, and output is enabled again
// for the next test.
void PlayerTest::TearDown() {
    StopAllEffects();
    sequence->CloseSequenceFile();
    StopChannelOutputThread();
    EnableChannelOutput();
}

} // namespace seqtest
