// Sequence playlists played end to end: the playlist drives the sequence
// player, whose frames reach the recording output plug-in.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Player.h"
#include "Sequence.h"
#include "common.h"
#include "playlist/Playlist.h"
#include "sequence/PlayerFixture.h"
#include "support/TestSupport.h"

namespace {

// Frames are numbered 0 to 7, and 8 frames of 25 ms make a sequence of 200 ms.
constexpr uint32_t kFrames = 8;
constexpr int kStepMs = 25;

// Tests write a playlist file around show.vseq, start it and call Process() themselves in place of
// the main loop. What was played is judged from the recorded output, where framesSent() turns raw
// channel data back into frame numbers. The recording keeps growing until it is cleared, so a test
// clears it before the part it wants to measure.
class SequencePlaylist : public seqtest::PlayerTest {
protected:
    // The playlists directory has to exist before writePlaylist() saves into it.
    void SetUp() override {
        seqtest::PlayerTest::SetUp();
        mkdir((seqtest::mediaDir() + "/playlists").c_str(), 0755);
        Player::INSTANCE.Init();
        seqtest::writeSequence("show.vseq", kFrames, seqtest::kRecordedChannels, kStepMs, 2, 1);
    }
    // A test that fails an assertion leaves its playlist playing, so the player is stopped and
    // stepped once more before the base fixture is taken down.
    void TearDown() override {
        Player::INSTANCE.StopNow(0);
        Player::INSTANCE.Process();
        seqtest::PlayerTest::TearDown();
    }

    void writePlaylist(const std::string& name, int repeat, int loopCount) {
        Json::Value p;
        p["name"] = name;
        p["repeat"] = repeat;
        p["loopCount"] = loopCount;
        Json::Value e;
        e["type"] = "sequence";
        e["sequenceName"] = "show.vseq";
        p["mainPlaylist"].append(e);
        SaveJsonToFile(p, seqtest::mediaDir() + "/playlists/" + name + ".json");
    }

    // Steps the player as the main loop does until it is idle.
    bool runUntilIdle(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        // An idle player returns true at once without a step. The 5 ms sleep gives several steps
        // per 25 ms frame.
        while (Player::INSTANCE.GetStatus() != 0) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            Player::INSTANCE.Process();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The sequence frames the output received, repeated frames collapsed.
    std::vector<int> framesSent() {
        std::vector<int> frames;
        for (const auto& f : seqtest::recorded()) {
            int index = seqtest::sequenceFrameIndex(f.data, seqtest::kRecordedChannels);
            // Data that matches no sequence frame has a negative index and is skipped without
            // breaking a run: 0, 0, 1, blank, 1, 2 becomes 0, 1, 2. A new loop still shows, since
            // 7 is followed by 0.
            if (index >= 0 && (frames.empty() || frames.back() != index))
                frames.push_back(index);
        }
        return frames;
    }
};

TEST_F(SequencePlaylist, RepeatsTheSequenceForEachLoop) {
    writePlaylist("loops", 1, 2);
    seqtest::clearRecording();
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("loops"));
    ASSERT_TRUE(runUntilIdle(std::chrono::seconds(10)));
    std::vector<int> frames = framesSent();
    int lastFrames = 0;
    int firstFrames = 0;
    for (int f : frames) {
        // Each comparison adds 1 when true, so the sums count how often frames 7 and 0 were sent.
        lastFrames += f == (int)kFrames - 1;
        firstFrames += f == 0;
    }
    EXPECT_EQ(2, firstFrames);
    EXPECT_EQ(2, lastFrames);
    // Within a loop the frames only go forward.
    for (size_t i = 1; i < frames.size(); i++) {
        // Frame 0 is exempt because it opens a loop, as in 6, 7, 0, 1. Elsewhere a number may be
        // skipped but must not go back.
        if (frames[i] != 0) {
            EXPECT_GT(frames[i], frames[i - 1]) << i;
        }
    }
}

TEST_F(SequencePlaylist, StatusNamesTheSequence) {
    writePlaylist("one", 0, 0);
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
    // The only entry starts at 0 ms and lasts 200 ms, so 100 ms falls inside position 0 and the
    // value is expected to stay 100.
    uint64_t ms = 100;
    EXPECT_EQ(0, Player::INSTANCE.FindPosForMS(ms));
    EXPECT_EQ(100u, ms);
    ASSERT_TRUE(runUntilIdle(std::chrono::seconds(5)));
}

TEST_F(SequencePlaylist, BareSequenceNameMakesAOneEntryPlaylist) {
    // No playlist file is written here; the sequence's own file name is given instead.
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("show.vseq", 0));
    Json::Value config = Player::INSTANCE.GetConfig();
    ASSERT_EQ(1u, config["mainPlaylist"].size());
    EXPECT_EQ("sequence", config["mainPlaylist"][0]["type"].asString());
    // Position 99 lies far past the single entry, and the start expected for it is the length of
    // the whole playlist: 8 * 25 = 200 ms.
    EXPECT_EQ((int)(kFrames * kStepMs), (int)playlist->GetPosStartInMS(99));
    ASSERT_TRUE(runUntilIdle(std::chrono::seconds(5)));
}

TEST_F(SequencePlaylist, PauseBlanksAndResumeContinues) {
    writePlaylist("p", 0, 0);
    // Replaces the 8-frame file before the start. 40 frames last 1000 ms, which leaves time to
    // pause in the middle, and the last frame is 39.
    seqtest::writeSequence("show.vseq", 40, seqtest::kRecordedChannels, kStepMs, 2, 1);
    Player::INSTANCE.StartPlaylist("p");
    ASSERT_TRUE(seqtest::waitFor(
        [&] {
            Player::INSTANCE.Process();
            return framesSent().size() >= 5;
        },
        std::chrono::seconds(5)));
    int pausedAt = framesSent().back();
    seqtest::clearRecording();
    Player::INSTANCE.Pause();
    EXPECT_EQ(5, Player::INSTANCE.GetStatus());
    // The player is not stepped while waiting, so the blank frame has to go out without further
    // calls to Process().
    EXPECT_TRUE(seqtest::waitFor(
        [] {
            for (const auto& f : seqtest::recorded())
                if (std::all_of(f.data.begin(), f.data.end(), [](unsigned char c) { return c == 0; }))
                    return true;
            return false;
        },
        std::chrono::seconds(5)))
        << "pausing blanks the outputs";
    // Drops the blank frames and whatever was sent around the pause, so that "after" holds only
    // what follows the resume.
    seqtest::clearRecording();
    Player::INSTANCE.Resume();
    ASSERT_TRUE(runUntilIdle(std::chrono::seconds(5)));
    std::vector<int> after = framesSent();
    ASSERT_FALSE(after.empty());
    // One frame of overlap is allowed: paused at 4, playing may go on from 3, but a restart from 0
    // fails.
    EXPECT_GE(after.front(), pausedAt - 1);
    EXPECT_EQ(39, after.back());
}

} // namespace
