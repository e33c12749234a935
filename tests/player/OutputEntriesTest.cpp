// Remap and effect entries seen in the frames that reach the recording
// output: remaps through the running output processors, effects laid over
// the sequence.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "ChannelOutputSetup.h"
#include "Player.h"
#include "Playlist.h"
#include "PlaylistEntryBase.h"
#include "RemapOutputProcessor.h"
#include "Sequence.h"
#include "common.h"
#include "effects.h"
#include "playback/PlayerFixture.h"
#include "player/PlaylistPlayerFixture.h"
#include "support/TestSupport.h"

namespace {

// Channels 101-110 take a copy of channels 1-10.
constexpr int kCopied = 10;
// Index 100 is channel 101, so the entries' JSON uses this value plus one. It also serves as the
// number of leading channels that identify a sequence frame: the copy starts right behind them and
// cannot disturb that check.
constexpr int kDestination = 100; // 0-based

class OutputEntries : public seqtest::PlaylistPlayerTest {
protected:
    void TearDown() override {
        PlaylistPlayerTest::TearDown();
        // Remaps outlive their playlists: none may reach the next test.
        while (OutputProcessor* p =
                   outputProcessors.find([](OutputProcessor* p) { return p->getType() == OutputProcessor::REMAP; })) {
            // Taken off the list before it is deleted, so that the list never holds a pointer to a
            // freed processor.
            outputProcessors.removeProcessor(p);
            delete p;
        }
    }

    // The "reverse" key is written only when it is not zero, so the plain entry also covers
    // loading without that key.
    static Json::Value remap(const char* action, int reverse = 0) {
        Json::Value e;
        e["type"] = "remap";
        e["action"] = action;
        e["source"] = 1;
        e["destination"] = kDestination + 1;
        e["count"] = kCopied;
        e["loops"] = 1;
        if (reverse) {
            e["reverse"] = reverse;
        }
        return e;
    }
    // An entry that takes no time, for playlists that need a step besides the remap but no
    // sequence frames.
    static Json::Value pause0() {
        Json::Value e;
        e["type"] = "pause";
        e["duration"] = 0;
        return e;
    }
    // Writes the playlist, starts it and drives the player from this thread until its status is 0
    // again, for at most 20 seconds. A failed assertion here returns from this helper only; the
    // calling test carries on.
    void play(const std::string& name, std::initializer_list<Json::Value> entries, int repeat = 0, int loopCount = 0) {
        Json::Value list(Json::arrayValue);
        for (const auto& e : entries) {
            list.append(e);
        }
        writePlaylist(name, list, repeat, loopCount);
        ASSERT_EQ(1, Player::INSTANCE.StartPlaylist(name));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Player::INSTANCE.GetStatus() != 0 && std::chrono::steady_clock::now() < end) {
            Player::INSTANCE.Process();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(0, Player::INSTANCE.GetStatus());
    }
    // Remaps in the processor list with the entries' five values.
    static int ourRemaps(int reverse = 0) {
        int n = 0;
        // The search is used as a plain walk over the processors: the callback returns false each
        // time, so no match stops it early, and the count is kept in n.
        outputProcessors.find([&](OutputProcessor* p) {
            auto* r = dynamic_cast<RemapOutputProcessor*>(p);
            // Adds 1 for a match and 0 otherwise; the leading r skips processors of other kinds,
            // for which the cast gives null. Source channel 1 of the entry is 0 here.
            n += r && r->getSourceChannel() == 0 && r->getDestChannel() == kDestination && r->getCount() == kCopied &&
                 r->getLoops() == 1 && r->getReverse() == reverse;
            return false;
        });
        return n;
    }
    // Sequence frames received (by their first 100 channels), and how many
    // of them carried the copy.
    static std::pair<int, int> remappedFrames() {
        int frames = 0;
        int copies = 0;
        for (const auto& f : seqtest::recorded()) {
            // A negative index means the frame is not one of the sequence's, such as output sent
            // while nothing plays, and it must not count as a frame without the copy.
            if (seqtest::sequenceFrameIndex(f.data, kDestination) < 0) {
                continue;
            }
            frames++;
            // Compares indexes 0-9 with 100-109; a frame counts only if all ten channels agree.
            copies += std::equal(f.data.begin(), f.data.begin() + kCopied, f.data.begin() + kDestination);
        }
        return { frames, copies };
    }
};

TEST_F(OutputEntries, RemapAddedAndRemovedBetweenFrames) {
    // The remap comes before the sequence, so it must already be in place for the first sequence
    // frame: every frame counted has to carry the copy.
    play("add", { remap("add"), sequenceEntry() });
    auto [frames, copies] = remappedFrames();
    ASSERT_GT(frames, 0);
    EXPECT_EQ(frames, copies);
    // The playlist has ended by now, yet its remap is still in the list.
    EXPECT_EQ(1, ourRemaps());

    // A remove whose values differ in reverse only finds nothing.
    play("other", { remap("remove", 1), pause0() });
    EXPECT_EQ(1, ourRemaps());

    // Without this the frames of the first run, which carry the copy, would be counted again
    // below.
    seqtest::clearRecording();
    play("remove", { remap("remove"), sequenceEntry() });
    std::tie(frames, copies) = remappedFrames();
    ASSERT_GT(frames, 0);
    EXPECT_EQ(0, copies);
    EXPECT_EQ(0, ourRemaps());
}

TEST_F(OutputEntries, RemapAddInARepeatingSectionAddsOneProcessor) {
    // The section repeats, so the same add is carried out more than once; an add equal to a remap
    // already present must not put in a second one.
    play("again", { remap("add"), pause0() }, 1, 4);
    EXPECT_EQ(1, ourRemaps());
}

TEST_F(OutputEntries, RemapsOutsideTheBufferOrWithoutTheirKeysAreRefusedAtLoad) {
    Json::Value beyond = remap("add");
    // A count of 10 from here would reach channel 8388617.
    beyond["destination"] = 8388608; // 10 channels from the last one
    Json::Value negative = remap("add");
    negative["count"] = -1;
    Json::Value text = remap("add");
    text["source"] = "1"; // numbers may come as texts
    Playlist pl(nullptr);
    EXPECT_EQ(nullptr, pl.LoadPlaylistEntry(beyond));
    EXPECT_EQ(nullptr, pl.LoadPlaylistEntry(negative));
    EXPECT_NE(nullptr, pl.LoadPlaylistEntry(text));
    for (const char* key : { "action", "source", "destination", "count", "loops" }) {
        SCOPED_TRACE(key);
        // A new copy for each key, so that just one key is missing at a time.
        Json::Value missing = remap("add");
        missing.removeMember(key);
        EXPECT_EQ(nullptr, pl.LoadPlaylistEntry(missing));
    }

    // Source 0 counts as channel 1.
    Json::Value zero = remap("add");
    // The reported configuration shows the corrected value: source 0 comes back as 1, while the
    // destination stays 101.
    zero["source"] = 0;
    auto entry = pl.LoadPlaylistEntry(zero);
    ASSERT_NE(nullptr, entry);
    Json::Value config = entry->GetConfig();
    EXPECT_EQ(1, config["source"].asInt());
    EXPECT_EQ(kDestination + 1, config["destination"].asInt());
}

TEST_F(OutputEntries, EffectEntryStartsTheEffectAndFinishesAtItsFirstStep) {
    seqtest::writeEffect("glow", 4, 11, 10, 0x50);
    // Both settings must give the same result: the playlist ends although the effect loops on.
    for (int blocking : { 0, 1 }) {
        SCOPED_TRACE(blocking);
        Json::Value effect;
        effect["type"] = "effect";
        effect["effectName"] = "glow";
        effect["startChannel"] = 21;
        effect["repeat"] = 1; // loops until stopped
        effect["blocking"] = blocking;
        play("fx", { effect });
        // play() has returned, so the player is idle while the effect still runs.
        ASSERT_EQ(1, IsEffectRunning());
        // Drawn from the start channel given, not the file's own.
        ASSERT_TRUE(seqtest::waitFor(
            [] {
                for (const auto& f : seqtest::recorded()) {
                    // Start channel 21 is index 20 and ten channels end at index 29, hence the
                    // size check before reading. Values from 0x50 to 0x53 are accepted, as the
                    // frame caught may be any of the effect's.
                    if (f.data.size() > 30 && f.data[20] >= 0x50 && f.data[20] < 0x54 && f.data[29] == f.data[20]) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(10)));
        StopAllEffects();
        // Waits for the effect to be gone, so that the next round's count of 1 can only be its
        // own.
        ASSERT_TRUE(seqtest::waitFor([] { return IsEffectRunning() == 0; }, std::chrono::seconds(5)));
    }
}

TEST_F(OutputEntries, EffectThatCannotStartLetsThePlaylistGoOn) {
    Json::Value effect;
    effect["type"] = "effect";
    effect["effectName"] = "missing";
    Json::Value noName;
    noName["type"] = "effect";
    Playlist pl(nullptr);
    // An entry without the name key is refused at load; the one played below has a name, but no
    // effect of that name was written.
    EXPECT_EQ(nullptr, pl.LoadPlaylistEntry(noName));
    play("fx", { effect, sequenceEntry() });
    EXPECT_EQ(0, IsEffectRunning());
    EXPECT_GT(remappedFrames().first, 0); // the sequence after it played
}

} // namespace
