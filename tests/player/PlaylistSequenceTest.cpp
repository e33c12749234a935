// Sequence playlists played end to end: the playlist drives the sequence
// player, whose frames reach the recording output plug-in.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "Player.h"
#include "Playlist.h"
#include "PlaylistEntryMedia.h"
#include "Sequence.h"
#include "common.h"
#include "media/MediaTestHelpers.h"
#include "playback/PlayerFixture.h"
#include "player/PlaylistPlayerFixture.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

using seqtest::kFrames;
using seqtest::kStepMs;

class SequencePlaylist : public seqtest::PlaylistPlayerTest {
protected:
    // A playlist of the one sequence.
    static void writeSequencePlaylist(const std::string& name, int repeat, int loopCount) {
        Json::Value entries(Json::arrayValue);
        entries.append(sequenceEntry());
        writePlaylist(name, entries, repeat, loopCount);
    }

    // Steps the player as the main loop does until it is idle.
    bool runUntilIdle(std::chrono::milliseconds limit) {
        return zuvtest::waitFor(
            [] {
                if (Player::INSTANCE.GetStatus() == PLAYER_IDLE) {
                    return true;
                }
                Player::INSTANCE.Process();
                return false;
            },
            limit);
    }

    // The sequence frames the output received, repeated frames collapsed.
    std::vector<int> framesSent() {
        std::vector<int> frames;
        for (const auto& f : seqtest::recorded()) {
            int index = seqtest::sequenceFrameIndex(f.data, seqtest::kRecordedChannels);
            if (index >= 0 && (frames.empty() || frames.back() != index)) {
                frames.push_back(index);
            }
        }
        return frames;
    }
};

uint64_t monotonicNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Each loop plays the sequence forwards, from its start to its end. A
// player that falls behind its clock drops frames to catch up (a late frame
// makes the reader skip one; the entry's clock correction skips several,
// possibly up to the end of the file or past a first frame that was never
// sent), so a loop may miss frames, but only when it is behind: a loop that
// misses any still took the sequence's length, less two frames for the
// output thread's own catching up after a stall. The file is long enough
// for a loop cut short by a few frames to show against that slack.
TEST_F(SequencePlaylist, RepeatsTheSequenceForEachLoop) {
    constexpr uint32_t kLoopFrames = 20;
    seqtest::writeSequence("show.vseq", kLoopFrames, seqtest::kRecordedChannels, kStepMs, 2, 1);
    writeSequencePlaylist("loops", 1, 2);
    seqtest::clearRecording();
    const uint64_t startNs = monotonicNowNs();
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("loops"));
    ASSERT_TRUE(runUntilIdle(std::chrono::seconds(10)));
    const uint64_t idleNs = monotonicNowNs();

    // Loops as (frame, first arrival) lists, repeats collapsed; a frame
    // number lower than the one before starts the next loop, so the frames
    // of a loop only go forward and playing out of order shows as a loop
    // too many.
    std::vector<std::vector<std::pair<int, uint64_t>>> loops;
    for (const auto& f : seqtest::recorded()) {
        int index = seqtest::sequenceFrameIndex(f.data, seqtest::kRecordedChannels);
        if (index < 0 || (!loops.empty() && loops.back().back().first == index)) {
            continue;
        }
        if (loops.empty() || index < loops.back().back().first) {
            loops.emplace_back();
        }
        loops.back().emplace_back(index, f.monotonicNs);
    }
    ASSERT_EQ(2u, loops.size());
    const uint64_t minLoopNs = (uint64_t)(kLoopFrames - 2) * kStepMs * 1000000ull;
    for (size_t l = 0; l < loops.size(); l++) {
        if (loops[l].size() == kLoopFrames) {
            continue;
        }
        // A loop starts no earlier than the last frame of the one before it
        // went out (the file closes after sending it) and ends before the
        // next loop's first frame or the player going idle.
        const uint64_t begin = l == 0 ? startNs : loops[l - 1].back().second;
        const uint64_t end = l + 1 < loops.size() ? loops[l + 1].front().second : idleNs;
        EXPECT_GE(end - begin, minLoopNs) << "loop " << l << " dropped frames while on time: " << loops[l].size()
                                          << " frames, " << loops[l].front().first << " to " << loops[l].back().first;
    }
}

// A loop keeps the frame schedule: the first frame of the next loop goes
// out on the tick after the last frame of the one before, not after an idle
// interval of the output thread. An idle interval of two seconds makes a
// missed tick stand out well beyond any lateness of a loaded machine.
TEST_F(SequencePlaylist, ALoopKeepsTheFrameSchedule) {
    constexpr uint32_t kLoopFrames = 10;
    constexpr uint64_t kIdleMs = 2000;
    SetSetting("E131BridgingInterval", std::to_string(kIdleMs));
    seqtest::writeSequence("show.vseq", kLoopFrames, seqtest::kRecordedChannels, kStepMs, 2, 1);
    writeSequencePlaylist("loops", 1, 3);
    seqtest::clearRecording();
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("loops"));
    const bool idle = runUntilIdle(std::chrono::seconds(20));
    SetSetting("E131BridgingInterval", "50");
    ASSERT_TRUE(idle);

    // Arrival of each loop's first and last frame.
    std::vector<std::pair<uint64_t, uint64_t>> loops;
    int last = -1;
    for (const auto& f : seqtest::recorded()) {
        int index = seqtest::sequenceFrameIndex(f.data, seqtest::kRecordedChannels);
        if (index < 0 || index == last) {
            continue;
        }
        if (loops.empty() || index < last) {
            loops.push_back({ f.monotonicNs, f.monotonicNs });
        }
        loops.back().second = f.monotonicNs;
        last = index;
    }
    // A stall of the output thread skips frames; one that spans the end of
    // a loop and the start of the next can hide that boundary (the next
    // loop's first frame seen may lie past the last one seen before it).
    // Every boundary seen is judged; a missed tick between loops shows at
    // each of them.
    ASSERT_GE(loops.size(), 2u);
    ASSERT_LE(loops.size(), 3u);
    for (size_t l = 1; l < loops.size(); l++) {
        const uint64_t gapMs = (loops[l].first - loops[l - 1].second) / 1000000;
        EXPECT_LT(gapMs, kIdleMs / 2) << "loop " << l << " began " << gapMs << " ms after the one before ended";
    }
}

TEST_F(SequencePlaylist, StatusNamesTheSequence) {
    writeSequencePlaylist("one", 0, 0);
    Player::INSTANCE.StartPlaylist("one");
    Json::Value s(Json::objectValue);
    Player::INSTANCE.GetCurrentStatus(s);
    EXPECT_EQ("sequence", s["current_playlist"]["type"].asString());
    EXPECT_EQ("show.vseq", s["current_sequence"].asString());
    EXPECT_EQ("", s["current_song"].asString());
    std::string sequenceName;
    std::string mediaName;
    Player::INSTANCE.GetFilenamesForPos(0, sequenceName, mediaName);
    EXPECT_EQ("show.vseq", sequenceName);
    EXPECT_EQ("", mediaName);
    uint64_t ms = 100;
    EXPECT_EQ(0, Player::INSTANCE.FindPosForMS(ms));
    EXPECT_EQ(100u, ms);
    ASSERT_TRUE(runUntilIdle(std::chrono::seconds(5)));
}

TEST_F(SequencePlaylist, BareSequenceNameMakesAOneEntryPlaylist) {
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("show.vseq", 0));
    Json::Value config = Player::INSTANCE.GetConfig();
    ASSERT_EQ(1u, config["mainPlaylist"].size());
    EXPECT_EQ("sequence", config["mainPlaylist"][0]["type"].asString());
    EXPECT_EQ((int)(kFrames * kStepMs), (int)playlist->GetPosStartInMS(99));
    ASSERT_TRUE(runUntilIdle(std::chrono::seconds(5)));
}

TEST_F(SequencePlaylist, PauseBlanksAndResumeContinues) {
    writeSequencePlaylist("p", 0, 0);
    seqtest::writeSequence("show.vseq", 40, seqtest::kRecordedChannels, kStepMs, 2, 1);
    Player::INSTANCE.StartPlaylist("p");
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            Player::INSTANCE.Process();
            return framesSent().size() >= 5;
        },
        std::chrono::seconds(5)));
    int pausedAt = framesSent().back();
    seqtest::clearRecording();
    Player::INSTANCE.Pause();
    EXPECT_EQ(5, Player::INSTANCE.GetStatus());
    EXPECT_TRUE(zuvtest::waitFor(
        [] {
            for (const auto& f : seqtest::recorded()) {
                if (std::all_of(f.data.begin(), f.data.end(), [](unsigned char c) { return c == 0; })) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(5)))
        << "pausing blanks the outputs";
    seqtest::clearRecording();
    const uint64_t resumedNs = monotonicNowNs();
    Player::INSTANCE.Resume();
    ASSERT_TRUE(runUntilIdle(std::chrono::seconds(5)));
    const uint64_t idleNs = monotonicNowNs();
    std::vector<int> after = framesSent();
    ASSERT_FALSE(after.empty());
    EXPECT_GE(after.front(), pausedAt - 1);
    // A player behind its clock skips to catch up, up to the end of the
    // file; it may miss the last frames then, but not end early.
    if (after.back() != 39) {
        const uint64_t minNs = (uint64_t)std::max(0, 39 - after.front() - 2) * kStepMs * 1000000ull;
        EXPECT_GE(idleNs - resumedNs, minNs) << "ended at frame " << after.back() << " while on time";
    }
}

} // namespace

namespace {

class MediaPlaylist : public SequencePlaylist {
protected:
    void SetUp() override {
        SequencePlaylist::SetUp();
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (seqtest::mediaDir() + "/played.raw").c_str(), 1);
        std::filesystem::create_directories(seqtest::mediaDir() + "/music");
    }
    void TearDown() override {
        SequencePlaylist::TearDown();
        std::filesystem::remove_all(seqtest::mediaDir() + "/music");
    }
    void writeEntries(const std::string& name, const Json::Value& entries) {
        Json::Value p;
        p["name"] = name;
        p["mainPlaylist"] = entries;
        SaveJsonToFile(p, seqtest::mediaDir() + "/playlists/" + name + ".json");
    }
    static Json::Value entry(const std::string& type, const std::string& sequenceName, const std::string& mediaName) {
        Json::Value e;
        e["type"] = type;
        if (!sequenceName.empty()) {
            e["sequenceName"] = sequenceName;
        }
        if (!mediaName.empty()) {
            e["mediaName"] = mediaName;
        }
        return e;
    }
};

TEST_F(MediaPlaylist, MediaEntryPlaysToItsEnd) {
    mediatest::makeSine(seqtest::mediaDir() + "/music/tone.mp3", 0.5, 44100, 2);
    Json::Value entries(Json::arrayValue);
    entries.append(entry("media", "", "tone.mp3"));
    writeEntries("m", entries);
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("m"));
    Json::Value s(Json::objectValue);
    Player::INSTANCE.GetCurrentStatus(s);
    EXPECT_EQ("media", s["current_playlist"]["type"].asString());
    EXPECT_EQ("tone.mp3", s["current_song"].asString());
    EXPECT_TRUE(runUntilIdle(std::chrono::seconds(10)));
}

TEST_F(MediaPlaylist, BothEntryPlaysSequenceAndMediaTogether) {
    mediatest::makeSine(seqtest::mediaDir() + "/music/tone.mp3", 0.5, 44100, 2);
    Json::Value entries(Json::arrayValue);
    entries.append(entry("both", "show.vseq", "tone.mp3"));
    writeEntries("b", entries);
    seqtest::clearRecording();
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("b"));
    Json::Value s(Json::objectValue);
    Player::INSTANCE.GetCurrentStatus(s);
    EXPECT_EQ("both", s["current_playlist"]["type"].asString());
    EXPECT_EQ("show.vseq", s["current_sequence"].asString());
    EXPECT_EQ("tone.mp3", s["current_song"].asString());
    // The shorter half (the 200 ms sequence) gives the entry's length.
    EXPECT_EQ((uint64_t)(kFrames * kStepMs), playlist->GetPosStartInMS(99));
    EXPECT_TRUE(runUntilIdle(std::chrono::seconds(10)));
    EXPECT_FALSE(framesSent().empty());
}

TEST_F(MediaPlaylist, BothEntryWithoutUsableMediaPlaysTheSequenceAlone) {
    Json::Value entries(Json::arrayValue);
    entries.append(entry("both", "show.vseq", "missing.mp3"));
    entries.append(entry("both", "show.vseq", "")); // no media name at all
    writeEntries("b", entries);
    seqtest::clearRecording();
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("b"));
    EXPECT_TRUE(runUntilIdle(std::chrono::seconds(10)));
    int lastFrames = 0;
    for (int f : framesSent()) {
        lastFrames += f == (int)kFrames - 1;
    }
    EXPECT_EQ(2, lastFrames);
}

TEST_F(MediaPlaylist, RandomFilesAreDrawnWithoutRepeatsAndByPrefix) {
    for (const char* f : { "x1.mp3", "x2.mp3", "x3.mp3", "ax.mp3", "x4.mp3", "x5.mp3" }) {
        zuvtest::writeFile(seqtest::mediaDir() + "/music/" + f, "x");
    }
    Playlist owner(nullptr);
    Json::Value config;
    config["type"] = "media";
    config["fileMode"] = "randomAudio";
    config["mediaPrefix"] = "x";
    auto e = owner.LoadPlaylistEntry(config);
    ASSERT_NE(nullptr, e);
    auto* media = dynamic_cast<PlaylistEntryMedia*>(e.get());
    ASSERT_NE(nullptr, media);
    std::set<std::string> drawn = { std::filesystem::path(media->GetMediaName()).filename() };
    for (int i = 0; i < 4; i++) {
        drawn.insert(std::filesystem::path(media->GetNextRandomFile()).filename());
    }
    EXPECT_EQ((std::set<std::string>{ "x1.mp3", "x2.mp3", "x3.mp3", "x4.mp3", "x5.mp3" }), drawn);
    // All five used: the directory is read again.
    EXPECT_FALSE(media->GetNextRandomFile().empty());

    config["fileMode"] = "randomVideo"; // no videos directory: nothing to play
    EXPECT_EQ(nullptr, owner.LoadPlaylistEntry(config));
    config["fileMode"] = "shuffle";
    EXPECT_EQ(nullptr, owner.LoadPlaylistEntry(config));
}

} // namespace
