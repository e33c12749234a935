/*
 * Runs the volume and media command objects directly and checks both the reply text and the effect
 * behind it. The volume tests compare the stored volume and the percentage that a script named
 * amixer wrote to a file. The media tests start libvlc players and follow them through
 * runningCommandMedia, a map shared with the players' own end handling and read here under
 * runningMediaLock. Stopping a player does not free it, so each media test has to leave none
 * behind: later tests expect an empty map and an exact count of live players.
 */
#include "MediaCommands.h"
#include "BackgroundMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "common.h"
#include "media/MediaTestHelpers.h"
#include "media/VLCTestFixture.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

// The volume commands reach the mixer through amixer: a stand-in first on
// PATH records the percentage it was given last.
class VolumeCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop leaves the final argument in $last. Writing to a .tmp file and renaming it
        // means a polling reader sees either the old value or the whole new one, not a
        // half-written line.
        zuvtest::writeFile(bin.file("amixer"), "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" > '" +
                                                   bin.file("last") + ".tmp' && mv '" + bin.file("last") + ".tmp' '" +
                                                   bin.file("last") + "'\n");
        // Without the execute bit the PATH search would pass over the script and could run a real
        // amixer.
        std::filesystem::permissions(bin.file("amixer"), std::filesystem::perms::owner_all);
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        savedPath = getenv("PATH") ? getenv("PATH") : "";
        // The old PATH stays behind the new entry because the script itself needs mv.
        setenv("PATH", (bin.path() + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }

    zuvtest::TempDir bin;
    std::string savedPath;
};

TEST_F(VolumeCommandsTest, ArithmeticIsClampedAndReachesTheMixer) {
    struct Case {
        int before;
        Command* command;
        std::vector<std::string> args;
        int after;
    };
    SetVolumeCommand set;
    IncreaseVolumeCommand increase;
    DecreaseVolumeCommand decrease;
    AdjustVolumeCommand adjust;
    // The last two rows leave the int range before clamping: 50 + 2147483647, and 50 -
    // (-2147483648) = 2147483698. Both must end at 100 rather than wrap to a negative number and
    // clamp to 0. The row with " 12 " shows that surrounding spaces are accepted: 70 + 12 = 82.
    const Case cases[] = {
        { 70, &set, { "35" }, 35 },
        { 70, &set, { "150" }, 100 },
        { 70, &set, { "-5" }, 0 },
        { 20, &decrease, { "30" }, 0 },
        { 20, &decrease, { "5" }, 15 },
        { 90, &increase, { "25" }, 100 },
        { 40, &increase, { "15" }, 55 },
        { 70, &adjust, { "-150" }, 0 },
        { 70, &adjust, { "-20" }, 50 },
        { 70, &adjust, { " 12 " }, 82 },
        { 50, &increase, { "2147483647" }, 100 },
        { 50, &decrease, { "-2147483648" }, 100 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command->name + " " + c.args[0] + " at " + std::to_string(c.before));
        // This call goes to the mixer as well, so the recorded file may hold the starting value
        // before the result arrives; the check below therefore polls instead of reading once.
        setVolume(c.before);
        auto r = c.command->run(c.args);
        EXPECT_FALSE(r->isError());
        EXPECT_EQ(r->get(), "Volume Set");
        EXPECT_EQ(getVolume(), c.after);
        const std::string expected = std::to_string(c.after) + ".00%\n";
        EXPECT_TRUE(
            zuvtest::waitFor([&] { return zuvtest::readFile(bin.file("last")) == expected; }, std::chrono::seconds(10)))
            << zuvtest::readFile(bin.file("last"));
    }
}

TEST_F(VolumeCommandsTest, BadArgumentsAreRefusedAndChangeNothing) {
    // The whole argument must be a number that fits: "10%" is refused rather than read as 10. An
    // empty string counts as an invalid volume, while a wrong number of arguments gives "Not
    // found".
    struct Case {
        std::vector<std::string> args;
        const char* reply;
    } cases[] = {
        { {}, "Not found" },
        { { "10", "20" }, "Not found" },
        { { "loud" }, "Invalid volume: loud" },
        { { "" }, "Invalid volume: " },
        { { "10%" }, "Invalid volume: 10%" },
        { { "99999999999999" }, "Invalid volume: 99999999999999" },
    };
    // 42 matches no outcome of a wrongly accepted argument: taking "10%" as 10 would give 10 when
    // set and 52 when adjusted.
    setVolume(42);
    for (Command* command : std::initializer_list<Command*>{ new SetVolumeCommand(), new AdjustVolumeCommand() }) {
        // Takes over the raw pointer from the list, so each command is freed at the end of its
        // turn.
        std::unique_ptr<Command> owned(command);
        for (const auto& c : cases) {
            SCOPED_TRACE(command->name + " with " + std::to_string(c.args.size()) + " arguments");
            auto r = command->run(c.args);
            EXPECT_TRUE(r->isError());
            EXPECT_EQ(r->get(), c.reply);
            EXPECT_EQ(getVolume(), 42);
        }
    }
}

// Background players through libvlc's dummy outputs.
class PlayMediaTest : public mediatest::VLCDummyOutputsTest {
protected:
    // blip.wav is short enough to finish several times within a test's wait; long.wav outlasts the
    // checks that need a player still running.
    static void SetUpTestSuite() { makeTones({ { "blip.wav", 3.0 }, { "long.wav", 30.0 } }); }
    void TearDown() override {
        StopAllMediaCommand().run({});
        // Stopped players stay listed; nothing else owns them.
        std::map<std::string, VLCPlayData*> left;
        {
            std::lock_guard<std::mutex> lock(runningMediaLock);
            // Deleting a player also removes its entry from the live map, so the loop below walks
            // a copy, and the lock is released before any delete.
            left = runningCommandMedia;
        }
        // Comes before the deletes so that an end handler still at work does not meet a freed
        // player.
        EXPECT_TRUE(VLCPlayData::WaitForEndHandlers(std::chrono::seconds(10)));
        for (auto& [name, player] : left) {
            delete player;
        }
        setZUVMediaDir("");
    }

    // The lock covers the lookup, not later use of the pointer. Dereference the result only for a
    // player that will not end by itself meanwhile, as with long.wav.
    static VLCPlayData* listed(const std::string& name) {
        std::lock_guard<std::mutex> lock(runningMediaLock);
        auto it = runningCommandMedia.find(name);
        return it == runningCommandMedia.end() ? nullptr : it->second;
    }

    PlayMediaCommand play;
};

TEST_F(PlayMediaTest, LoopThreeRestartsTwiceThenThePlayerGoes) {
    const auto started = std::chrono::steady_clock::now();
    // The arguments are file, loop count and volume adjustment. A count of 3 means one play plus
    // two restarts, so m_repeat goes 2, 1, 0.
    auto r = play.run({ "blip.wav", "3", "-30" });
    EXPECT_FALSE(r->isError());
    EXPECT_EQ(r->get(), "Playing");

    // The repeats left count down once per restart, then the player goes.
    std::set<int> seen;
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            // Each value lasts for a whole play, far longer than the 10 ms between polls, so none
            // is missed; the set absorbs repeated sightings. Holding the lock keeps the entry in
            // place while its counter is read.
            std::lock_guard<std::mutex> lock(runningMediaLock);
            auto it = runningCommandMedia.find("blip.wav");
            if (it == runningCommandMedia.end()) {
                return true;
            }
            seen.insert(it->second->m_repeat.load());
            return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(10)));
    EXPECT_EQ(seen, (std::set<int>{ 0, 1, 2 }));
    // Three plays of a three-second file, not three quick aborts (the dummy
    // output reports the end once the last of the file is buffered, about a
    // second early).
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // The entry can leave the map before its end handler has returned, so its absence alone does
    // not prove the work is over.
    EXPECT_TRUE(VLCPlayData::WaitForEndHandlers(std::chrono::seconds(10)));
}

// At shutdown every background player goes, the one replaced under its
// name included (it is no longer listed, so no stop command reaches it).
TEST_F(PlayMediaTest, StopAllEndsEveryPlayerListedOrReplaced) {
    EXPECT_EQ(play.run({ "long.wav", "100" })->get(), "Playing");
    EXPECT_EQ(play.run({ "long.wav", "100" })->get(), "Playing");
    EXPECT_EQ(play.run({ "blip.wav", "100" })->get(), "Playing");
    // Three players live under two names, since the second long.wav took over the map entry of the
    // first. The count is not per test, so a player leaked by an earlier one would break it.
    EXPECT_EQ(VLCPlayData::Alive(), 3u);
    VLCPlayData::StopAll();
    EXPECT_EQ(VLCPlayData::Alive(), 0u);
    std::lock_guard<std::mutex> lock(runningMediaLock);
    EXPECT_TRUE(runningCommandMedia.empty());
}

TEST_F(PlayMediaTest, LoopCountsBelowOnePlayOnce) {
    for (const char* loop : { "0", "-2", "1" }) {
        SCOPED_TRACE(loop);
        auto r = play.run({ "long.wav", loop });
        EXPECT_EQ(r->get(), "Playing");
        VLCPlayData* p = listed("long.wav");
        ASSERT_NE(p, nullptr);
        // The stored value is the count less one, with a floor of zero: "1", "0" and "-2" all give
        // 0.
        EXPECT_EQ(p->m_repeat, 0);
        // A stopped player stays listed, so p is still valid here and must be deleted before the
        // next turn's play replaces its entry.
        EXPECT_EQ(StopMediaCommand().run({ "long.wav" })->get(), "Stopped");
        delete p; // takes its entry with it
        EXPECT_EQ(listed("long.wav"), nullptr);
    }
}

TEST_F(PlayMediaTest, FailuresLeaveNothingListedAndAReplacementCanBeStopped) {
    // The name and place are those of real music, so the lookup succeeds and the failure comes
    // later, from libvlc.
    zuvtest::writeFile(files->file("music/words.mp3"), "not sound at all\n");
    struct Case {
        std::vector<std::string> args;
        const char* reply;
    } cases[] = {
        { { "absent.mp3" }, "Could not play media absent.mp3" },
        { { "../../etc/passwd" }, "Could not play media ../../etc/passwd" },
        { {}, "Invalid Number of Arguments" },
        { { "long.wav", "many" }, "Invalid loop count: many" },
        { { "long.wav", "2", "up" }, "Invalid volume adjustment: up" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto r = play.run(c.args);
        EXPECT_TRUE(r->isError());
        EXPECT_EQ(r->get(), c.reply);
        // Taken after run has returned and released at the end of each turn, so the next command
        // does not start with the lock held.
        std::lock_guard<std::mutex> lock(runningMediaLock);
        EXPECT_TRUE(runningCommandMedia.empty());
    }

    // A file that is not media starts, fails inside libvlc and goes away.
    EXPECT_EQ(play.run({ "words.mp3", "2" })->get(), "Playing");
    // The "Playing" reply comes before libvlc rejects the content, hence the wait. The loop count
    // of 2 must not keep the failed player listed.
    EXPECT_TRUE(zuvtest::waitFor([&] { return listed("words.mp3") == nullptr; }, std::chrono::seconds(10)));

    // A replacement under the same name is the one listed, and stops.
    EXPECT_EQ(play.run({ "long.wav" })->get(), "Playing");
    // Kept because the next play drops this player from the map, leaving the test no other way to
    // reach it.
    VLCPlayData* first = listed("long.wav");
    EXPECT_EQ(play.run({ "long.wav" })->get(), "Playing");
    VLCPlayData* second = listed("long.wav");
    ASSERT_NE(second, nullptr);
    // Both players are alive at this point, so their addresses cannot coincide.
    EXPECT_NE(first, second);
    StopMediaCommand stop;
    EXPECT_EQ(stop.run({ "long.wav" })->get(), "Stopped");
    EXPECT_FALSE(second->IsPlaying());
    // Stopping by name reaches the listed player and leaves the replaced one running.
    EXPECT_TRUE(first->IsPlaying());
    delete first; // no longer listed: the test owns it now

    EXPECT_EQ(stop.run({ "nothing.mp3" })->get(), "Media Not Running");
    EXPECT_EQ(stop.run({})->get(), "Invalid Number of Arguments");
    // The stopped second player is still listed; stopping everything again succeeds, and TearDown
    // frees it.
    EXPECT_EQ(StopAllMediaCommand().run({})->get(), "Stopped");
}

} // namespace
