#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "ChannelOutput.h"
#include "ChannelOutputSetup.h"
#include "ChannelOutputThreadHooks.h"
#include "Commands.h"
#include "MonotonicTime.h"
#include "Sequence.h"
#include "SyncSink.h"
#include "VSEQFile.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "playback/PlayerFixture.h"
#include "settings.h"
#include "support/HoldGate.h"
#include "support/LeadingSyncSink.h"
#include "support/ScopedState.h"
#include "support/TestSupport.h"

namespace {
// The output pump's state as the tests set it up and read it.
using Pump = OutputPump::ForTests;
} // namespace

using zuvtest::LogCapture;
using zuvtest::ModeGuard;

using namespace seqtest;

namespace {

constexpr uint32_t kSeqChannels = 96;

// Indices of the recorded frames that are frames of the generated sequence.
std::vector<int> playedIndices(const std::vector<zuvtest::RecordedFrame>& frames) {
    std::vector<int> out;
    for (const auto& f : frames) {
        int i = sequenceFrameIndex(f.data, kSeqChannels);
        if (i >= 0) {
            out.push_back(i);
        }
    }
    return out;
}

int lastRecordedIndex() {
    auto frames = recorded();
    return frames.empty() ? -2 : sequenceFrameIndex(frames.back().data, kSeqChannels);
}

// The frame a paused sequence keeps sending: frames recorded from now on
// are waited for until one repeats; -1 when none does.
int pausedFrame() {
    clearRecording();
    int frame = -1;
    waitFor(
        [&frame] {
            const std::vector<int> played = playedIndices(recorded());
            if (played.size() >= 2 && played.back() == played[played.size() - 2]) {
                frame = played.back();
                return true;
            }
            return false;
        },
        std::chrono::seconds(10));
    return frame;
}

bool allZero(const std::vector<unsigned char>& data, size_t from, size_t to) {
    return std::all_of(data.begin() + from, data.begin() + to, [](unsigned char b) { return b == 0; });
}

struct FileKind {
    const char* name;
    int version;
    int compression;
    // Channels in the file: a file that covers the recording output goes
    // out from the frames' own buffers, a narrower one through the channel
    // data.
    uint32_t channels;
};

class PlayFileTest : public PlayerTest, public ::testing::WithParamInterface<FileKind> {};

} // namespace

TEST_P(PlayFileTest, EveryFrameArrivesInOrderAtTheStepTime) {
    const FileKind kind = GetParam();
    const std::string name = std::string(kind.name) + ".vseq";
    constexpr uint32_t frames = 24;
    writeSequence(name, frames, kind.channels, 25, kind.version, kind.compression);

    ASSERT_TRUE(sequence->OpenSequenceFile(name, 0, -1));
    timespec startedAt{};
    clock_gettime(CLOCK_MONOTONIC, &startedAt);
    const uint64_t startNs = uint64_t(startedAt.tv_sec) * 1000000000ull + uint64_t(startedAt.tv_nsec);
    sequence->StartSequence();
    ASSERT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(30)));
    // The closing blanking frame follows the last one.
    ASSERT_TRUE(waitFor(
        [] {
            auto r = recorded();
            return !r.empty() && allZero(r.back().data, 0, kSeqChannels);
        },
        std::chrono::seconds(10)));

    const auto rec = recorded();
    std::vector<int> played = playedIndices(rec);
    // Frame 0 may go out more than once before the start; after it, every
    // frame exactly once and in order.
    auto first = std::find(played.begin(), played.end(), 1);
    ASSERT_NE(first, played.end());
    ASSERT_TRUE(std::all_of(played.begin(), first, [](int i) { return i == 0; }));
    std::vector<int> rest(first, played.end());
    std::vector<int> expected;
    for (uint32_t f = 1; f < frames; f++) {
        expected.push_back(static_cast<int>(f));
    }
    EXPECT_EQ(expected, rest);

    // Frames are paced, not sent as fast as they are read: the last one goes
    // out no sooner than its step time after the start, less a few steps the
    // output schedule may win back after a late wake-up. A loaded machine
    // only makes frames later, so lateness is left to the jitter benchmark.
    constexpr uint64_t stepNs = 25'000'000; // the file's step
    constexpr uint64_t catchUpSteps = 5;
    uint64_t lastNs = 0;
    for (const auto& f : rec) {
        if (sequenceFrameIndex(f.data, kSeqChannels) == static_cast<int>(frames) - 1) {
            lastNs = f.monotonicNs;
        }
    }
    EXPECT_GE(lastNs, startNs + (frames - 1 - catchUpSteps) * stepNs) << "the frames went out faster than their step";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PlayFileTest,
    ::testing::Values(FileKind{ "v1", 1, 0, kSeqChannels }, FileKind{ "v2none", 2, 0, kSeqChannels },
                      FileKind{ "v2zstd", 2, 1, kSeqChannels }, FileKind{ "v2zlib", 2, 2, kSeqChannels },
                      FileKind{ "v1wide", 1, 0, kRecordedChannels }, FileKind{ "v2nonewide", 2, 0, kRecordedChannels },
                      FileKind{ "v2zstdwide", 2, 1, kRecordedChannels },
                      FileKind{ "v2zlibwide", 2, 2, kRecordedChannels }),
    [](const auto& info) { return std::string(info.param.name); });

using SequenceTest = PlayerTest;

TEST_F(SequenceTest, OutputThreadStopsByItselfAfterTheSequenceEnds) {
    writeSequence("short.vseq", 8, kSeqChannels, 25, 2, 0);
    ASSERT_TRUE(sequence->OpenSequenceFile("short.vseq", 0, -1));
    sequence->StartSequence();
    EXPECT_TRUE(ChannelOutputThreadIsRunning());
    ASSERT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(5)));
    // One spare idle pass and the 2.5 s idle wait.
    EXPECT_TRUE(waitFor([] { return !ChannelOutputThreadIsRunning(); }, std::chrono::seconds(6)));
}

TEST_F(SequenceTest, OpensAtTheGivenSecond) {
    writeSequence("seconds.vseq", 60, kSeqChannels, 50, 2, 1);
    ASSERT_TRUE(sequence->OpenSequenceFile("seconds.vseq", 0, 2));
    EXPECT_EQ(40, channelOutputFrame.load());
    EXPECT_FALSE(sequence->IsSequenceRunning());
    // Opened, not started: the first frame is on show already.
    ASSERT_TRUE(waitFor([] { return lastRecordedIndex() == 40; }, std::chrono::seconds(10)));

    sequence->StartSequence();
    ASSERT_TRUE(waitFor([] { return lastRecordedIndex() >= 42; }, std::chrono::seconds(10)));
    std::vector<int> played = playedIndices(recorded());
    ASSERT_FALSE(played.empty());
    EXPECT_EQ(40, played.front());
}

// Seconds from a request become milliseconds: past int's range that used
// to overflow. A start beyond the file plays to its end at once.
TEST_F(SequenceTest, AStartSecondBeyondTheFileEndsIt) {
    writeSequence("far.vseq", 60, kSeqChannels, 50, 2, 0);
    for (int second : { 2147484, INT_MAX }) {
        SCOPED_TRACE(second);
        ASSERT_TRUE(sequence->OpenSequenceFile("far.vseq", 0, second));
        sequence->StartSequence();
        EXPECT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(5)));
        sequence->CloseSequenceFile();
    }
}

TEST_F(SequenceTest, OpeningTheNameAlreadyOpenedDoesNotReopen) {
    writeSequence("twice.vseq", 60, kSeqChannels, 50, 2, 0);
    ASSERT_TRUE(sequence->OpenSequenceFile("twice.vseq", 0, 2));
    ASSERT_TRUE(sequence->OpenSequenceFile("twice.vseq", 0, -1));
    EXPECT_EQ(40, channelOutputFrame.load()); // still where the first open put it
}

namespace {

// Holds the open of one name half-way, where the file is about to be read
// outside the sequence lock, until it is let go. Declare the future of the
// held open before this, so that a test that fails lets it go before
// waiting for it.
class HeldOpen {
public:
    explicit HeldOpen(std::string name) : m_name(std::move(name)) {
        Sequence::SetOpenHook([this](const std::string& opened) {
            if (opened != m_name) {
                return;
            }
            m_gate.arrive();
        });
    }
    ~HeldOpen() {
        release();
        Sequence::SetOpenHook(nullptr);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    bool reached() { return m_gate.reached(); }
    void release() { m_gate.release(); }

private:
    const std::string m_name;
    HoldGate m_gate;
};

bool finishes(std::future<bool>& f) {
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

} // namespace

// The file is read without the sequence lock, which the output thread
// takes at every tick: while an open is held half-way, what the output
// thread does at a tick, and every other user of the lock, goes on.
TEST_F(SequenceTest, AnOpenUnderWayDoesNotHoldTheOutputThreadUp) {
    writeSequence("held.vseq", 20, kSeqChannels, 25, 2, 1);
    std::future<bool> opened;
    HeldOpen held("held.vseq");
    opened = std::async(std::launch::async, [] { return sequence->OpenSequenceFile("held.vseq", 0, -1); });
    ASSERT_TRUE(held.reached());

    std::future<bool> tick = std::async(std::launch::async, [] {
        sequence->ReadSequenceData(false);
        sequence->SeekSequenceFile(3);
        return sequence->IsSequenceRunning("held.vseq");
    });
    EXPECT_TRUE(finishes(tick)) << "a tick waited for the open";
    held.release();
    ASSERT_TRUE(finishes(opened));
    EXPECT_TRUE(opened.get());
    EXPECT_EQ(20, sequence->GetSequenceFrameCount());
    ASSERT_TRUE(waitFor([] { return lastRecordedIndex() == 0; }, std::chrono::seconds(10)));
    sequence->StartSequence();
    ASSERT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(10)));
    const std::vector<int> played = playedIndices(recorded());
    EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
    EXPECT_EQ(19, played.back());
}

namespace {

struct RaceCase {
    const char* what;
    // Run while the open of "first.vseq" (20 frames) is held half-way.
    std::function<void()> during;
    // The sequence left open afterwards ("" for none) and its frames.
    const char* left;
    int frames;
};

void PrintTo(const RaceCase& c, std::ostream* os) {
    *os << c.what;
}

class OpenRaceTest : public PlayerTest, public ::testing::WithParamInterface<RaceCase> {};

} // namespace

// What comes in while an open reads its file wins over it: a close (a stop,
// a pause that blanks, a stop by name from a master) leaves nothing open
// and the blank in place, and a newer open keeps its own file. The open
// that was overtaken says it failed and puts nothing in place.
TEST_P(OpenRaceTest, WhatComesInDuringAnOpenWins) {
    const RaceCase c = GetParam();
    writeSequence("first.vseq", 20, kSeqChannels, 25, 2, 1);
    writeSequence("second.vseq", 30, kSeqChannels, 25, 2, 0);
    std::future<bool> opened;
    HeldOpen held("first.vseq");
    opened = std::async(std::launch::async, [] { return sequence->OpenSequenceFile("first.vseq", 0, -1); });
    ASSERT_TRUE(held.reached());
    c.during();
    held.release();
    ASSERT_TRUE(finishes(opened));
    EXPECT_FALSE(opened.get());

    EXPECT_EQ(c.left, sequence->GetSequenceName());
    EXPECT_EQ(c.frames, sequence->GetSequenceFrameCount());
    EXPECT_FALSE(sequence->IsSequenceRunning());
    if (c.frames == 0) {
        // Nothing was put in place over the blank: what goes out is blank.
        sequence->SendSequenceData();
        const auto r = recorded();
        ASSERT_FALSE(r.empty());
        EXPECT_TRUE(allZero(r.back().data, 0, kSeqChannels));
        return;
    }
    clearRecording();
    sequence->StartSequence();
    ASSERT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(10)));
    const std::vector<int> played = playedIndices(recorded());
    ASSERT_FALSE(played.empty());
    EXPECT_EQ(c.frames - 1, played.back());
}

INSTANTIATE_TEST_SUITE_P(
    Races, OpenRaceTest,
    ::testing::Values(RaceCase{ "Close", [] { sequence->CloseSequenceFile(); }, "", 0 },
                      RaceCase{ "PauseWithBlank",
                                [] {
                                    sequence->CloseSequenceFile();
                                    sequence->SendBlankingData();
                                },
                                "", 0 },
                      RaceCase{ "CloseByName", [] { sequence->CloseIfOpen("first.vseq"); }, "", 0 },
                      RaceCase{ "NewerOpen", [] { ASSERT_TRUE(sequence->OpenSequenceFile("second.vseq", 0, -1)); },
                                "second.vseq", 30 }),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SequenceTest, MissingOrEmptyNameFailsAndLeavesItClosed) {
    EXPECT_FALSE(sequence->OpenSequenceFile("", 0, -1));
    EXPECT_FALSE(sequence->OpenSequenceFile("nothere.vseq", 0, -1));
    EXPECT_FALSE(sequence->IsSequenceRunning());
    zuvtest::writeFile(sequencePath("garbage.vseq"), "this is not a sequence file at all");
    EXPECT_FALSE(sequence->OpenSequenceFile("garbage.vseq", 0, -1));
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ("", sequence->GetSequenceName());
}

// The warning is one line that names the file, as the others are.
TEST_F(SequenceTest, AMissingSequenceIsWarnedAboutByItsPath) {
    EXPECT_FALSE(sequence->OpenSequenceFile("absent.vseq", 0, -1));
    const std::string expected = "Sequence file " + getZUVMediaDir("/sequences") + "/absent.vseq does not exist";
    const std::list<std::string> warnings = WarningHolder::GetWarnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end())
        << "not among " << warnings.size() << " warnings: " << expected;
}

namespace {

// An output after the recording one that stops the output thread in its
// send of chosen frames of the generated sequence until the test lets each
// go: the frame is recorded by then, and what the thread does after a send
// (queue the presets, start the effects bound to the frame) has not begun.
class FrameHoldOutput : public ChannelOutput {
public:
    explicit FrameHoldOutput(const std::vector<int>& frames) : ChannelOutput(0, kSeqChannels) {
        for (int f : frames) {
            m_gates[f] = std::make_unique<HoldGate>();
        }
    }
    int SendData(unsigned char* channelData) override {
        const int frame =
            sequenceFrameIndex(std::vector<unsigned char>(channelData, channelData + kSeqChannels), kSeqChannels);
        auto it = m_gates.find(frame);
        if (it != m_gates.end()) {
            it->second->arrive();
        }
        return m_numChannels;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override {
        addRange(0, kSeqChannels - 1);
    }
    // Like the recording output, so frames still go out from their own
    // buffers as they do without this one.
    bool ReadsChannelsOnlyWhileCalled() const override { return true; }

    HoldGate& gate(int frame) { return *m_gates.at(frame); }
    void releaseAll() {
        for (auto& g : m_gates) {
            g.second->release();
        }
    }

private:
    std::map<int, std::unique_ptr<HoldGate>> m_gates;
};

// Registers a FrameHoldOutput for the test's length. The output list is
// changed only while the output thread is stopped; should it not stop, the
// output is left registered, every frame let go, for the outputs' close.
class HeldFrames {
public:
    explicit HeldFrames(const std::vector<int>& frames) : m_output(new FrameHoldOutput(frames)) {
        EXPECT_EQ(0, StopChannelOutputThread());
        ZUVChannelOutputInstance inst{};
        inst.channelCount = kSeqChannels;
        inst.output = m_output;
        channelOutputs.push_back(inst);
    }
    ~HeldFrames() {
        m_output->releaseAll();
        sequence->CloseSequenceFile();
        if (StopChannelOutputThread() != 0) {
            ADD_FAILURE() << "the output thread did not stop: the holding output stays registered";
            return;
        }
        auto it = std::find_if(channelOutputs.begin(), channelOutputs.end(),
                               [this](const ZUVChannelOutputInstance& i) { return i.output == m_output; });
        if (it != channelOutputs.end()) {
            channelOutputs.erase(it);
            delete m_output;
        }
    }
    HeldFrames(const HeldFrames&) = delete;
    HeldFrames& operator=(const HeldFrames&) = delete;

    // Whether the output thread is held in the send of `frame`.
    bool reached(int frame) { return m_output->gate(frame).reached(); }
    void release(int frame) { m_output->gate(frame).release(); }

private:
    FrameHoldOutput* m_output;
};

} // namespace

TEST_F(SequenceTest, FrameBoundPresetsAndEffectsFireAtTheirFrames) {
    writeEffect("boundfx", 4, 101, 10, 0x40);
    writeSequence("bound.vseq", 30, kSeqChannels, 25, 2, 1,
                  { frameBoundHeader('F', 'C', "Mark", 10, 20), frameBoundHeader('F', 'E', "boundfx", 5, 15) });
    // A frame goes out before the presets bound to it are queued, and
    // presets run on their own thread, which a loaded host may hold back
    // for frames. So the output thread is held in the send of each preset's
    // frame and of the frame after it: at the first, that preset is not
    // queued yet; at the second, it is, and is run and counted there.
    struct Hold {
        int frame;
        size_t presetsBy; // ours run once the frames before it are out
    };
    const std::vector<Hold> holds = { { 10, 1 }, { 11, 2 }, { 20, 2 }, { 21, 3 } };
    std::vector<int> frames;
    for (const auto& h : holds) {
        frames.push_back(h.frame);
    }
    HeldFrames held(frames);

    // Only this sequence's presets: a previous test's stop may still arrive.
    auto ours = [] {
        std::vector<std::string> out;
        for (const auto& c : recordedCommands()) {
            if (c.find("bound.vseq") != std::string::npos) {
                out.push_back(c);
            }
        }
        return out;
    };
    ASSERT_TRUE(sequence->OpenSequenceFile("bound.vseq", 0, -1));
    sequence->StartSequence();
    for (const Hold& h : holds) {
        ASSERT_TRUE(held.reached(h.frame)) << "frame " << h.frame;
        CommandManager::INSTANCE.WaitForPresets();
        EXPECT_EQ(h.frame, lastRecordedIndex());
        EXPECT_EQ(h.presetsBy, ours().size()) << "while frame " << h.frame << " goes out";
        held.release(h.frame);
    }
    ASSERT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(waitFor([&ours] { return ours().size() >= 4; }, std::chrono::seconds(10)));

    auto commands = ours();
    ASSERT_EQ(4u, commands.size());
    EXPECT_EQ(0u, commands[0].rfind("SEQUENCE_STARTED bound.vseq@", 0));
    EXPECT_EQ(0u, commands[1].rfind("Mark bound.vseq@", 0));
    EXPECT_EQ(0u, commands[2].rfind("Mark_END bound.vseq@", 0));
    EXPECT_EQ(0u, commands[3].rfind("SEQUENCE_STOPPED bound.vseq@", 0));

    // The effect starts when frame 5 is sent, so it is first laid over frame
    // 6; stopped when frame 15 is sent, its channels are clear from frame 16.
    for (const auto& f : recorded()) {
        int i = sequenceFrameIndex(f.data, kSeqChannels);
        if (i < 0) {
            continue;
        }
        const bool effectOn = !allZero(f.data, 100, 110);
        EXPECT_EQ(i >= 6 && i <= 15, effectOn) << "frame " << i;
    }
    EXPECT_EQ(0, IsEffectRunning());
}

// A frame goes out at its tick before the effects bound to it start: their
// files are opened after the send, so a slow open holds back the frames
// after it, not its own, and the effect is first laid over the next frame.
TEST_F(SequenceTest, AFrameGoesOutBeforeTheEffectBoundToItOpens) {
    writeEffect("laterfx", 20, 101, 10, 0x40);
    writeSequence("laterfx.vseq", 30, kSeqChannels, 25, 2, 1, { frameBoundHeader('F', 'E', "laterfx", 5, 15) });
    HeldFrames held({ 5, 6 });

    ASSERT_TRUE(sequence->OpenSequenceFile("laterfx.vseq", 0, -1));
    sequence->StartSequence();
    ASSERT_TRUE(held.reached(5));
    EXPECT_EQ(5, lastRecordedIndex());
    EXPECT_EQ(0, IsEffectRunning()) << "the effect bound to frame 5 started before frame 5 went out";
    held.release(5);

    ASSERT_TRUE(held.reached(6));
    EXPECT_EQ(1, IsEffectRunning());
    const auto rec = recorded();
    ASSERT_GE(rec.size(), 2u);
    const auto& last = rec.back();
    const auto& before = rec[rec.size() - 2];
    ASSERT_EQ(6, sequenceFrameIndex(last.data, kSeqChannels));
    ASSERT_EQ(5, sequenceFrameIndex(before.data, kSeqChannels));
    EXPECT_TRUE(allZero(before.data, 100, 110)) << "frame 5 carries its own effect";
    EXPECT_FALSE(allZero(last.data, 100, 110)) << "frame 6 lacks the effect started at frame 5";
}

// An effect file that is a named pipe is refused at once: the output thread
// opens the effects bound to a frame, and an open that waited for a writer
// would hold every frame after it.
TEST_F(SequenceTest, APipeAsAFrameBoundEffectIsRefusedAndTheSequencePlaysOn) {
    struct Pipe {
        std::string path = mediaDir() + "/effects/pipefx.eseq";
        // Should an open wait after all, a writer lets it go, so the test
        // ends instead of hanging.
        ~Pipe() {
            const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
            }
            unlink(path.c_str());
        }
    } pipe;
    ASSERT_EQ(0, mkfifo(pipe.path.c_str(), 0600));
    writeSequence("pipefx.vseq", 30, kSeqChannels, 25, 2, 1, { frameBoundHeader('F', 'E', "pipefx", 5, 15) });
    LogCapture log;

    ASSERT_TRUE(sequence->OpenSequenceFile("pipefx.vseq", 0, -1));
    sequence->StartSequence();
    EXPECT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(10)))
        << "the output thread waits in the open of the pipe";
    EXPECT_EQ(0, IsEffectRunning());
    const std::vector<int> played = playedIndices(recorded());
    ASSERT_FALSE(played.empty());
    EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
    EXPECT_EQ(29, played.back());
    EXPECT_NE(log.text().find("Unable to open effect: " + pipe.path), std::string::npos) << log.text();
}

// Pause, steps both ways and a seek, over each compression: zlib frames
// are the block's own frame buffers handed on, zstd frames copies.
class PauseStepSeekTest : public PlayerTest, public ::testing::WithParamInterface<int> {};

TEST_P(PauseStepSeekTest, PauseStepAndSeek) {
    writeSequence("steps.vseq", 120, kSeqChannels, 25, 2, GetParam());
    ASSERT_TRUE(sequence->OpenSequenceFile("steps.vseq", 0, -1));
    sequence->StartSequence();
    ASSERT_TRUE(waitFor([] { return lastRecordedIndex() >= 5; }, std::chrono::seconds(10)));

    sequence->ToggleSequencePause();
    EXPECT_TRUE(sequence->SequenceIsPaused());
    // Paused, frames still go out, and all of them are the same frame.
    const int n = pausedFrame();
    ASSERT_GE(n, 5);
    clearRecording();
    ASSERT_TRUE(waitFor([] { return playedIndices(recorded()).size() >= 5; }, std::chrono::seconds(10)));
    for (int i : playedIndices(recorded())) {
        ASSERT_EQ(n, i);
    }

    auto shows = [](int frame) {
        return waitFor([frame] { return lastRecordedIndex() == frame; }, std::chrono::seconds(10));
    };
    sequence->SingleStepSequence();
    EXPECT_TRUE(shows(n + 1));
    sequence->SingleStepSequenceBack();
    EXPECT_TRUE(shows(n));
    sequence->SingleStepSequenceBack();
    EXPECT_TRUE(shows(n - 1));
    sequence->SingleStepSequence();
    EXPECT_TRUE(shows(n));

    sequence->SeekSequenceFile(90);
    sequence->SingleStepSequence();
    EXPECT_TRUE(shows(90));

    sequence->ToggleSequencePause();
    EXPECT_TRUE(waitFor([] { return lastRecordedIndex() >= 93; }, std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Compressions, PauseStepSeekTest, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? std::string("zstd") : std::string("zlib"); });

TEST_F(SequenceTest, StepBackWithoutHistoryRereadsThePreviousFrame) {
    // The reader reaches the end of this short file before the steps, so
    // stepping back must make it read again.
    writeSequence("back.vseq", 60, kSeqChannels, 25, 2, 0);
    ASSERT_TRUE(sequence->OpenSequenceFile("back.vseq", 0, 1)); // frame 40 first
    sequence->StartSequence();
    sequence->ToggleSequencePause();
    ASSERT_TRUE(waitFor([] { return lastRecordedIndex() >= 40; }, std::chrono::seconds(10)));
    const int n = pausedFrame();
    ASSERT_GE(n, 40);
    sequence->SeekSequenceFile(n); // a seek empties the history
    sequence->SingleStepSequence();
    ASSERT_TRUE(waitFor([n] { return lastRecordedIndex() == n; }, std::chrono::seconds(10)));
    sequence->SingleStepSequenceBack();
    EXPECT_TRUE(waitFor([n] { return lastRecordedIndex() == n - 1; }, std::chrono::seconds(10)));
}

// A damaged block in the middle of a show: its frames are skipped with the
// last good frame held in their place, and the frames after it still come
// at their ticks until the end of the file.
TEST_F(SequenceTest, DamagedBlockHoldsTheLastGoodFrameAndPlaysOn) {
    constexpr uint32_t frames = 200;                      // below 256, so every frame is told apart
    writeSequence("broken.vseq", frames, 4096, 10, 2, 1); // enough data for several blocks
    uint64_t corruptAt = 0, corruptLen = 0;
    uint32_t corruptFrame = 0, nextFrame = 0;
    {
        std::unique_ptr<VSEQFile> f(VSEQFile::openVSEQFile(sequencePath("broken.vseq")));
        auto* v2 = dynamic_cast<V2VSEQFile*>(f.get());
        ASSERT_TRUE(v2);
        const auto& offsets = v2->getFrameOffsets();
        ASSERT_GE(offsets.size(), 6u);
        corruptFrame = offsets[3].first;
        nextFrame = offsets[4].first;
        corruptAt = offsets[3].second;
        corruptLen = offsets[4].second - offsets[3].second;
    }
    {
        std::fstream io(sequencePath("broken.vseq"), std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(static_cast<std::streamoff>(corruptAt));
        std::string junk(corruptLen, '\xA5');
        io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }

    ASSERT_TRUE(sequence->OpenSequenceFile("broken.vseq", 0, -1));
    sequence->StartSequence();
    ASSERT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(30)));
    std::vector<int> played = playedIndices(recorded());
    ASSERT_FALSE(played.empty());
    // The frames after the damaged block, up to the last one, went out.
    for (int f : { (int)nextFrame, (int)nextFrame + 1, (int)frames - 1 }) {
        EXPECT_NE(std::find(played.begin(), played.end(), f), played.end()) << "frame " << f;
    }
    // None of the damaged ones did; the frame before them stood in.
    for (uint32_t f = corruptFrame; f < nextFrame; f++) {
        EXPECT_EQ(std::find(played.begin(), played.end(), (int)f), played.end()) << "frame " << f;
    }
    const int held = (int)corruptFrame - 1;
    EXPECT_GE(std::count(played.begin(), played.end(), held), (long)(nextFrame - corruptFrame) / 2);
    EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
    EXPECT_TRUE(waitFor([] { return !ChannelOutputThreadIsRunning(); }, std::chrono::seconds(6)));
}

// A file cut short, as a copy that did not finish leaves it (inside a frame,
// or inside a block with the last one wholly past the cut): whatever its
// kind, it plays as long as its header says, with the last frame its data
// holds whole held from the cut to the end, never a dark or half frame.
TEST_F(SequenceTest, AFileCutShortHoldsItsLastGoodFrameToTheHeadersEnd) {
    struct Kind {
        const char* name;
        int version;
        int compression;
    };
    constexpr uint32_t frames = 60;
    constexpr uint32_t channels = 4096; // several blocks, the last ones wholly past the cut
    constexpr int stepMs = 10;
    for (const Kind& kind :
         { Kind{ "v1", 1, 0 }, Kind{ "v2none", 2, 0 }, Kind{ "v2zstd", 2, 1 }, Kind{ "v2zlib", 2, 2 } }) {
        SCOPED_TRACE(kind.name);
        const std::string name = std::string("cut-") + kind.name + ".vseq";
        writeSequence(name, frames, channels, stepMs, kind.version, kind.compression);
        const std::string path = sequencePath(name);
        // The frames before the cut that are sure to be read: all before the
        // frame it runs through (uncompressed: through the channels played),
        // or before its block.
        uint64_t cutAt = 0;
        int lastGood = -1;
        {
            std::unique_ptr<VSEQFile> f(VSEQFile::openVSEQFile(path));
            ASSERT_TRUE(f);
            const uint64_t data = f->getChannelDataOffset();
            if (kind.compression == 0) {
                lastGood = (int)(frames * 2 / 3) - 1;
                cutAt = data + uint64_t(lastGood + 1) * channels + kSeqChannels / 2;
            } else {
                // Halfway into the block before the last, which lies wholly past the cut.
                const auto& blocks = dynamic_cast<V2VSEQFile&>(*f).getFrameOffsets();
                ASSERT_GE(blocks.size(), 5u);
                const size_t cutBlock = blocks.size() - 3;
                lastGood = (int)blocks[cutBlock].first - 1;
                cutAt = (blocks[cutBlock].second + blocks[cutBlock + 1].second) / 2;
            }
        }
        ASSERT_EQ(truncate(path.c_str(), (off_t)cutAt), 0);
        ASSERT_GT(lastGood, 0);
        clearRecording();

        ASSERT_TRUE(sequence->OpenSequenceFile(name, 0, -1));
        EXPECT_EQ(sequence->GetSequenceFrameCount(), (int)frames);
        EXPECT_EQ(sequence->seqMSDuration.load(), (int)frames * stepMs);
        timespec startedAt{};
        clock_gettime(CLOCK_MONOTONIC, &startedAt);
        const uint64_t startNs = uint64_t(startedAt.tv_sec) * 1000000000ull + uint64_t(startedAt.tv_nsec);
        sequence->StartSequence();
        ASSERT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(30)));

        // Until the closing blank only frames of the file went out, in order,
        // the last of them from the cut on.
        const auto rec = recorded();
        size_t begin = 0;
        size_t end = rec.size();
        while (begin < end && allZero(rec[begin].data, 0, kSeqChannels)) {
            begin++;
        }
        while (end > begin && allZero(rec[end - 1].data, 0, kSeqChannels)) {
            end--;
        }
        std::vector<int> played;
        uint64_t lastNs = 0;
        for (size_t i = begin; i < end; i++) {
            const int f = sequenceFrameIndex(rec[i].data, kSeqChannels);
            ASSERT_GE(f, 0) << "recorded frame " << i << " is not a frame of the file";
            played.push_back(f);
            lastNs = rec[i].monotonicNs;
        }
        ASSERT_FALSE(played.empty());
        EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
        const int held = played.back();
        if (kind.compression == 0) {
            EXPECT_EQ(held, lastGood);
        } else {
            EXPECT_GE(held, lastGood);
        }
        EXPECT_LT(held, (int)frames - 1);
        EXPECT_GE(std::count(played.begin(), played.end(), held), (long)(frames - 1 - held) / 2);
        // The held frame went out to the header's end, less the few steps
        // the output schedule may win back after a late wake-up.
        constexpr uint64_t catchUpSteps = 5;
        EXPECT_GE(lastNs, startNs + (frames - 1 - catchUpSteps) * uint64_t(stepMs) * 1000000ull)
            << "the sequence ended early";
    }
}

// Sequences that end while the player is not playing blank the outputs as
// they close, on the output thread, while the next one is opened at once.
// However the change meets the output thread's tick, the blank goes out
// before the new sequence's frame 0, and frame 0 always goes out.
TEST_F(SequenceTest, EveryChangeAfterABlankingCloseSendsFrameZero) {
    constexpr int changes = 300;
    writeSequence("change.vseq", 3, kSeqChannels, 10, 2, 0);
    for (int i = 0; i < changes; i++) {
        ASSERT_TRUE(sequence->OpenSequenceFile("change.vseq", 0, -1)) << "change " << i;
        sequence->StartSequence();
        ASSERT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(10),
                            std::chrono::milliseconds(1)))
            << "change " << i;
    }
    ASSERT_TRUE(waitFor(
        [] {
            auto r = recorded();
            return !r.empty() && allZero(r.back().data, 0, kSeqChannels);
        },
        std::chrono::seconds(10)));

    // Each run in the recording: its frames in order from frame 0 (a frame
    // may repeat), then blanks. A loaded machine may skip a late frame to
    // keep time, so a run can end on frame 0 or 1; but a blank inside a run
    // (a run that goes on after it), or a run without its frame 0, is the
    // fault.
    int runs = 0, withoutZero = 0, blankInside = 0;
    int last = -1; // last sequence frame of the current run, -1 between runs
    int cut = -1;  // last frame of a run that a blank ended before frame 2
    const std::vector<zuvtest::RecordedFrame> frames = recorded();
    size_t firstFault = frames.size();
    for (size_t n = 0; n < frames.size(); n++) {
        const auto& f = frames[n];
        const int i = sequenceFrameIndex(f.data, kSeqChannels);
        const bool blank = allZero(f.data, 0, kSeqChannels);
        if (last < 0 && i > 0 && firstFault == frames.size()) {
            firstFault = n;
        }
        if (i < 0) {
            if (blank && last >= 0) {
                cut = last < 2 ? last : -1;
                last = -1;
            }
            continue;
        }
        if (i <= last) {
            continue; // the same frame again
        }
        if (last < 0) {
            if (cut >= 0 && i > cut) {
                blankInside++;
            } else {
                runs++;
            }
            if (i != 0) {
                withoutZero++;
            }
        }
        cut = -1;
        last = i;
    }
    // What went out around the first run that does not begin at frame 0:
    // frame numbers, "-" for a blank, "?" for anything else, each with the
    // milliseconds since the first frame.
    std::string around;
    if (firstFault < frames.size()) {
        for (size_t n = firstFault > 12 ? firstFault - 12 : 0; n < std::min(frames.size(), firstFault + 12); n++) {
            const int i = sequenceFrameIndex(frames[n].data, kSeqChannels);
            around += (n == firstFault ? "[" : "") +
                      (i >= 0                                     ? std::to_string(i)
                       : allZero(frames[n].data, 0, kSeqChannels) ? "-"
                                                                  : "?") +
                      "@" + std::to_string((frames[n].monotonicNs - frames[0].monotonicNs) / 1000000) +
                      (n == firstFault ? "]" : "") + " ";
        }
    }
    EXPECT_EQ(runs, changes) << around;
    EXPECT_EQ(withoutZero, 0) << around;
    EXPECT_EQ(blankInside, 0) << around;
}

// A frame that covers every output, with nothing on the way out that writes
// into the channel data, goes out from its own buffer without the copy into
// the channel data. A write there takes the frame in first: channels
// written between preparing and sending go out with the frame, and the
// frame itself stays as read for the next time it is processed. Bridge data
// laid over it, and a blank after the outputs were prepared, go out as
// before.
TEST_F(SequenceTest, AFrameSentFromItsOwnBufferKeepsWhatIsWrittenBesideIt) {
    writeSequence("wide.vseq", 10, kRecordedChannels, 25, 2, 0);
    ASSERT_TRUE(sequence->OpenSequenceFile("wide.vseq", 0, -1));
    ASSERT_EQ(0, StopChannelOutputThread());
    memset(sequence->m_seqData, 0, kRecordedChannels);
    auto expectSent = [](const std::function<uint8_t(uint32_t)>& channel, const char* what) {
        sequence->SendSequenceData();
        const auto r = recorded();
        ASSERT_FALSE(r.empty()) << what;
        ASSERT_EQ(r.back().data.size(), kRecordedChannels) << what;
        for (uint32_t c = 0; c < kRecordedChannels; c++) {
            ASSERT_EQ(r.back().data[c], channel(c)) << what << ", channel " << c;
        }
    };
    auto frame0 = [](uint32_t c) { return pattern(0, c); };

    sequence->ProcessSequenceData(0);
    expectSent(frame0, "as read");
    EXPECT_TRUE(std::all_of(sequence->m_seqData, sequence->m_seqData + kRecordedChannels, [](char b) {
        return b == 0;
    })) << "the frame was copied into the channel data";

    sequence->ProcessSequenceData(0);
    const uint8_t written[4] = { 0xEE, 0xEE, 0xEE, 0xEE };
    sequence->SetChannelData(5, written, 4, 0);
    expectSent([&](uint32_t c) { return c >= 5 && c < 9 ? uint8_t(0xEE) : frame0(c); }, "written after preparing");

    sequence->ProcessSequenceData(0);
    expectSent(frame0, "processed again");

    const std::vector<uint8_t> bridged(4, 0x5A);
    sequence->SetBridgeData(bridged.data(), 20, 4, MonotonicMS() + 60000);
    sequence->ProcessSequenceData(0);
    expectSent([&](uint32_t c) { return c >= 20 && c < 24 ? uint8_t(0x5A) : frame0(c); }, "with bridge data");
    sequence->SetBridgeData(bridged.data(), 20, 4, MonotonicMS() - 1); // expired at the next processing
    sequence->ProcessSequenceData(0);
    ASSERT_FALSE(sequence->hasBridgeData());
    sequence->ProcessSequenceData(0);
    expectSent(frame0, "without bridge data again");

    sequence->ProcessSequenceData(0);
    sequence->BlankSequenceData(false);
    expectSent([](uint32_t) { return uint8_t(0); }, "blanked after preparing");
}

TEST_F(SequenceTest, BridgeDataIsMergedAndExpires) {
    StopChannelOutputThread();
    std::vector<uint8_t> a(100, 0x11), b(10, 0x22);
    const uint64_t later = MonotonicMS() + 60000;
    sequence->SetBridgeData(a.data(), 0, 100, later);
    sequence->SetBridgeData(b.data(), 50, 10, later);
    EXPECT_TRUE(sequence->hasBridgeData());
    memset(sequence->m_seqData, 0, 200);
    sequence->ProcessSequenceData(0);
    EXPECT_EQ(0x11, (uint8_t)sequence->m_seqData[0]);
    EXPECT_EQ(0x22, (uint8_t)sequence->m_seqData[55]);
    EXPECT_EQ(0x11, (uint8_t)sequence->m_seqData[99]);
    EXPECT_EQ(0, sequence->m_seqData[100]);

    sequence->BlankSequenceData(true);
    EXPECT_FALSE(sequence->hasBridgeData());
    sequence->SetBridgeData(a.data(), 0, 100, MonotonicMS() - 1);
    memset(sequence->m_seqData, 0, 200);
    sequence->ProcessSequenceData(0);
    EXPECT_EQ(0, sequence->m_seqData[0]);
    EXPECT_FALSE(sequence->hasBridgeData());
}

TEST_F(SequenceTest, NewerBridgeDataTakesItsChannelsFromOlderRanges) {
    StopChannelOutputThread();
    std::vector<uint8_t> a(100, 0x11), b(10, 0x22);
    const uint64_t now = MonotonicMS();
    // A long range already expired, a short one inside it still live: only
    // the short one's channels are laid over the frame.
    sequence->SetBridgeData(a.data(), 0, 100, now - 1);
    sequence->SetBridgeData(b.data(), 40, 10, now + 60000);
    memset(sequence->m_seqData, 0, 200);
    sequence->ProcessSequenceData(0);
    EXPECT_EQ(0, sequence->m_seqData[0]);
    EXPECT_EQ(0x22, (uint8_t)sequence->m_seqData[40]);
    EXPECT_EQ(0x22, (uint8_t)sequence->m_seqData[49]);
    EXPECT_EQ(0, sequence->m_seqData[50]);
    EXPECT_EQ(0, sequence->m_seqData[99]);
    EXPECT_TRUE(sequence->hasBridgeData());
    sequence->BlankSequenceData(true);
    EXPECT_FALSE(sequence->hasBridgeData());
}

TEST_F(SequenceTest, AFloodOfDistinctBridgeRangesKeepsOnlyTheNewest) {
    StopChannelOutputThread();
    // Every distinct one-channel range at its own even channel, each
    // expiring a little later than the one before; then the same channel
    // again with many lengths.
    const size_t count = 2 * Sequence::MAX_BRIDGE_RANGES;
    const uint64_t later = MonotonicMS() + 600000;
    const uint8_t on = 0x44;
    for (size_t i = 0; i < count; ++i) {
        sequence->SetBridgeData(&on, (int)(2 * i), 1, later + i);
    }
    std::vector<uint8_t> wide(1400, 0x55);
    const int wideStart = (int)(2 * count + 10);
    for (int len = 1400; len >= 1; --len) {
        sequence->SetBridgeData(wide.data(), wideStart, len, later + count + (uint64_t)(1400 - len));
    }
    const size_t span = (size_t)wideStart + 1400;
    memset(sequence->m_seqData, 0, span);
    sequence->ProcessSequenceData(0);
    size_t copied = 0;
    for (size_t c = 0; c < 2 * count; c += 2) {
        copied += (uint8_t)sequence->m_seqData[c] == on;
    }
    // The wide channels are still all laid (newest first), the oldest
    // one-channel ranges made room, and never more ranges live than the bound.
    EXPECT_EQ(0x55, (uint8_t)sequence->m_seqData[wideStart]);
    EXPECT_EQ(0x55, (uint8_t)sequence->m_seqData[wideStart + 1399]);
    EXPECT_EQ(0, sequence->m_seqData[0]);
    EXPECT_EQ(on, (uint8_t)sequence->m_seqData[2 * (count - 1)]);
    EXPECT_LE(copied, Sequence::MAX_BRIDGE_RANGES);
    EXPECT_GT(copied, Sequence::MAX_BRIDGE_RANGES / 2);
    sequence->BlankSequenceData(true);
}

TEST_F(SequenceTest, BridgeDataStaysInsideTheBuffer) {
    StopChannelOutputThread();
    std::vector<uint8_t> data(64, 0x33);
    sequence->SetBridgeData(data.data(), ZUV_MAX_CHANNELS + 10, 64, MonotonicMS() + 60000);
    sequence->SetBridgeData(data.data(), -5, 64, MonotonicMS() + 60000);
    EXPECT_FALSE(sequence->hasBridgeData());

    sequence->SetBridgeData(data.data(), ZUV_MAX_CHANNELS - 4, 64, MonotonicMS() + 60000);
    ASSERT_TRUE(sequence->hasBridgeData());
    sequence->m_seqData[ZUV_MAX_CHANNELS] = 0;
    sequence->ProcessSequenceData(0);
    EXPECT_EQ(0x33, (uint8_t)sequence->m_seqData[ZUV_MAX_CHANNELS - 1]);
    // The spare bytes after the channels keep their fixed values.
    EXPECT_EQ(0, sequence->m_seqData[ZUV_MAX_CHANNELS]);
    EXPECT_EQ(255, (uint8_t)sequence->m_seqData[ZUV_MAX_CHANNELS + 4]);
    sequence->BlankSequenceData(true);
}

TEST_F(SequenceTest, ForcingAFrameWakesAWindingDownThread) {
    StartChannelOutputThread();
    ASSERT_TRUE(waitFor([] { return Pump::ThreadIsExiting(); }, std::chrono::seconds(10)));
    clearRecording();
    ForceChannelOutputNow();
    EXPECT_TRUE(waitFor([] { return !recorded().empty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(ChannelOutputThreadIsRunning());
    EXPECT_EQ(0, StopChannelOutputThread());
    EXPECT_FALSE(ChannelOutputThreadIsRunning());
}

// The idle interval comes from a setting; none may leave the output thread
// without a wait between its passes, and none overflows its microseconds
// (a value refused leaves the one before).
TEST_F(SequenceTest, IdleIntervalIsAtLeastAMillisecondAndFitsItsMicroseconds) {
    const struct {
        int setting;
        int expectedUs;
    } cases[] = { { 20, 20000 },          { 1, 1000 }, { 0, 1000 }, { -50, 1000 }, { 2147483, 2147483000 },
                  { 3000000, 2147483000 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        SetSetting("E131BridgingInterval", c.setting);
        StartChannelOutputThread();
        EXPECT_EQ(c.expectedUs, Pump::BridgeLightDelay());
        EXPECT_EQ(0, StopChannelOutputThread());
    }
    SetSetting("E131BridgingInterval", 50);
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w.rfind("Setting E131BridgingInterval refused", 0) == 0) {
            WarningHolder::RemoveWarning(w);
        }
    }
}

// A forced frame between the idle passes and the start (blanking, say)
// must not leave the sequence playing at the idle interval.
TEST_F(SequenceTest, ASequenceStartedAfterForcedIdlePassesPlaysAtItsStepTime) {
    writeSequence("afteridle.vseq", 200, kSeqChannels, 25, 2, 0);
    ASSERT_TRUE(sequence->OpenSequenceFile("afteridle.vseq", 0, -1));
    StartChannelOutputThread();
    ASSERT_TRUE(waitFor([] { return Pump::LightDelay() == Pump::BridgeLightDelay(); }, std::chrono::seconds(10)));
    clearRecording();
    ForceChannelOutputNow();
    ASSERT_TRUE(waitFor([] { return !recorded().empty(); }, std::chrono::seconds(10)));
    sequence->StartSequence();
    ASSERT_TRUE(waitFor([] { return channelOutputFrame.load() >= 3; }, std::chrono::seconds(10)));
    EXPECT_TRUE(waitFor([] { return Pump::LightDelay() == Pump::SequenceLightDelay(); }, std::chrono::seconds(10)));
    EXPECT_EQ(25000, Pump::SequenceLightDelay());
}

// The thread that went idle after the open ended before the start, and the
// start began a new one: the idle interval it left must not become the
// sequence's (a master played on at half speed).
TEST_F(SequenceTest, ASequenceStartedOnANewThreadAfterIdlePassesPlaysAtItsStepTime) {
    writeSequence("newthread.vseq", 200, kSeqChannels, 25, 2, 0);
    ASSERT_TRUE(sequence->OpenSequenceFile("newthread.vseq", 0, -1));
    StartChannelOutputThread();
    ASSERT_TRUE(waitFor([] { return Pump::LightDelay() == Pump::BridgeLightDelay(); }, std::chrono::seconds(10)));
    ASSERT_EQ(0, StopChannelOutputThread());
    sequence->StartSequence();
    ASSERT_TRUE(waitFor([] { return channelOutputFrame.load() >= 3; }, std::chrono::seconds(10)));
    EXPECT_TRUE(waitFor([] { return Pump::LightDelay() == Pump::SequenceLightDelay(); }, std::chrono::seconds(10)));
    EXPECT_EQ(25000, Pump::SequenceLightDelay());
}

// A sequence opened and started later (after the thread the open started
// has made its passes and gone idle): its first frame, on show since the
// open, went out once, and neither those passes nor the start send it
// again; every later frame goes out once.
TEST_F(SequenceTest, EachFrameGoesOutOnceWhenTheStartComesLaterThanTheOpen) {
    writeSequence("later.vseq", 10, kSeqChannels, 25, 2, 0);
    // An idle thread first: a frame forced for an earlier test is served.
    const uint64_t idleWaits = ChannelOutputThreadIdleWaits();
    StartChannelOutputThread();
    ASSERT_TRUE(waitFor([idleWaits] { return ChannelOutputThreadIdleWaits() > idleWaits; }, std::chrono::seconds(10)));
    const uint64_t idleAgain = ChannelOutputThreadIdleWaits();
    clearRecording();
    ASSERT_TRUE(sequence->OpenSequenceFile("later.vseq", 0, -1));
    ASSERT_TRUE(waitFor([idleAgain] { return ChannelOutputThreadIdleWaits() > idleAgain; }, std::chrono::seconds(10)));
    EXPECT_EQ(playedIndices(recorded()), std::vector<int>{ 0 }) << "before the start";
    sequence->StartSequence();
    ASSERT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(waitFor(
        [] {
            auto r = recorded();
            return !r.empty() && allZero(r.back().data, 0, kSeqChannels);
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(playedIndices(recorded()), (std::vector<int>{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
}

// The start comes while the output thread sleeps out a long tick (here it
// sends forced frames a minute apart, longer than any setting allows):
// frame 0 goes out at the start, not at that tick.
TEST_F(SequenceTest, AStartSendsItsFirstFrameWithoutWaitingForTheThreadsTick) {
    struct Restore {
        bool forcing = false;
        float rate = GetChannelOutputRefreshRate();
        ~Restore() {
            if (forcing) {
                StopForcingChannelOutput();
            }
            SetChannelOutputRefreshRate(rate);
        }
    } restore;
    writeSequence("prompt.vseq", 10, kSeqChannels, 25, 2, 0);
    const uint64_t idleWaits = ChannelOutputThreadIdleWaits();
    StartChannelOutputThread();
    ASSERT_TRUE(waitFor([idleWaits] { return ChannelOutputThreadIdleWaits() > idleWaits; }, std::chrono::seconds(10)));
    // Forced passes keep the interval the idle thread has.
    SetChannelOutputRefreshRate(1.0f / 64);
    clearRecording();
    StartForcingChannelOutput();
    restore.forcing = true;
    ASSERT_TRUE(waitFor([] { return !recorded().empty(); }, std::chrono::seconds(10)));
    ASSERT_EQ(Pump::LightDelay(), 64000000) << "the thread's next tick is not a minute away";

    ASSERT_TRUE(sequence->OpenSequenceFile("prompt.vseq", 0, -1));
    sequence->StartSequence();
    EXPECT_TRUE(waitFor([] { return !playedIndices(recorded()).empty(); }, std::chrono::seconds(20)))
        << "frame 0 waited for the thread's tick";
}

namespace {

// Sync packets as a sending system's sequence player and output thread
// hand them to the sync service.
class SequenceTestSyncRecorder : public zuvtest::LeadingSyncSink {
public:
    void SendSeqSyncPacket(const std::string&, int frames, float) override {
        std::lock_guard<std::mutex> lk(m_lock);
        m_positions.push_back(frames);
    }
    std::vector<int> positions() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_positions;
    }

private:
    std::mutex m_lock;
    std::vector<int> m_positions;
};

} // namespace

// A master told to start a sequence at a later frame: its frame number and
// the positions it sends start there, never at the sequence's first frames
// (remotes jumped back to them, and a pass that woke late skipped on from
// frame 0).
TEST_F(SequenceTest, ASendingSystemStartedAtAFrameAnnouncesAndPlaysFromThere) {
    writeSequence("startat.vseq", 250, kSeqChannels, 25, 2, 0);
    SequenceTestSyncRecorder sink;
    SetSyncSink(&sink);
    sequence->StartSequence("startat.vseq", 100);
    EXPECT_GE(channelOutputFrame.load(), 100);
    const bool moved = waitFor([] { return lastRecordedIndex() >= 110; }, std::chrono::seconds(10));
    sequence->CloseSequenceFile();
    EXPECT_EQ(0, StopChannelOutputThread());
    SetSyncSink(nullptr);
    ASSERT_TRUE(moved);
    const std::vector<int> positions = sink.positions();
    ASSERT_FALSE(positions.empty());
    EXPECT_GE(*std::min_element(positions.begin(), positions.end()), 100);
    const std::vector<int> played = playedIndices(recorded());
    ASSERT_FALSE(played.empty());
    EXPECT_GE(*std::min_element(played.begin(), played.end()), 100);
}

// "All Lights Off" and playlists going idle blank from the main loop while
// the output thread sends: every frame that goes out is a whole sequence
// frame or a whole blank one, never a frame zeroed halfway through.
TEST_F(SequenceTest, BlankingFromAnotherThreadNeverTearsASentFrame) {
    writeSequence("blanked.vseq", 40, kSeqChannels, 25, 2, 0);
    ASSERT_TRUE(sequence->OpenSequenceFile("blanked.vseq", 0, -1));
    sequence->StartSequence();
    while (sequence->IsSequenceRunning()) {
        sequence->SendBlankingData();
    }
    ASSERT_TRUE(waitFor(
        [] {
            auto r = recorded();
            return !r.empty() && allZero(r.back().data, 0, kSeqChannels);
        },
        std::chrono::seconds(10)));
    const auto rec = recorded();
    size_t blank = 0;
    for (const auto& f : rec) {
        if (allZero(f.data, 0, kSeqChannels)) {
            blank++;
        } else {
            EXPECT_GE(sequenceFrameIndex(f.data, kSeqChannels), 0) << "a frame went out half blanked";
        }
    }
    EXPECT_GT(blank, 0u);
    EXPECT_GT(playedIndices(rec).size(), 0u);
}

namespace {

// An output that throws on the first frame it is sent, as a faulty plug-in
// may, and counts the frames it is sent.
class FailingOnceOutput : public ChannelOutput {
public:
    FailingOnceOutput() : ChannelOutput(0, 1) {}
    int SendData(unsigned char*) override {
        if (m_sends++ == 0) {
            throw std::runtime_error("output unplugged");
        }
        return 1;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override { addRange(0, 0); }
    std::atomic<int> m_sends{ 0 };
};

} // namespace

// Blanks are sent from the main loop, commands and requests, not only the
// output thread: an output that throws there is logged and the daemon, and
// the blanks after, go on.
TEST_F(SequenceTest, AnOutputThatThrowsInABlankFromAnotherThreadIsLoggedAndTheNextBlankGoesOut) {
    ASSERT_EQ(0, StopChannelOutputThread());
    auto* failing = new FailingOnceOutput();
    ZUVChannelOutputInstance inst{};
    inst.channelCount = 1;
    inst.output = failing;
    channelOutputs.push_back(inst);
    struct Remove {
        ~Remove() {
            delete channelOutputs.back().output;
            channelOutputs.pop_back();
        }
    } remove;

    LogCapture log;
    std::thread([] { sequence->SendBlankingData(); }).join();
    EXPECT_EQ(1, failing->m_sends.load());
    EXPECT_NE(log.text().find("Sending the blank failed: output unplugged"), std::string::npos) << log.text();

    memset(sequence->m_seqData, 0x5A, kRecordedChannels);
    clearRecording();
    std::thread([] { sequence->SendBlankingData(); }).join();
    EXPECT_EQ(2, failing->m_sends.load());
    const auto rec = recorded();
    ASSERT_EQ(1u, rec.size());
    EXPECT_TRUE(allZero(rec[0].data, 0, kRecordedChannels));
}

namespace {

// Holds the blank of a closing sequence at its sync packet (after the
// blank's wait, before the blank goes out) until let go.
class HeldBlankSink : public SequenceTestSyncRecorder {
public:
    ~HeldBlankSink() override { release(); }
    void SendBlankingDataPacket() override { m_gate.arrive(); }
    bool reached() { return m_gate.reached(); }
    void release() { m_gate.release(); }

private:
    HoldGate m_gate;
};

struct BlankingCloseCase {
    const char* what;
    // Closes "playing.vseq" with a blank, on a thread of its own; the test
    // opens "next.vseq" at frame 200 meanwhile if this does not.
    std::function<void()> close;
    bool opensNext;
    // Frames of "playing.vseq": a short one ends by itself.
    int playingFrames = 400;
};

void PrintTo(const BlankingCloseCase& c, std::ostream* os) {
    *os << c.what;
}

class BlankingCloseTest : public PlayerTest, public ::testing::WithParamInterface<BlankingCloseCase> {};

} // namespace

// A close that blanks waits 5 ms before the blank: not under the sequence
// lock, which the output thread takes at every tick (a stop by name from a
// master, an open over a playing sequence), and which the playlist's open of
// the next sequence and the status looks take when the output thread blanks
// a sequence's natural end. The blank still goes out before the next
// sequence's first frame.
TEST_P(BlankingCloseTest, TheBlankIsWaitedForWithoutTheSequenceLock) {
    const BlankingCloseCase c = GetParam();
    writeSequence("playing.vseq", c.playingFrames, kSeqChannels, 25, 2, 0);
    writeSequence("next.vseq", 400, kSeqChannels, 25, 2, 0);
    // Before the sink, whose end lets the blank go: a failing test does not
    // wait on them first.
    std::future<void> closing;
    std::future<bool> opened, tick;
    HeldBlankSink sink;
    sequence->StartSequence("playing.vseq", 0);
    const bool played = waitFor([] { return lastRecordedIndex() >= 2; }, std::chrono::seconds(10));
    SetSyncSink(&sink);
    if (played) {
        closing = std::async(std::launch::async, c.close);
    }
    const bool held = played && sink.reached();
    bool tickWent = false;
    if (held) {
        tick = std::async(std::launch::async, [] {
            sequence->ReadSequenceData(false);
            return sequence->IsSequenceRunning("playing.vseq");
        });
        tickWent = finishes(tick);
        if (!c.opensNext) {
            opened = std::async(std::launch::async, [] { return sequence->OpenSequenceFile("next.vseq", 200, -1); });
        }
    }
    sink.release();
    if (closing.valid()) {
        closing.get();
    }
    const bool openedNext = !opened.valid() || (finishes(opened) && opened.get());
    const bool nextShown = waitFor(
        [] {
            const auto r = recorded();
            return std::any_of(r.begin(), r.end(),
                               [](const auto& f) { return sequenceFrameIndex(f.data, kSeqChannels) == 200; });
        },
        std::chrono::seconds(10));
    sequence->CloseSequenceFile();
    SetSyncSink(nullptr);
    ASSERT_TRUE(played);
    ASSERT_TRUE(held) << "no blank";
    EXPECT_TRUE(tickWent) << "a tick waited for the blank";
    ASSERT_TRUE(openedNext);
    ASSERT_TRUE(nextShown);

    const auto rec = recorded();
    auto first = std::find_if(rec.begin(), rec.end(),
                              [](const auto& f) { return sequenceFrameIndex(f.data, kSeqChannels) == 200; });
    ASSERT_NE(first, rec.begin());
    // Between the closed sequence's frames and the next one's first: the blank.
    auto before = std::find_if(std::make_reverse_iterator(first), rec.rend(), [](const auto& f) {
        return allZero(f.data, 0, kSeqChannels) || sequenceFrameIndex(f.data, kSeqChannels) >= 0;
    });
    ASSERT_NE(before, rec.rend());
    EXPECT_TRUE(allZero(before->data, 0, kSeqChannels))
        << "frame " << sequenceFrameIndex(before->data, kSeqChannels) << " came right before the next sequence";
}

INSTANTIATE_TEST_SUITE_P(
    Closes, BlankingCloseTest,
    ::testing::Values(BlankingCloseCase{ "CloseByName", [] { sequence->CloseIfOpen("playing.vseq"); }, false },
                      BlankingCloseCase{ "OpenOverAPlayingOne",
                                         [] { ASSERT_TRUE(sequence->OpenSequenceFile("next.vseq", 200, -1)); }, true },
                      // Blanked by the output thread as it reads past the end.
                      BlankingCloseCase{ "NaturalEnd", [] {}, false, 80 }),
    [](const auto& info) { return std::string(info.param.what); });

namespace {

struct IdleCase {
    const char* what;
    int mode;
    int firstBlankingRead; // 1-based read that blanks; 0 for none in ten
};

class IdleBlankingTest : public PlayerTest, public ::testing::WithParamInterface<IdleCase> {};

} // namespace

// With nothing playing, the output thread's reads blank the outputs
// according to the mode: a player at once, a remote only after six idle
// reads (it may be waiting for its master), a bridge never (incoming data
// owns the buffer).
TEST_P(IdleBlankingTest, IdleReadsBlankByMode) {
    const IdleCase c = GetParam();
    ASSERT_EQ(0, StopChannelOutputThread());
    ModeGuard mode(c.mode);
    // A remote counts its idle reads from the last sequence it read, and an
    // earlier test's idle output thread may have counted them out already:
    // a sequence is read, with the thread stopped, and closed first.
    writeSequence("idle.vseq", 4, kSeqChannels, 25, 2, 0);
    ASSERT_TRUE(sequence->OpenSequenceFile("idle.vseq", 0, -1));
    ASSERT_EQ(0, StopChannelOutputThread());
    sequence->ReadSequenceData(true);
    sequence->CloseSequenceFile();
    memset(sequence->m_seqData, 0x5A, kRecordedChannels);
    int blankedAt = 0;
    for (int read = 1; read <= 10 && !blankedAt; read++) {
        sequence->ReadSequenceData(false);
        if (sequence->m_seqData[5] == 0) {
            blankedAt = read;
        }
    }
    EXPECT_EQ(c.firstBlankingRead, blankedAt);
    // Only the output channels are blanked.
    sequence->m_seqData[kRecordedChannels + 1] = 0x5A;
    sequence->BlankSequenceData(false);
    EXPECT_EQ(0x5A, sequence->m_seqData[kRecordedChannels + 1]);
    sequence->m_seqData[kRecordedChannels + 1] = 0;
}

INSTANTIATE_TEST_SUITE_P(Modes, IdleBlankingTest,
                         ::testing::Values(IdleCase{ "Player", PLAYER_MODE, 1 }, IdleCase{ "Remote", REMOTE_MODE, 7 },
                                           IdleCase{ "Bridge", BRIDGE_MODE, 0 }),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(SequenceTest, RemotePlaysTheFallbackForAMissingSequence) {
    ModeGuard mode(REMOTE_MODE);
    EXPECT_FALSE(sequence->OpenSequenceFile("absent.vseq", 0, -1));
    EXPECT_EQ("", sequence->GetSequenceName());

    writeSequence("fallback.vseq", 200, kSeqChannels, 25, 2, 1);
    // The master's start names a sequence this remote does not have.
    sequence->StartSequence("absent.vseq", 30);
    EXPECT_EQ("fallback.vseq", sequence->GetSequenceName());
    EXPECT_TRUE(sequence->IsSequenceRunning());
    EXPECT_TRUE(sequence->IsSequenceRunning("fallback.vseq"));
    sequence->CloseIfOpen("absent.vseq"); // not the current name
    EXPECT_TRUE(sequence->IsSequenceRunning());
    sequence->CloseIfOpen("fallback.vseq");
    EXPECT_FALSE(sequence->IsSequenceRunning());
    unlink(sequencePath("fallback.vseq").c_str());
}

TEST_F(SequenceTest, MediaClockCorrectsTheFrameTiming) {
    writeSequence("clock.vseq", 4000, kSeqChannels, 25, 2, 1);
    ASSERT_TRUE(sequence->OpenSequenceFile("clock.vseq", 0, 50)); // frame 2000
    sequence->StartSequence();
    // With the output thread stopped the sequence runs on and nothing else
    // moves the frame. (Not paused: a paused sequence follows no clock.)
    ASSERT_EQ(0, StopChannelOutputThread());
    ASSERT_TRUE(sequence->IsSequenceRunning());
    const int n = channelOutputFrame;
    ASSERT_GE(n, 2000);
    Pump::SetMediaOffset(0.1f);
    Pump::SetLightDelay(Pump::SequenceLightDelay());
    Pump::SetFrameSkip(0);
    auto mediaAt = [](double frame) { return static_cast<float>(frame / 40.0 + 0.1); };

    // Ten frames behind the audio: skip four, then shorten the tick by 1%
    // of nominal for each of the six left.
    CalculateNewChannelOutputDelay(mediaAt(n + 10.5));
    EXPECT_NEAR((n + 10.5) / 40.0, mediaElapsedSeconds.load(), 1e-3);
    EXPECT_EQ(4, Pump::FrameSkip());
    EXPECT_EQ(25000 - 6 * 250, Pump::LightDelay());

    // The clock is compared again only 20 frames' worth of media later...
    Pump::SetFrameSkip(0);
    CalculateNewChannelOutputDelay(mediaAt(n + 15.5));
    EXPECT_EQ(0, Pump::FrameSkip());
    EXPECT_EQ(25000 - 6 * 250, Pump::LightDelay());
    // ...or at once when the media jumped back: now far ahead of it, one
    // frame is repeated and the shortened tick goes back to nominal.
    CalculateNewChannelOutputDelay(mediaAt(n - 100.5));
    EXPECT_EQ(-1, Pump::FrameSkip());
    EXPECT_EQ(25000, Pump::LightDelay());
    Pump::SetFrameSkip(0);

    // A remote follows its master's frames, not the media clock.
    {
        ModeGuard mode(REMOTE_MODE);
        const int delay = Pump::LightDelay();
        CalculateNewChannelOutputDelay(mediaAt(n + 400.5));
        EXPECT_EQ(delay, Pump::LightDelay());
        EXPECT_EQ(0, Pump::FrameSkip());
        EXPECT_NEAR((n + 400.5) / 40.0, mediaElapsedSeconds.load(), 1e-3);
    }
    Pump::SetMediaOffset(0.0f);
    Pump::SetFrameSkip(0);
    mediaElapsedSeconds = 0.0f;
}

TEST_F(SequenceTest, BackgroundEffectPausesWhileASequencePlays) {
    SetSetting("pauseBackgroundEffects", 1);
    InitEffects();
    writeEffect("bg", 200, 101, 10, 0);
    writeSequence("fg.vseq", 16, kSeqChannels, 25, 2, 0);
    ASSERT_GE(StartEffect("bg", 0, 1, true), 0);
    ASSERT_TRUE(waitFor(
        [] {
            auto r = recorded();
            return !r.empty() && r.back().data[100] >= 3;
        },
        std::chrono::seconds(10)));
    ASSERT_TRUE(sequence->OpenSequenceFile("fg.vseq", 0, -1));
    sequence->StartSequence();
    ASSERT_TRUE(waitFor([] { return !sequence->IsSequenceRunning(); }, std::chrono::seconds(10)));
    const size_t endedAt = recorded().size();
    ASSERT_TRUE(waitFor([endedAt] { return recorded().size() > endedAt + 5; }, std::chrono::seconds(10)));
    StopAllEffects();

    // The effect frame (channel 101) shown with the sequence's frames stays
    // the same (its last frame may go out once more, as the sequence closes
    // and the effect goes on), and no effect frame is ever left out.
    const auto rec = recorded();
    std::set<int> during;
    std::vector<int> shown;
    for (const auto& r : rec) {
        const int i = sequenceFrameIndex(r.data, kSeqChannels);
        if (i >= 1 && i <= 14) {
            during.insert(r.data[100]);
        }
        if (r.data[100] != 0 && (shown.empty() || shown.back() != r.data[100])) {
            shown.push_back(r.data[100]);
        }
    }
    EXPECT_EQ(1u, during.size());
    ASSERT_GT(shown.size(), 5u);
    for (size_t i = 1; i < shown.size(); i++) {
        EXPECT_EQ(shown[i - 1] + 1, shown[i]) << "after effect frame " << shown[i - 1];
    }

    SetSetting("pauseBackgroundEffects", 0);
    InitEffects();
}

// Pages of the sequence's channel buffer the kernel holds now.
static size_t seqBufferResidentPages(const Sequence& seq) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (ZUV_CHANNEL_BUFFER_SIZE + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore(seq.m_seqData, ZUV_CHANNEL_BUFFER_SIZE, resident.data()) != 0) {
        return SIZE_MAX;
    }
    return static_cast<size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

// The channel buffer is sized for the largest show, yet a daemon at rest
// keeps next to none of it: it starts zeroed, and only the pages of the
// channels a show writes become resident.
TEST(SequenceChannelBuffer, StartsZeroedAndHoldsOnlyThePagesWritten) {
    auto seq = std::make_unique<Sequence>();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = ZUV_CHANNEL_BUFFER_SIZE / page;
    for (uint32_t at : { 0u, 12345u, ZUV_MAX_CHANNELS / 2, ZUV_MAX_CHANNELS - 1 }) {
        EXPECT_EQ(seq->m_seqData[at], 0) << at;
    }
    const size_t atRest = seqBufferResidentPages(*seq);
    ASSERT_NE(atRest, SIZE_MAX);
    EXPECT_LT(atRest, pages / 4);

    memset(seq->m_seqData, 0x7f, 64 * page);
    const size_t written = seqBufferResidentPages(*seq);
    EXPECT_GE(written, 64u);
    EXPECT_LT(written, pages / 4 + 64);
}
