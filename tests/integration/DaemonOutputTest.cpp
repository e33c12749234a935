// Channel data leaving a real zuvd: the recording plug-in is its only
// output, the channel tester and a sequence are driven over HTTP and the
// command socket, and the recorded frames are read back.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "VSEQFile.h"
#include "integration/DaemonHarness.h"
#include "support/RecordedFrames.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;
using Frame = std::vector<unsigned char>;

namespace {

constexpr int CHANNELS = 12;

// A 12-channel frame with the given channels (1-based) set.
Frame frame(std::initializer_list<std::pair<int, std::vector<int>>> runs) {
    Frame f(CHANNELS, 0);
    for (const auto& [first, values] : runs) {
        for (size_t i = 0; i < values.size(); ++i) {
            f[first - 1 + i] = (unsigned char)values[i];
        }
    }
    return f;
}

bool allZero(const Frame& f) {
    for (unsigned char c : f) {
        if (c) {
            return false;
        }
    }
    return true;
}

unsigned char seqValue(uint32_t frameNo, uint32_t channel) {
    return (unsigned char)(1 + (frameNo * 5 + channel) % 250);
}

class DaemonWithRecording : public ::testing::Test {
protected:
    void SetUp() override {
        m_frames = d.mediaDir() + "/frames.rec";
        zuvtest::writeFile(d.mediaDir() + "/config/channeloutputs.json",
                           R"({"channelOutputs":[{"type":"Recording","enabled":1,"startChannel":1,"channelCount":)" +
                               std::to_string(CHANNELS) + R"(,"file":")" + m_frames + "\"" + outputOptions() + "}]}");
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }
    void TearDown() override {
        // The whole shutdown runs: outputs, effects, the sequence.
        if (d.running()) {
            EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
        }
    }

    // Further members of the recording output's configuration, each after a comma.
    virtual std::string outputOptions() const { return ""; }

    std::vector<zuvtest::RecordedFrame> recorded() const { return zuvtest::ReadRecordedFrames(m_frames); }

    // The frames from index `from` on with repeats dropped, starting at the
    // first frame that is not all zeros; waits until `count` have arrived.
    std::vector<Frame> distinctFrames(size_t from, size_t count) const {
        std::vector<Frame> out;
        zuvtest::waitFor(
            [&] {
                out.clear();
                auto all = recorded();
                for (size_t i = from; i < all.size() && out.size() < count; ++i) {
                    const Frame& f = all[i].data;
                    if (out.empty() && allZero(f)) {
                        continue;
                    }
                    if (out.empty() || out.back() != f) {
                        out.push_back(f);
                    }
                }
                return out.size() >= count;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50));
        return out;
    }

    // Waits until the newest recorded frame is all zeros.
    bool waitForDark() const {
        return zuvtest::waitFor(
            [&] {
                auto all = recorded();
                return !all.empty() && allZero(all.back().data);
            },
            std::chrono::seconds(10), std::chrono::milliseconds(25));
    }

    std::string post(const std::string& path, const std::string& body) {
        std::string answer;
        EXPECT_EQ(d.http("POST", path, answer, body), 200) << path << " " << body;
        return answer;
    }

    DaemonHarness d;
    std::string m_frames;
};

} // namespace

TEST_F(DaemonWithRecording, StartsWithABlankingFrame) {
    // The API may answer before the first frame is written.
    ASSERT_TRUE(zuvtest::waitFor([&] { return !recorded().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(recorded().front().data, Frame(CHANNELS, 0));
}

TEST_F(DaemonWithRecording, TestPatternsOverHttpReachTheOutput) {
    const Frame red = frame({ { 1, { 255, 0, 0 } }, { 10, { 255, 0, 0 } } });
    const Frame green = frame({ { 1, { 0, 255, 0 } }, { 10, { 0, 255, 0 } } });
    const Frame blue = frame({ { 1, { 0, 0, 255 } }, { 10, { 0, 0, 255 } } });
    struct Case {
        std::string config;
        std::vector<Frame> frames;
    };
    const Case cases[] = {
        // The chase moves one triplet along per cycle; the first triplet
        // takes the pattern's previous colour.
        { R"({"enabled":1,"mode":"RGBChase","cycleMS":150,"channelSet":"1-3;10-12","colorPattern":"FF000000FF000000FF"})",
          { frame({ { 1, { 255, 0, 0 } }, { 10, { 0, 255, 0 } } }),
            frame({ { 1, { 0, 0, 255 } }, { 10, { 255, 0, 0 } } }),
            frame({ { 1, { 0, 255, 0 } }, { 10, { 0, 0, 255 } } }),
            frame({ { 1, { 255, 0, 0 } }, { 10, { 0, 255, 0 } } }) } },
        { R"({"enabled":1,"mode":"RGBCycle","cycleMS":150,"channelSet":"1-3;10-12","colorPattern":"FF000000FF000000FF"})",
          { red, green, blue, red } },
        { R"({"enabled":1,"mode":"SingleChase","cycleMS":150,"channelSet":"1-9","chaseSize":3,"chaseValue":255})",
          { frame({ { 1, { 255, 0, 0, 255, 0, 0, 255, 0, 0 } } }),
            frame({ { 1, { 0, 255, 0, 0, 255, 0, 0, 255, 0 } } }),
            frame({ { 1, { 0, 0, 255, 0, 0, 255, 0, 0, 255 } } }),
            frame({ { 1, { 255, 0, 0, 255, 0, 0, 255, 0, 0 } } }) } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        size_t from = recorded().size();
        EXPECT_EQ(parseJson(post("/zuvd/testing", c.config))["Message"].asString(), "Test Mode Activated");
        EXPECT_EQ(distinctFrames(from, c.frames.size()), c.frames);

        // The tester's status document holds the running configuration.
        std::string body;
        ASSERT_EQ(d.http("GET", "/zuvd/testing", body), 200);
        EXPECT_EQ(parseJson(body)["config"], parseJson(c.config));
        EXPECT_EQ(parseJson(body)["Status"].asString(), "OK");
        EXPECT_EQ(parseJson(body)["respCode"].asInt(), 200);

        ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
        EXPECT_EQ(parseJson(body)["status_name"].asString(), "testing");
        EXPECT_NE(d.command("GetTestMode").find(parseJson(c.config)["mode"].asString()), std::string::npos);

        // Disabling blanks the tested channels and the test ends.
        EXPECT_EQ(parseJson(post("/zuvd/testing", R"({"enabled":0})"))["Message"].asString(), "Test Mode Deactivated");
        EXPECT_TRUE(waitForDark());
        ASSERT_EQ(d.http("GET", "/zuvd/testing", body), 200);
        EXPECT_EQ(parseJson(body)["config"], parseJson(R"({"enabled":0})"));
        ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
        EXPECT_EQ(parseJson(body)["status_name"].asString(), "idle");
    }
}

TEST_F(DaemonWithRecording, TestModeOverTheCommandSocket) {
    size_t from = recorded().size();
    // The configuration's own commas travel with it.
    EXPECT_EQ(
        d.command(R"(SetTestMode,{"enabled":1,"mode":"RGBFill","color1":9,"color2":8,"color3":7,"channelSet":"4-6"})"),
        "0,1,Test Mode Activated,,,,,,,,,\n");
    auto frames = distinctFrames(from, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame({ { 4, { 9, 8, 7 } } }));
    EXPECT_EQ(d.command(R"(SetTestMode,{"enabled":0})"), "0,1,Test Mode Deactivated,,,,,,,,,\n");
    EXPECT_TRUE(waitForDark());
    EXPECT_EQ(d.command("GetTestMode"), "{ \"enabled\": 0 }\n");
}

TEST_F(DaemonWithRecording, SequenceStartedOnTheCommandSocketIsOutput) {
    // Long enough (60 s) to outlast a slow test run.
    const uint32_t frames = 2400;
    {
        std::unique_ptr<VSEQFile> file(
            VSEQFile::createVSEQFile(d.mediaDir() + "/sequences/show.vseq", 2, VSEQFile::CompressionType::none, 1));
        ASSERT_TRUE(file);
        file->setNumFrames(frames);
        file->setChannelCount(CHANNELS);
        file->setStepTime(25);
        file->writeHeader();
        Frame data(CHANNELS);
        for (uint32_t f = 0; f < frames; ++f) {
            for (uint32_t c = 0; c < CHANNELS; ++c) {
                data[c] = seqValue(f, c);
            }
            file->addFrame(f, data.data());
        }
        file->finalize();
    }
    size_t from = recorded().size();
    EXPECT_EQ(d.command("StartSequence,show.vseq,0"), "");
    // A second start while it plays is refused.
    EXPECT_EQ(d.command("StartSequence,show.vseq,0"), "");

    auto seen = distinctFrames(from, 10);
    ASSERT_EQ(seen.size(), 10u);
    // Every frame sent is a frame of the file, in the file's order.
    int last = -1;
    for (const auto& f : seen) {
        int no = -1;
        for (uint32_t n = 0; n < frames && no < 0; ++n) {
            bool match = true;
            for (uint32_t c = 0; c < CHANNELS && match; ++c) {
                match = f[c] == seqValue(n, c);
            }
            if (match) {
                no = (int)n;
            }
        }
        ASSERT_GE(no, 0) << "a frame that is not in the sequence";
        EXPECT_GT(no, last);
        last = no;
    }

    std::string status = d.command("s");
    EXPECT_EQ(status.compare(0, 4, "2,1,"), 0) << status;
    EXPECT_NE(status.find(",,,show.vseq,,0,0,"), std::string::npos) << status;

    EXPECT_EQ(d.command("d"), "2,1,Sequence Stopping Now,,,,,,,,,,\n");
    EXPECT_TRUE(waitForDark());
    EXPECT_EQ(d.command("d"), "2,0,Not playing,,,,,,,,,,\n");
    EXPECT_EQ(d.command("s").compare(0, 4, "2,0,"), 0);
}

TEST_F(DaemonWithRecording, PlaylistWordsOnTheCommandSocket) {
    zuvtest::writeFile(d.mediaDir() + "/playlists/hold.json",
                       R"({"name": "hold", "mainPlaylist": [{"type": "pause", "duration": 30},
                                                            {"type": "pause", "duration": 30}]})");
    EXPECT_EQ(d.command("P,hold"), "2,1,Playlist Started,,,,,,,,,,\n");
    std::string status = d.command("s");
    EXPECT_EQ(status.compare(0, 4, "2,1,"), 0) << status;
    EXPECT_NE(status.find(",hold,pause,,,"), std::string::npos) << status;
    EXPECT_EQ(d.command("NextPlaylistItem"), "2,1,Skipping to next playlist item\n");
    EXPECT_EQ(d.command("S"), "2,1,Playlist Stopping Gracefully,,,,,,,,,,\n");
    EXPECT_EQ(d.command("NextPlaylistItem"), "2,0,Playlist is stopping gracefully\n");
    EXPECT_EQ(d.command("d"), "2,1,Playlist Stopping Now,,,,,,,,,,\n");
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/playlists", body), 200);
    EXPECT_EQ(parseJson(body)["playlists"].size(), 0u) << body;
    EXPECT_EQ(d.command("S"), "0,Not playing,,,,,,,,,,,\n");

    // A repeating start, then the playlist is reported over HTTP.
    EXPECT_EQ(d.command("p,hold,1"), "2,1,Playlist Started,,,,,,,,,,\n");
    ASSERT_EQ(d.http("GET", "/zuvd/playlists", body), 200);
    EXPECT_EQ(parseJson(body)["playlists"][0].asString(), "hold") << body;
    ASSERT_EQ(d.http("GET", "/zuvd/playlist/config", body), 200);
    EXPECT_EQ(parseJson(body)["Status"].asString(), "OK");
    // The last field is the repeat flag.
    status = d.command("s");
    EXPECT_EQ(status.substr(status.size() - 3), ",1\n") << status;
    // "q" stops the playlist, then the daemon.
    EXPECT_EQ(d.command("q"), "");
    EXPECT_EQ(d.waitForExit(), 0);
    EXPECT_NE(d.output().find("Main Loop complete, shutting down."), std::string::npos);
}

namespace {

// An effect file: "ESEQ", version, step size, first channel (0-based) and
// channel count, then the frames of 3 channels each.
void writeEffect(const std::string& path, const std::string& frames) {
    std::string eseq = "ESEQ";
    for (uint32_t v : { 1u, 3u, 6u, 3u }) {
        eseq += std::string{ (char)(v & 0xff), (char)((v >> 8) & 0xff), (char)((v >> 16) & 0xff), (char)(v >> 24) };
    }
    zuvtest::writeFile(path, eseq + frames);
}

} // namespace

TEST_F(DaemonWithRecording, EffectStartedByCommandThenAllLightsOff) {
    writeEffect(d.mediaDir() + "/effects/glow.eseq", std::string{ 40, 50, 60 });

    size_t from = recorded().size();
    std::string body;
    ASSERT_EQ(d.http("GET", "/command/Effect%20Start/glow/7/true", body), 200);
    EXPECT_EQ(body, "Effect Started");
    auto seen = distinctFrames(from, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], frame({ { 7, { 40, 50, 60 } } }));
    EXPECT_EQ(d.command("GetRunningEffects"), "2,1,Running Effects;0,glow\n");
    ASSERT_EQ(d.http("GET", "/zuvd/effects", body), 200);
    EXPECT_EQ(parseJson(body)["runningEffects"][0]["name"].asString(), "glow");

    EXPECT_EQ(d.command("StopEffectByName,glow"), "2,1,Stopping Effect,glow,,,,,,,,,\n");
    EXPECT_TRUE(waitForDark());
    ASSERT_EQ(d.http("GET", "/command/All%20Lights%20Off", body), 200);
    EXPECT_EQ(body, "All Lights Off");
    EXPECT_TRUE(waitForDark());
}

namespace {

// The output throws on the first frame that lights anything.
class DaemonWithFailingOutput : public DaemonWithRecording {
protected:
    std::string outputOptions() const override { return R"(,"failOnceLit":true)"; }
};

} // namespace

TEST_F(DaemonWithFailingOutput, AnEffectRunsOnAfterTheOutputThreadFailed) {
    // Two frames, looped: the lights change every frame while it runs.
    writeEffect(d.mediaDir() + "/effects/blink.eseq", std::string{ 40, 50, 60, 70, 80, 90 });
    // The API answers before the start-up blank goes out on the main thread:
    // a lit frame must fail on the output thread, not in that blank.
    ASSERT_TRUE(zuvtest::waitFor([&] { return d.output().find("Starting main processing loop") != std::string::npos; },
                                 std::chrono::seconds(30)));
    const size_t from = recorded().size();
    std::string body;
    ASSERT_EQ(d.http("GET", "/command/Effect%20Start/blink/7/true", body), 200);
    ASSERT_TRUE(zuvtest::waitFor([&] { return d.output().find("Channel output thread failed") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << d.output();
    // Nothing else wants output: only the running effect can bring the
    // output thread back.
    auto seen = distinctFrames(from, 3);
    ASSERT_EQ(seen.size(), 3u) << d.output();
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_EQ(d.command("GetRunningEffects"), "2,1,Running Effects;0,blink\n");
}

namespace {

// A sequence of CHANNELS channels in which every channel of frame f holds
// value(f).
void writeSequence(const std::string& path, uint32_t frames, int stepTime, VSEQFile::CompressionType type,
                   const std::function<unsigned char(uint32_t)>& value) {
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(path, 2, type, 1));
    ASSERT_TRUE(file);
    file->setNumFrames(frames);
    file->setChannelCount(CHANNELS);
    file->setStepTime(stepTime);
    file->writeHeader();
    for (uint32_t f = 0; f < frames; ++f) {
        const Frame data(CHANNELS, value(f));
        file->addFrame(f, data.data());
    }
    file->finalize();
}

// The first frame of the file's second compressed block, whose first bytes
// are then overwritten: every frame of that block cannot be decoded.
uint32_t damageSecondBlock(const std::string& path) {
    uint64_t offset = 0;
    uint32_t first = 0;
    {
        std::unique_ptr<VSEQFile> file(VSEQFile::openVSEQFile(path));
        const auto& blocks = static_cast<V2VSEQFile*>(file.get())->getFrameOffsets();
        EXPECT_GE(blocks.size(), 3u) << "the sequence needs a second block";
        if (blocks.size() < 3) {
            return 0;
        }
        first = blocks[1].first;
        offset = blocks[1].second;
    }
    std::string bytes = zuvtest::readFile(path);
    for (size_t i = 0; i < 16; ++i) {
        bytes[offset + i] = (char)0xA5;
    }
    zuvtest::writeFile(path, bytes);
    return first;
}

bool hasWarning(DaemonHarness& d, const std::string& text) {
    std::string body;
    if (d.http("GET", "/zuvd/warnings", body) != 200) {
        return false;
    }
    for (const Json::Value& warning : parseJson(body)) {
        if (warning.asString() == text) {
            return true;
        }
    }
    return false;
}

} // namespace

// What keeps an entry from playing as written is a warning that names the
// playlist's entry and the file: media that is not there (the sequence plays
// on alone, and the status names no song), a file that is no sequence or
// not there at all (the entry is skipped), and a damaged sequence or one cut
// short (its last good frame is held to the header's end).
TEST_F(DaemonWithRecording, MediaAndSequenceFailuresAreWarningsNamingTheEntryAndTheFile) {
    const std::string media = d.mediaDir();
    writeSequence(media + "/sequences/ok.vseq", 2400, 25, VSEQFile::CompressionType::none,
                  [](uint32_t f) { return (unsigned char)(1 + f % 200); });
    zuvtest::writeFile(media + "/sequences/notes.vseq", "these are notes, not a sequence\n");
    writeSequence(media + "/sequences/damaged.vseq", 2400, 25, VSEQFile::CompressionType::zstd,
                  [](uint32_t f) { return (unsigned char)(1 + f % 200); });
    const uint32_t damagedFrom = damageSecondBlock(media + "/sequences/damaged.vseq");
    ASSERT_GT(damagedFrom, 0u);
    // Cut after frame 39, as a copy that did not finish leaves it.
    writeSequence(media + "/sequences/cut.vseq", 2400, 25, VSEQFile::CompressionType::none,
                  [](uint32_t f) { return (unsigned char)(1 + f % 200); });
    {
        std::unique_ptr<VSEQFile> whole(VSEQFile::openVSEQFile(media + "/sequences/cut.vseq"));
        ASSERT_TRUE(whole);
        ASSERT_EQ(
            truncate((media + "/sequences/cut.vseq").c_str(), (off_t)(whole->getChannelDataOffset() + 40 * CHANNELS)),
            0);
    }
    zuvtest::writeFile(media + "/playlists/nosong.json",
                       R"({"name": "nosong", "mainPlaylist": [
                           {"type": "both", "sequenceName": "ok.vseq", "mediaName": "missing.mp3"}]})");
    zuvtest::writeFile(media + "/playlists/notseq.json",
                       R"({"name": "notseq", "mainPlaylist": [{"type": "pause", "duration": 30},
                           {"type": "sequence", "sequenceName": "notes.vseq"}, {"type": "pause", "duration": 30}]})");
    zuvtest::writeFile(
        media + "/playlists/damaged.json",
        R"({"name": "damaged", "mainPlaylist": [{"type": "sequence", "sequenceName": "damaged.vseq"}]})");
    zuvtest::writeFile(media + "/playlists/cut.json",
                       R"({"name": "cut", "mainPlaylist": [{"type": "sequence", "sequenceName": "cut.vseq"}]})");
    zuvtest::writeFile(media + "/playlists/noseq.json",
                       R"({"name": "noseq", "mainPlaylist": [{"type": "pause", "duration": 0},
                           {"type": "sequence", "sequenceName": "gone.vseq"}]})");

    struct Case {
        const char* playlist;
        std::string warning;
    } cases[] = {
        { "nosong", "Playlist nosong, main entry 1: media file missing.mp3 does not exist (looked for it in " + media +
                        "/music and " + media + "/videos); sequence ok.vseq plays without it" },
        { "notseq", "Playlist notseq, main entry 2: " + media +
                        "/sequences/notes.vseq is not a sequence file this player can read; the entry is skipped" },
        { "damaged", "Playlist damaged, main entry 1: sequence damaged.vseq is damaged at frame " +
                         std::to_string(damagedFrom) + "; frames that cannot be read show the last good frame" },
        { "cut", "Playlist cut, main entry 1: sequence cut.vseq is damaged at frame 40; frames that cannot be read "
                 "show the last good frame" },
        { "noseq", "Playlist noseq, main entry 2: sequence file gone.vseq does not exist (looked for it in " + media +
                       "/sequences); the entry is skipped" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.playlist);
        std::string answer;
        ASSERT_EQ(d.http("POST", "/command/Start%20Playlist", answer, std::string("[\"") + c.playlist + "\"]"), 200)
            << answer;
        if (std::string(c.playlist) == "notseq") {
            // The sequence entry comes after the first pause.
            ASSERT_EQ(d.command("NextPlaylistItem"), "2,1,Skipping to next playlist item\n");
        }
        EXPECT_TRUE(zuvtest::waitFor([&] { return hasWarning(d, c.warning); }, std::chrono::seconds(30))) << c.warning;
        if (std::string(c.playlist) == "nosong") {
            std::string body;
            ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
            const Json::Value status = parseJson(body);
            EXPECT_EQ(status["current_sequence"].asString(), "ok.vseq") << body;
            EXPECT_EQ(status["current_song"].asString(), "") << body;
        }
        ASSERT_EQ(d.http("POST", "/command/Stop%20Now", answer, "[]"), 200);
    }
    // The log names no videos file for a song.
    EXPECT_EQ(zuvtest::readFile(media + "/logs/zuvd.log").find("videos/missing.mp3"), std::string::npos);
}

// Pausing while a "pause" entry waits pauses the show: the lights go dark as
// a pause of a sequence makes them, and the entry's time stands still.
TEST_F(DaemonWithRecording, PausingDuringAPauseEntryDarkensTheLightsAndStopsItsTime) {
    writeSequence(d.mediaDir() + "/sequences/lit.vseq", 8, 25, VSEQFile::CompressionType::none,
                  [](uint32_t) { return (unsigned char)99; });
    zuvtest::writeFile(d.mediaDir() + "/playlists/lit.json",
                       R"({"name": "lit", "mainPlaylist": [{"type": "sequence", "sequenceName": "lit.vseq"},
                           {"type": "pause", "duration": 60}]})");
    auto status = [&] {
        std::string body;
        EXPECT_EQ(d.http("GET", "/zuvd/status", body), 200);
        return parseJson(body);
    };
    std::string answer;
    ASSERT_EQ(d.http("POST", "/command/Start%20Playlist", answer, R"(["lit"])"), 200) << answer;
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            const Json::Value s = status();
            return s["current_playlist"]["type"].asString() == "pause" && s["seconds_played"].asString() != "0";
        },
        std::chrono::seconds(30)));
    auto frames = recorded();
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().data, Frame(CHANNELS, 99)) << "the sequence's last frame stays lit during the pause";

    ASSERT_EQ(d.http("POST", "/command/Pause%20Playlist", answer, "[]"), 200);
    const Json::Value paused = status();
    EXPECT_EQ(paused["status_name"].asString(), "paused");
    EXPECT_TRUE(waitForDark());

    // Two seconds of the daemon's own clock later the entry has not moved on.
    const int64_t since = paused["uptimeTotalSeconds"].asInt64();
    ASSERT_TRUE(zuvtest::waitFor([&] { return status()["uptimeTotalSeconds"].asInt64() >= since + 2; },
                                 std::chrono::seconds(30)));
    const Json::Value later = status();
    EXPECT_EQ(later["seconds_played"], paused["seconds_played"]);
    EXPECT_EQ(later["seconds_remaining"], paused["seconds_remaining"]);

    ASSERT_EQ(d.http("POST", "/command/Resume%20Playlist", answer, "[]"), 200);
    EXPECT_EQ(status()["status_name"].asString(), "playing");
    ASSERT_EQ(d.http("POST", "/command/Stop%20Now", answer, "[]"), 200);
}

namespace {

// A 40 fps counter: channels 1 and 2 hold the frame number (high byte
// first) and channel 3 is lit, so that a frame of it is told from a blank.
void writeCounter(const std::string& path, uint32_t frames) {
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(path, 2, VSEQFile::CompressionType::none, 1));
    ASSERT_TRUE(file);
    file->setNumFrames(frames);
    file->setChannelCount(CHANNELS);
    file->setStepTime(25);
    file->writeHeader();
    Frame data(CHANNELS, 0);
    data[2] = 255;
    for (uint32_t f = 0; f < frames; ++f) {
        data[0] = (unsigned char)(f >> 8);
        data[1] = (unsigned char)f;
        file->addFrame(f, data.data());
    }
    file->finalize();
}

// The counter's frame on a recorded frame; -1 for one that is none of it.
int counterFrame(const Frame& f) {
    return f.size() >= 3 && f[2] == 255 ? f[0] * 256 + f[1] : -1;
}

} // namespace

// Paused, the show holds its frame however long it stands; each step moves
// one frame forward or back from the frame held, and play goes on from
// there, as the frames on the wire show. Neither the playlist's own clock,
// nor a master's timeline that skips the frames a stall left behind, counts
// the time paused.
TEST(PausedShow, HoldsItsFrameStepsOneFrameAndGoesOnFromTheFrameHeld) {
    const struct {
        const char* name;
        const char* multiSync; // "MultiSyncEnabled": a master sends sync
        const char* start;     // on the command socket
        const char* reply;
    } cases[] = {
        { "a playlist's sequence entry", "0", "P,counter", "2,1,Playlist Started,,,,,,,,,,\n" },
        { "a playlist's sequence entry on a master", "1", "P,counter", "2,1,Playlist Started,,,,,,,,,,\n" },
        { "a sequence started on its own on a master", "1", "StartSequence,counter.vseq,0", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness d;
        const std::string records = d.mediaDir() + "/frames.rec";
        zuvtest::WriteRecordingOutputConfig(d.mediaDir(), CHANNELS, records);
        // A minute of frames, longer than the test takes on a loaded machine.
        writeCounter(d.mediaDir() + "/sequences/counter.vseq", 2400);
        zuvtest::writeFile(d.mediaDir() + "/playlists/counter.json",
                           R"({"name": "counter", "mainPlaylist": [
                               {"type": "sequence", "sequenceName": "counter.vseq"}]})");
        d.setSetting("MultiSyncEnabled", c.multiSync);
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
        auto zuv = [&](const char* action) {
            int status = -1;
            const std::string out = d.runBeside({ zuvtest::buildDir() + "/src/zuv", "-c", action }, &status);
            EXPECT_EQ(status, 0) << action << ": " << out;
        };
        auto frames = [&] { return zuvtest::ReadRecordedFrames(records); };
        // From `from` on: the counter frames recorded, with the time of each.
        struct Seen {
            int frame;
            uint64_t ns;
        };
        auto counterFrom = [&](size_t from) {
            std::vector<Seen> seen;
            const auto all = frames();
            for (size_t i = from; i < all.size(); ++i) {
                seen.push_back({ counterFrame(all[i].data), all[i].monotonicNs });
            }
            return seen;
        };
        auto listed = [](const std::vector<Seen>& seen) {
            std::string text;
            int last = -2;
            for (const Seen& s : seen) {
                if (s.frame != last) {
                    text += std::to_string(s.frame) + " ";
                    last = s.frame;
                }
            }
            return text;
        };

        ASSERT_EQ(d.command(c.start), c.reply);
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                const auto all = frames();
                return !all.empty() && counterFrame(all.back().data) >= 40;
            },
            std::chrono::seconds(30)))
            << "the counter does not play";

        // Paused: the frame goes out again and again, and stands three
        // seconds of the daemon's own sends.
        zuv("pause");
        int held = -1;
        size_t heldFrom = 0;
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                const auto all = frames();
                if (all.size() < 8) {
                    return false;
                }
                held = counterFrame(all.back().data);
                heldFrom = all.size() - 8;
                for (size_t i = heldFrom; i < all.size(); ++i) {
                    if (counterFrame(all[i].data) != held) {
                        return false;
                    }
                }
                return held >= 0;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20)))
            << "the show does not stand";
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                const auto seen = counterFrom(heldFrom);
                return !seen.empty() && seen.back().ns - seen.front().ns >= 3000000000ull;
            },
            std::chrono::seconds(30)));
        {
            const auto seen = counterFrom(heldFrom);
            EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.frame == held; }))
                << "paused at " << held << ": " << listed(seen);
        }

        // Each step moves one frame from the frame held and holds it.
        const struct {
            const char* action;
            int frame;
        } steps[] = { { "step", held + 1 }, { "step", held + 2 }, { "stepback", held + 1 } };
        int shown = held;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.action);
            const size_t from = frames().size();
            zuv(s.action);
            // The frame that came instead of the one shown, and a few sends
            // of it.
            std::vector<Seen> after;
            ASSERT_TRUE(zuvtest::waitFor(
                [&] {
                    auto seen = counterFrom(from);
                    const auto moved =
                        std::find_if(seen.begin(), seen.end(), [&](const Seen& x) { return x.frame != shown; });
                    after.assign(moved, seen.end());
                    return after.size() >= 8;
                },
                std::chrono::seconds(10), std::chrono::milliseconds(20)))
                << "the frame did not move from " << shown;
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [&](const Seen& x) { return x.frame == s.frame; }))
                << "from " << shown << " to " << s.frame << ": " << listed(after);
            shown = after.front().frame;
        }

        // Play goes on from the frame held, at the sequence's rate.
        const size_t from = frames().size();
        zuv("pause");
        std::vector<Seen> after;
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                auto seen = counterFrom(from);
                const auto moved =
                    std::find_if(seen.begin(), seen.end(), [&](const Seen& x) { return x.frame != shown; });
                after.assign(moved, seen.end());
                return !after.empty() && after.back().ns - after.front().ns >= 1000000000ull;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20)))
            << "play did not go on from " << shown;
        ASSERT_FALSE(after.empty());
        EXPECT_GT(after.front().frame, shown) << listed(after);
        EXPECT_LE(after.front().frame, shown + 2) << "went on from " << shown << ": " << listed(after);
        // 40 frames a second from the first frame after the one held, give or
        // take a frame or two of the sends' own timing.
        const double seconds = (double)(after.back().ns - after.front().ns) / 1e9;
        EXPECT_LE(after.back().frame - after.front().frame, (int)(40 * seconds) + 3) << listed(after);
        EXPECT_TRUE(std::is_sorted(after.begin(), after.end(), [](const Seen& a, const Seen& b) {
            return a.frame < b.frame;
        })) << listed(after);
        EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
    }
}
