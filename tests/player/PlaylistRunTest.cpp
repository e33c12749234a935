// Playing playlists through the player: order, repeat, stops, jumps,
// inserted playlists and the hand-over between them.
#include "player/PlaylistTestSupport.h"

#include <algorithm>
#include <list>

#include "Player.h"
#include "Playlist.h"
#include "Warnings.h"

using zuvtest::LogCapture;
using zuvtest::PlaylistTest;
using Words = std::vector<std::string>;

namespace {

// Writes small playlists to disk, starts them through Player::INSTANCE and compares the words that
// rec entries leave in played() with the expected order. Starting a playlist already runs its
// first entry; after that a test moves things on with step() or runUntilIdle(), and timed pause
// entries end once the test has advanced the fixture's clock far enough. GetStatus() is checked as
// a number: 0 idle, 1 playing, 2 stopping after the entry, 3 stopping after the loop, 5 paused.
// The player and the current playlist are shared state, so tests that play several times in one
// body call clearPlayed() between runs.
class PlaylistRun : public PlaylistTest {
protected:
    // Lead-in i1 i2, main m1 m2 m3, lead-out o1.
    void writeShow(int repeat = 0, int loopCount = 0) {
        // Start and end positions passed to StartPlaylist count from 0 across all sections: i1 is
        // 0, m1 is 2, m3 is 4, o1 is 5. GetPosition() counts from 1, so m3 reports 5.
        writePlaylist("show",
                      playlistOf("show", list({ rec("i1"), rec("i2") }), list({ rec("m1"), rec("m2"), rec("m3") }),
                                 list({ rec("o1") }), repeat, loopCount));
    }
};

TEST_F(PlaylistRun, PlaysSectionsInOrderAndGoesIdle) {
    writeShow();
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("show"));
    // Checked before any step: the start itself has to put the player into the playing state.
    EXPECT_EQ(1, Player::INSTANCE.GetStatus());
    runUntilIdle();
    EXPECT_EQ((Words{ "i1", "i2", "m1", "m2", "m3", "o1" }), played());
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    EXPECT_EQ("", Player::INSTANCE.GetPlaylistName());
}

// Repeating applies to the main section alone, so lead-in and lead-out play once: 2 + 3 x 3 + 1 =
// 12 entries for a loop count of 3. With repeat 0 the loop count of 5 has no effect and the main
// section plays once.
TEST_F(PlaylistRun, RepeatAndLoopCount) {
    struct Case {
        int repeat;
        int loopCount;
        Words expected;
    } cases[] = {
        { 1, 3, { "i1", "i2", "m1", "m2", "m3", "m1", "m2", "m3", "m1", "m2", "m3", "o1" } },
        { 0, 5, { "i1", "i2", "m1", "m2", "m3", "o1" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repeat);
        clearPlayed();
        writeShow(c.repeat, c.loopCount);
        // Created anew for each case and before the start, so the loop messages searched for below
        // come from this run.
        LogCapture log(media);
        Player::INSTANCE.StartPlaylist("show");
        runUntilIdle();
        EXPECT_EQ(c.expected, played());
        if (c.repeat) {
            for (int i = 1; i <= 3; i++) {
                EXPECT_NE(std::string::npos, log.text().find("mainPlaylist loop now: " + std::to_string(i)));
            }
        }
    }
}

TEST_F(PlaylistRun, RepeatWithoutLimitKeepsLoopingUntilStoppedAfterLoop) {
    writeShow(1, 0);
    Player::INSTANCE.StartPlaylist("show");
    // The start plays i1 and the ten steps add one entry each, which gives the 11 entries expected
    // below and leaves the show at the end of its third pass.
    step(10); // i1 i2 m1 m2 m3 m1 m2 m3 m1 m2 m3
    EXPECT_EQ(11u, played().size());
    // The second argument picks where to stop: 1 lets the loop finish (status 3), while 0 stops
    // after the current entry (status 2). The first argument is what WasForceStopped() reports
    // afterwards.
    Player::INSTANCE.StopGracefully(1, 1);
    EXPECT_EQ(3, Player::INSTANCE.GetStatus());
    runUntilIdle();
    Words p = played();
    // Comparing just the last four words leaves open whether one more pass was played after the
    // request; what matters is that the final pass is complete and the lead-out follows it.
    EXPECT_EQ((Words{ "m1", "m2", "m3", "o1" }), Words(p.end() - 4, p.end()));
    EXPECT_TRUE(Player::INSTANCE.WasForceStopped());
}

// The stop comes while i1 is current, so i2 and the whole main section are skipped, yet the
// lead-out still plays. Passing 0 as the first argument keeps WasForceStopped() false.
TEST_F(PlaylistRun, StopGracefullyInLeadInJumpsToLeadOut) {
    writeShow(1, 0);
    Player::INSTANCE.StartPlaylist("show");
    Player::INSTANCE.StopGracefully(0, 0);
    EXPECT_EQ(2, Player::INSTANCE.GetStatus());
    runUntilIdle();
    EXPECT_EQ((Words{ "i1", "o1" }), played());
    EXPECT_FALSE(Player::INSTANCE.WasForceStopped());
}

// Repeat is on, so without the stop the playlist would go on to b and loop. With no lead-out to
// jump to, it ends after a.
TEST_F(PlaylistRun, StopGracefullyWithoutLeadOutGoesIdleAfterEntry) {
    writePlaylist("plain", playlistOf("plain", Json::Value(), list({ rec("a"), rec("b") }), Json::Value(), 1));
    Player::INSTANCE.StartPlaylist("plain");
    Player::INSTANCE.StopGracefully(1, 0);
    EXPECT_EQ(1, runUntilIdle());
    EXPECT_EQ((Words{ "a" }), played());
}

TEST_F(PlaylistRun, StopNowEndsAtOnce) {
    writePlaylist("p", playlistOf("p", Json::Value(), list({ pause(30), rec("never") }), list({ rec("out") })));
    Player::INSTANCE.StartPlaylist("p");
    // The clock has not been moved, so the 30-second pause is still running and the player is
    // stopped in the middle of an entry.
    step(3);
    EXPECT_EQ(1, Player::INSTANCE.GetStatus());
    Player::INSTANCE.StopNow(1);
    // No step lies between the stop and this check: StopNow has to reach idle by itself. The
    // further steps below show that neither the next entry nor the lead-out plays late.
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    step(2);
    EXPECT_TRUE(played().empty());
    EXPECT_TRUE(Player::INSTANCE.WasForceStopped());
    EXPECT_EQ("p", Player::INSTANCE.GetForceStoppedPlaylist());
}

TEST_F(PlaylistRun, StopNowDuringAnInsertedPlaylistStopsTheShow) {
    writeShow();
    writePlaylist("ins", playlistOf("ins", Json::Value(), list({ pause(30) }), Json::Value()));
    Player::INSTANCE.StartPlaylist("show");
    Player::INSTANCE.InsertPlaylistImmediate("ins", -1, -1);
    // The insert takes effect on the next step, not inside the call, so the name is checked after
    // it.
    step();
    ASSERT_EQ("ins", Player::INSTANCE.GetPlaylistName());
    Player::INSTANCE.StopNow(1);
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    // The stop must unwind the parent as well. If the show were still waiting below the inserted
    // playlist, the next steps would resume it and i2 would appear in played().
    EXPECT_EQ(nullptr, playlist->GetParent());
    step(3);
    EXPECT_EQ((Words{ "i1" }), played());
}

TEST_F(PlaylistRun, RandomStartWithEndPositionPlaysOneMainEntry) {
    writeShow();
    for (int i = 0; i < 5; i++) {
        clearPlayed();
        // A start position of -2 asks for a random main entry. The end position 0 lies before the
        // main section, so playing ends after the one entry drawn. The draw differs from run to
        // run, hence five rounds and a check of the letter m instead of an exact word.
        Player::INSTANCE.StartPlaylist("show", 0, -2, 0);
        runUntilIdle();
        Words p = played();
        ASSERT_EQ(1u, p.size());
        EXPECT_EQ('m', p[0][0]);
    }
    // With two main entries a random start is ignored: play from the start.
    writePlaylist("two", playlistOf("two", Json::Value(), list({ rec("a"), rec("b") }), Json::Value()));
    clearPlayed();
    // The end position -1 sets no end, so both entries play.
    Player::INSTANCE.StartPlaylist("two", 0, -2, -1);
    runUntilIdle();
    EXPECT_EQ((Words{ "a", "b" }), played());
}

TEST_F(PlaylistRun, StartAndEndPositions) {
    writeShow();
    // Both positions are inclusive: 3 is m2 and 4 is m3. The lead-out lies past the end position
    // and is not played.
    Player::INSTANCE.StartPlaylist("show", 0, 3, 4);
    runUntilIdle();
    EXPECT_EQ((Words{ "m2", "m3" }), played());
}

// Long pauses keep an entry current while the clock stands still, so the position changes through
// the calls alone. Positions 1 and 2 are the lead-in, 3 and 4 the main section; wrapping stays
// within 3 and 4 and does not return to the lead-in.
TEST_F(PlaylistRun, NextAndPrevItem) {
    writePlaylist("p",
                  playlistOf("p", list({ pause(10), pause(10) }), list({ pause(10), pause(10) }), Json::Value(), 1));
    Player::INSTANCE.StartPlaylist("p");
    EXPECT_EQ(1, Player::INSTANCE.GetPosition());
    Player::INSTANCE.NextItem();
    Player::INSTANCE.NextItem();
    EXPECT_EQ(3, Player::INSTANCE.GetPosition());
    Player::INSTANCE.NextItem();
    EXPECT_EQ(4, Player::INSTANCE.GetPosition());
    // Last main entry with repeat: wraps to the first main entry.
    Player::INSTANCE.NextItem();
    EXPECT_EQ(3, Player::INSTANCE.GetPosition());
    // First main entry with repeat: back to the last main entry.
    Player::INSTANCE.PrevItem();
    EXPECT_EQ(4, Player::INSTANCE.GetPosition());
    Player::INSTANCE.RestartItem();
    EXPECT_EQ(4, Player::INSTANCE.GetPosition());
}

TEST_F(PlaylistRun, PrevOnFirstMainEntryWithoutRepeatPlaysLastLeadIn) {
    writePlaylist("p",
                  playlistOf("p", list({ pause(10), pause(10) }), list({ pause(10), pause(10) }), Json::Value(), 0));
    // Start position 2 is the third entry, the first of the main section, which GetPosition()
    // reports as 3.
    Player::INSTANCE.StartPlaylist("p", 0, 2);
    EXPECT_EQ(3, Player::INSTANCE.GetPosition());
    Player::INSTANCE.PrevItem();
    EXPECT_EQ(2, Player::INSTANCE.GetPosition());
}

TEST_F(PlaylistRun, NextOnLastEntryWithoutFollowerEndsThePlaylist) {
    writePlaylist("p", playlistOf("p", Json::Value(), list({ pause(10), pause(10) }), Json::Value(), 0));
    Player::INSTANCE.StartPlaylist("p", 0, 1);
    // Skipping past the last entry does not end the playlist inside the call: the status stays 1
    // until the next step turns it to 0.
    Player::INSTANCE.NextItem();
    EXPECT_EQ(1, Player::INSTANCE.GetStatus());
    step();
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
}

// With nothing playing there is no entry to wait for, so the insert acts as a start and the name
// is already set without a step.
TEST_F(PlaylistRun, InsertAsNextWhileIdlePlaysAtOnce) {
    writePlaylist("ins", playlistOf("ins", Json::Value(), list({ rec("x") }), Json::Value()));
    Player::INSTANCE.InsertPlaylistAsNext("ins");
    EXPECT_EQ("ins", Player::INSTANCE.GetPlaylistName());
    runUntilIdle();
    EXPECT_EQ((Words{ "x" }), played());
}

TEST_F(PlaylistRun, InsertAsNextWaitsForCurrentEntryThenParentContinues) {
    writeShow();
    writePlaylist("ins", playlistOf("ins", Json::Value(), list({ rec("x1"), rec("x2") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("show");
    // Requested while i1 is current, so x1 and x2 go between i1 and i2, and the show then carries
    // on with i2 instead of starting over.
    Player::INSTANCE.InsertPlaylistAsNext("ins");
    runUntilIdle();
    EXPECT_EQ((Words{ "i1", "x1", "x2", "i2", "m1", "m2", "m3", "o1" }), played());
}

TEST_F(PlaylistRun, InsertImmediatePausesAndResumesWhereItWas) {
    writePlaylist("p", playlistOf("p", Json::Value(), list({ pause(10), rec("after") }), Json::Value()));
    writePlaylist("ins", playlistOf("ins", Json::Value(), list({ pause(1), rec("x") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("p");
    // Uses up 4 of the 10 seconds before the insert, so that a resumed pause can be told from a
    // restarted one.
    clock.advanceSeconds(4);
    step();
    Player::INSTANCE.InsertPlaylistImmediate("ins", -1, -1);
    EXPECT_EQ(5, Player::INSTANCE.GetStatus());
    step();
    EXPECT_EQ("ins", Player::INSTANCE.GetPlaylistName());
    // Far longer than the one-second pause of the inserted playlist and also longer than what is
    // left of the parent's. If the parent's time ran on while paused, "after" would play too
    // early.
    clock.advanceSeconds(60);
    step(2); // the inserted playlist plays "x" and hands back
    EXPECT_EQ("p", Player::INSTANCE.GetPlaylistName());
    EXPECT_EQ(1, Player::INSTANCE.GetStatus());
    // The paused entry had 6 of its 10 seconds left.
    clock.advanceSeconds(5);
    step();
    EXPECT_EQ((Words{ "x" }), played());
    clock.advanceSeconds(1);
    runUntilIdle();
    EXPECT_EQ((Words{ "x", "after" }), played());
}

// A playlist that cannot start (here one that does not exist), inserted
// or started by one of the show's own command entries, leaves the show
// playing: paused for an immediate insert, it goes on where it was.
TEST_F(PlaylistRun, APlaylistThatCannotStartFromWithinTheShowLetsItGoOn) {
    Json::Value startMissing;
    startMissing["type"] = "command";
    startMissing["command"] = "Start Playlist";
    startMissing["args"].append("nosuch");
    writePlaylist("p", playlistOf("p", Json::Value(), list({ pause(10), rec("after") }), Json::Value()));
    writePlaylist("c", playlistOf("c", Json::Value(), list({ startMissing, rec("after") }), Json::Value()));
    // Each case names the playlist to start and what to do once it runs. The last one needs no
    // action, because the first entry of "c" makes the request itself.
    const struct {
        const char* how;
        const char* playlist;
        void (*ask)();
    } cases[] = {
        { "inserted at once", "p", [] { Player::INSTANCE.InsertPlaylistImmediate("nosuch", -1, -1); } },
        { "inserted as next", "p", [] { Player::INSTANCE.InsertPlaylistAsNext("nosuch"); } },
        { "a command entry", "c", [] {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        clearPlayed();
        ASSERT_EQ(1, Player::INSTANCE.StartPlaylist(c.playlist));
        c.ask();
        step(2);
        EXPECT_EQ(1, Player::INSTANCE.GetStatus());
        EXPECT_EQ(c.playlist, Player::INSTANCE.GetPlaylistName());
        // Longer than the ten-second pause in "p", so that "after" can be reached; "c" has no
        // timed entry to wait for.
        clock.advanceSeconds(11);
        EXPECT_LT(runUntilIdle(), 200);
        EXPECT_EQ((Words{ "after" }), played());
    }
}

// A paused "pause" entry is paused in what the status reports too: its
// played and remaining seconds stand still while it is paused, and the time
// spent paused is not counted as played once it goes on.
TEST_F(PlaylistRun, PausedPauseEntryReportsTheTimeItHadWhilePaused) {
    writePlaylist("p", playlistOf("p", Json::Value(), list({ pause(10), rec("after") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("p");
    // Returns the two reported times as strings, so that one comparison checks both and a failure
    // shows the pair.
    auto status = [] {
        Json::Value s;
        Player::INSTANCE.GetCurrentStatus(s);
        return std::make_pair(s["seconds_played"].asString(), s["seconds_remaining"].asString());
    };
    clock.advanceSeconds(4);
    step();
    Player::INSTANCE.Pause();
    ASSERT_EQ(5, Player::INSTANCE.GetStatus());
    EXPECT_EQ(std::make_pair(std::string("4"), std::string("6")), status());
    clock.advanceSeconds(60);
    step();
    EXPECT_EQ(std::make_pair(std::string("4"), std::string("6")), status()) << "paused for a minute";
    Player::INSTANCE.Resume();
    // One second after resuming, 4 played becomes 5 and 6 remaining becomes 5. Had the minute
    // spent paused been counted, the entry would already be over.
    clock.advanceSeconds(1);
    step();
    EXPECT_EQ(std::make_pair(std::string("5"), std::string("5")), status());
    clock.advanceSeconds(5);
    runUntilIdle();
    EXPECT_EQ((Words{ "after" }), played());
}

// An inserted playlist that has another inserted at its last entry hands
// over to it: the new one replaces it under the same parent, and the
// finished one is deleted later, never under its own step (ASan).
TEST_F(PlaylistRun, InsertAtLastEntryOfAChildReplacesTheChild) {
    writeShow();
    writePlaylist("first", playlistOf("first", Json::Value(), list({ pause(1) }), Json::Value()));
    writePlaylist("second", playlistOf("second", Json::Value(), list({ rec("s1"), rec("s2") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("show");
    Player::INSTANCE.InsertPlaylistAsNext("first");
    step();
    ASSERT_EQ("first", Player::INSTANCE.GetPlaylistName());
    // "first" is on its only entry here, so nothing of it is left to return to once "second" takes
    // over.
    Player::INSTANCE.InsertPlaylistAsNext("second");
    // Runs out the one-second pause of "first", so the next step makes the hand-over.
    clock.advanceSeconds(2);
    step();
    EXPECT_EQ("second", Player::INSTANCE.GetPlaylistName());
    // Must stop the test if it fails, since the next line dereferences the parent.
    ASSERT_NE(nullptr, playlist->GetParent());
    EXPECT_EQ("show", playlist->GetParent()->GetName());
    runUntilIdle();
    EXPECT_EQ((Words{ "i1", "s1", "s2", "i2", "m1", "m2", "m3", "o1" }), played());
}

// A start, unlike an insert, drops the whole chain: "other" has no parent, and the show does not
// resume after it, so y is the only word recorded after the clear.
TEST_F(PlaylistRun, StartingAPlaylistWhileAChildPlaysPlaysItAsTheTop) {
    writeShow();
    writePlaylist("ins", playlistOf("ins", Json::Value(), list({ pause(10) }), Json::Value()));
    writePlaylist("other", playlistOf("other", Json::Value(), list({ rec("y") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("show");
    Player::INSTANCE.InsertPlaylistAsNext("ins");
    step();
    ASSERT_EQ("ins", Player::INSTANCE.GetPlaylistName());
    clearPlayed();
    Player::INSTANCE.StartPlaylist("other");
    EXPECT_EQ("other", Player::INSTANCE.GetPlaylistName());
    EXPECT_EQ(nullptr, playlist->GetParent());
    runUntilIdle();
    EXPECT_EQ((Words{ "y" }), played());
}

TEST_F(PlaylistRun, PlayRequestFromACommandEntryIsDeferred) {
    Json::Value startOther;
    startOther["type"] = "command";
    startOther["command"] = "Start Playlist";
    startOther["args"].append("other");
    writePlaylist("p", playlistOf("p", Json::Value(), list({ startOther, rec("never") }), Json::Value()));
    writePlaylist("other", playlistOf("other", Json::Value(), list({ rec("y") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("p");
    // The command entry has already run inside StartPlaylist, yet "p" is still current: switching
    // at once would replace a playlist whose start is still in progress. The next step makes the
    // switch, and "p" is not resumed afterwards.
    EXPECT_EQ("p", Player::INSTANCE.GetPlaylistName());
    step();
    EXPECT_EQ("other", Player::INSTANCE.GetPlaylistName());
    runUntilIdle();
    EXPECT_EQ((Words{ "y" }), played());
}

// A command entry that stops its own playlist must not be deleted while its
// start is still running (ASan would report it).
TEST_F(PlaylistRun, CommandEntryStoppingItsOwnPlaylist) {
    Json::Value stop;
    stop["type"] = "command";
    stop["command"] = "Stop Now";
    writePlaylist("p", playlistOf("p", Json::Value(), list({ rec("a"), stop, rec("never") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("p");
    // The start plays a, so three steps go past the stop entry and would reach "never" if the stop
    // had not held.
    step(3);
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    EXPECT_EQ((Words{ "a" }), played());
}

TEST_F(PlaylistRun, SameNameWithPositionJumpsWithoutReload) {
    writeShow();
    Player::INSTANCE.StartPlaylist("show", 0);
    // The file changes on disk, but a jump does not reload it.
    writePlaylist("show", playlistOf("show", Json::Value(), list({ rec("new") }), Json::Value()));
    // Position 4 exists in the loaded show but not in the one-entry file now on disk, so landing
    // on m3 proves that the loaded copy was used.
    Player::INSTANCE.StartPlaylist("show", 0, 4);
    EXPECT_EQ(5, Player::INSTANCE.GetPosition());
    EXPECT_EQ((Words{ "i1", "m3" }), played());
}

TEST_F(PlaylistRun, DisabledEntryIsSkipped) {
    Json::Value off = pause(5);
    off["enabled"] = 0;
    writePlaylist("p", playlistOf("p", Json::Value(), list({ off, rec("on") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("p");
    Json::Value entry = Player::INSTANCE.GetInfo()["currentEntry"];
    // A disabled entry becomes current but is marked started and finished without ever playing,
    // which lets the playlist move on to the next entry without waiting out the five seconds.
    EXPECT_EQ(1, entry["isFinished"].asInt());
    EXPECT_EQ(1, entry["isStarted"].asInt());
    EXPECT_EQ(0, entry["isPlaying"].asInt());
    runUntilIdle();
    EXPECT_EQ((Words{ "on" }), played());
}

TEST_F(PlaylistRun, EmptyPlaylistDoesNotStart) {
    writePlaylist("empty", playlistOf("empty", Json::Value(), Json::Value(), Json::Value()));
    // Nothing to play is reported as a failed start, with result 0 and the player left idle; a
    // playlist file that does not exist gives the same result.
    EXPECT_EQ(0, Player::INSTANCE.StartPlaylist("empty"));
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    EXPECT_EQ(0, Player::INSTANCE.StartPlaylist("missing-file"));
}

// The warning names the playlist; one without a "name" by its file.
TEST_F(PlaylistRun, EmptyPlaylistIsNamedInItsWarning) {
    struct Case {
        std::string file;
        bool named;
    };
    const Case cases[] = { { "quiet", true }, { "nameless", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The "-shown" suffix makes the name differ from the file name, so "quiet" must be
        // reported as "quiet-shown", while "nameless" falls back to its full path. This local
        // variable hides the global playlist pointer used by other tests.
        Json::Value playlist = playlistOf(c.file + "-shown", Json::Value(), Json::Value(), Json::Value());
        if (!c.named) {
            playlist.removeMember("name");
        }
        writePlaylist(c.file, playlist);
        EXPECT_EQ(0, Player::INSTANCE.StartPlaylist(c.file));
        const std::string expected =
            "Playlist " + (c.named ? c.file + "-shown" : playlistPath(c.file)) + " is empty. Nothing to play.";
        const std::list<std::string> warnings = WarningHolder::GetWarnings();
        // Searches the list instead of comparing all of it, so other warnings present at the same
        // time do not matter.
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end()) << expected;
    }
}

} // namespace
