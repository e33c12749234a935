// Branch entries: time windows on an injected clock, loop counts, MQTT
// values from a real broker, and where each branch leads.
#include "player/PlaylistTestSupport.h"

#include <chrono>

#include "Events.h"
#include "Player.h"
#include "Playlist.h"
#include "PlaylistEntryBranch.h"
#include "Warnings.h"
#include "mqtt.h"
#include "settings.h"
#include "support/MosquittoBroker.h"

using zuvtest::LogCapture;
using zuvtest::PlaylistTest;
using Words = std::vector<std::string>;

namespace {

using namespace std::chrono_literals;

// Plays branch entries inside small playlists and reads the outcome from the words that marker
// entries record. Most cases put a test through gate(), so a true test records T and after, while
// a false one records after alone; others build their jump by hand or question a branch entry
// directly. "Loop" and "MQTT" stand in as constant true and constant false tests where only the
// jump matters. The player, the warning list and the clock are shared, so recorded words are
// cleared between playlists, and old warnings are removed where a case looks for one. The last
// fixture puts a real client behind the global mqtt pointer and takes it away again.
class BranchEntry : public PlaylistTest {
protected:
    // A branch whose true side goes on to the next entry and whose false
    // side skips it.
    static Json::Value gate(Json::Value test) {
        // test is taken by value, so the caller's object stays unchanged and can be gated again.
        // The false offset counts from the branch itself: in [gate, T, after] the branch has index
        // 0, and 0 + 2 lands on after.
        test["type"] = "branch";
        test["trueNextBranchType"] = "None";
        test["falseNextBranchType"] = "Offset";
        test["falseNextItem"] = 2;
        return test;
    }
    // Plays [gate, T, after] once; the words recorded.
    Words playGate(const Json::Value& test) {
        // Words left from an earlier call would mix with this run, and the time table calls this
        // method once per row.
        clearPlayed();
        writePlaylist("gate",
                      playlistOf("gate", Json::Value(), list({ gate(test), rec("T"), rec("after") }), Json::Value()));
        // A non-fatal check is needed here: the fatal ASSERT macros return without a value and do
        // not compile in a method that returns Words.
        EXPECT_EQ(1, Player::INSTANCE.StartPlaylist("gate"));
        runUntilIdle();
        return played();
    }
    static Json::Value timeTest(const char* test, const char* start, const char* end) {
        // Empty texts are stored as empty strings, not left out; the row without a window and the
        // compInfo case rely on that.
        Json::Value t;
        t["branchTest"] = test;
        t["startTime"] = start;
        t["endTime"] = end;
        return t;
    }
};

// The start belongs to the window and the end does not: 18:00:00 to 20:00:00 is false at 17:59:59,
// true at 18:00:00 and at 19:59:59, and false again at 20:00:00. The rows probe both sides of
// these edges, so a shift by one second shows up.
TEST_F(BranchEntry, TimeWindowsOnTheLocalClock) {
    struct Case {
        const char* test;
        // With -1 as the hour only minutes and seconds count. From -1:50:00 to -1:10:00 the window
        // is open at 4:55:00 and still open at 5:09:59, then closes at 5:10:00.
        const char* start;
        const char* end;
        // Local time the injected clock shows while the row's playlist plays.
        int h, m, s;
        bool taken;
    } cases[] = {
        { "Time", "18:00:00", "20:00:00", 17, 59, 59, false },
        { "Time", "18:00:00", "20:00:00", 18, 0, 0, true },
        { "Time", "18:00:00", "20:00:00", 19, 59, 59, true },
        { "Time", "18:00:00", "20:00:00", 20, 0, 0, false },
        // An end before the start runs across midnight.
        { "Time", "22:00:00", "02:00:00", 21, 59, 59, false },
        { "Time", "22:00:00", "02:00:00", 22, 0, 0, true },
        { "Time", "22:00:00", "02:00:00", 23, 0, 0, true },
        { "Time", "22:00:00", "02:00:00", 0, 0, 0, true },
        { "Time", "22:00:00", "02:00:00", 1, 0, 0, true },
        { "Time", "22:00:00", "02:00:00", 1, 59, 59, true },
        { "Time", "22:00:00", "02:00:00", 2, 0, 0, false },
        { "Time", "22:00:00", "02:00:00", 12, 0, 0, false },
        // ... and the hourly form across the full hour.
        { "Time", "-1:50:00", "-1:10:00", 4, 49, 59, false },
        { "Time", "-1:50:00", "-1:10:00", 4, 55, 0, true },
        { "Time", "-1:50:00", "-1:10:00", 5, 9, 59, true },
        { "Time", "-1:50:00", "-1:10:00", 5, 10, 0, false },
        // A negative hour repeats the window every hour.
        { "Time", "-1:15:00", "-1:45:00", 3, 14, 59, false },
        { "Time", "-1:15:00", "-1:45:00", 3, 15, 0, true },
        { "Time", "-1:15:00", "-1:45:00", 11, 44, 59, true },
        { "Time", "-1:15:00", "-1:45:00", 11, 45, 0, false },
        // A negative end hour: open until midnight.
        { "Time", "08:00:00", "-1:00:00", 7, 59, 59, false },
        { "Time", "08:00:00", "-1:00:00", 8, 0, 0, true },
        { "Time", "08:00:00", "-1:00:00", 23, 59, 59, true },
        // Short texts read the missing fields as 0.
        { "Time", "18:00", "20", 17, 59, 59, false },
        { "Time", "18:00", "20", 18, 0, 0, true },
        { "Time", "18:00", "20", 20, 0, 0, false },
        // Tests are named exactly; no window at all is always false.
        { "time", "00:00:00", "23:59:59", 12, 0, 0, false },
        { "Time", "", "", 0, 0, 0, false },
    };
    for (const auto& c : cases) {
        // All rows share one expectation, so the trace is what tells which row failed. Numbers are
        // printed without padding: 18:00:00 reads as 18:0:0.
        SCOPED_TRACE(std::string(c.test) + " " + c.start + "-" + c.end + " at " + std::to_string(c.h) + ":" +
                     std::to_string(c.m) + ":" + std::to_string(c.s));
        // Has to come before playGate, which starts the playlist and runs it to its end at this
        // time.
        clock.setLocalTime(c.h, c.m, c.s);
        // Both arms are written as Words because a bare braced list cannot be an operand of the
        // conditional operator.
        EXPECT_EQ(c.taken ? Words({ "T", "after" }) : Words({ "after" }), playGate(timeTest(c.test, c.start, c.end)));
    }
}

TEST_F(BranchEntry, CompInfoOverridesTheTimeTextsAndReportsThemFormatted) {
    // Both texts are empty, so the window can only come from compInfo: 18:30:00 to 19:00:00, with
    // 18:45:00 inside. The end minute and both seconds are left out and count as 0.
    Json::Value t = timeTest("Time", "", "");
    t["compInfo"]["startHour"] = 18;
    t["compInfo"]["startMinute"] = 30;
    t["compInfo"]["endHour"] = 19;
    clock.setLocalTime(18, 45, 0);
    EXPECT_EQ((Words{ "T", "after" }), playGate(t));

    // A bare Playlist is enough to load one entry and read its configuration back; the player
    // takes no part in this half.
    Playlist pl(nullptr);
    auto entry = pl.LoadPlaylistEntry(gate(t));
    ASSERT_NE(nullptr, entry);
    Json::Value config = entry->GetConfig();
    EXPECT_EQ("Time", config["branchTest"].asString());
    // Hour 18 and minute 30 come back as one padded text, with the missing seconds as 00.
    EXPECT_EQ("18:30:00", config["startTime"].asString());
    EXPECT_EQ("19:00:00", config["endTime"].asString());

    // Configured texts are reported as written; compInfo only counts for
    // the test "Time".
    Json::Value loop = timeTest("Loop", "8:5", "9");
    // Differs from the 8 in the start text, so an override would be visible in the reported
    // configuration.
    loop["compInfo"]["startHour"] = 3;
    auto other = pl.LoadPlaylistEntry(gate(loop));
    ASSERT_NE(nullptr, other);
    EXPECT_EQ("8:5", other->GetConfig()["startTime"].asString());
    EXPECT_EQ("9", other->GetConfig()["endTime"].asString());
}

TEST_F(BranchEntry, LoopTestIsTrueOnEveryCountthLoopFromTheStart) {
    // With start 2 and count 3 the test holds on loops 2, 5 and 8 of the nine. Loop 1 lies before
    // the start and is false.
    Json::Value test;
    test["branchTest"] = "Loop";
    test["iterationStart"] = 2;
    test["iterationCount"] = "3"; // numbers may come as texts
    // The branch has index 1 of three entries, so its false offset of 2 points to index 3, past
    // the last entry. Such a loop ends there and records L alone.
    writePlaylist("loops",
                  playlistOf("loops", Json::Value(), list({ rec("L"), gate(test), rec("T") }), Json::Value(), 1, 9));
    Player::INSTANCE.StartPlaylist("loops");
    runUntilIdle(500);
    Words expected;
    for (int loop = 1; loop <= 9; loop++) {
        expected.push_back("L");
        if (loop == 2 || loop == 5 || loop == 8) {
            expected.push_back("T");
        }
    }
    EXPECT_EQ(expected, played());
}

TEST_F(BranchEntry, IterationCountBelowOneIsRefusedAtLoad) {
    // Zero, a negative number and zero given as text are all refused. A branch without any
    // iterationCount is a different matter: other cases here load one and find it true on every
    // loop.
    for (Json::Value count : { Json::Value(0), Json::Value(-2), Json::Value("0") }) {
        SCOPED_TRACE(count.toStyledString());
        Json::Value test;
        test["branchTest"] = "Loop";
        test["iterationCount"] = count;
        LogCapture log(media);
        clearPlayed();
        writePlaylist("bad",
                      playlistOf("bad", Json::Value(), list({ gate(test), rec("T"), rec("after") }), Json::Value()));
        Player::INSTANCE.StartPlaylist("bad");
        // Three entries were written and two are left: only the branch is dropped, not the
        // section. This is read before the run to idle, while the playlist is still loaded.
        EXPECT_EQ(2u, Player::INSTANCE.GetConfig()["mainPlaylist"].size());
        runUntilIdle();
        // T plays because no branch stands before it any more, not because a test came out true.
        EXPECT_EQ((Words{ "T", "after" }), played());
        EXPECT_NE(std::string::npos, log.text().find("Invalid iterationCount"));
    }
}

TEST_F(BranchEntry, ReportsTheChosenBranch) {
    struct Case {
        const char* name;
        Json::Value config;
        // 0 when no type is configured, 1 for Index, 2 for Offset and 3 for Playlist.
        int type;
        std::string section;
        // Index items are configured from 1 and reported from 0, so 3 becomes 2. Offsets are
        // reported as configured: 3 stays 3 and -2 stays -2.
        int item;
        // Empty in every row, the playlist row included, since the playlist name configured there
        // is empty.
        std::string data;
    };
    auto always = [](Json::Value c) {
        c["branchTest"] = "Loop"; // true on every loop
        return c;
    };
    Json::Value index = always({});
    index["trueNextBranchType"] = "Index";
    index["trueNextSection"] = "leadOut";
    index["trueNextItem"] = 3;
    Json::Value indexText = always({});
    indexText["trueNextBranchType"] = "Index";
    indexText["trueNextItem"] = "3";
    Json::Value offset = always({});
    offset["trueNextBranchType"] = "Offset";
    offset["trueNextItem"] = 3;
    Json::Value unknown = always({});
    unknown["trueNextBranchType"] = "index"; // not a known name: Index
    // Reported as type 1 with item 0, just as Index with item 1 would be: an unknown type name
    // falls back to Index and is not ignored.
    unknown["trueNextItem"] = 1;
    Json::Value empty = always({});
    empty["trueNextBranchType"] = "";
    Json::Value playlistName = always({});
    playlistName["trueNextBranchType"] = "Playlist";
    playlistName["trueBranchPlaylist"] = "";
    Json::Value falseSide;
    falseSide["branchTest"] = "MQTT"; // no client: false
    // The true side gets a type but no item, so the expected -2 can only have come from the false
    // side.
    falseSide["trueNextBranchType"] = "Offset";
    falseSide["falseNextBranchType"] = "Offset";
    falseSide["falseNextItem"] = -2;
    const Case cases[] = {
        { "absent", always({}), 0, "", 0, "" },
        { "index", index, 1, "leadOut", 2, "" },
        { "index from text", indexText, 1, "", 2, "" },
        { "offset", offset, 2, "", 3, "" },
        { "unknown name", unknown, 1, "", 0, "" },
        { "empty name", empty, 1, "", 0, "" },
        { "playlist without name", playlistName, 3, "", 0, "" },
        { "false side", falseSide, 2, "", -2, "" },
    };
    Playlist pl(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new entry for each row keeps the choice of one row from showing up in the next; the
        // surrounding playlist is only context and can be shared.
        PlaylistEntryBranch entry(&pl, nullptr);
        // The table is const, so the configuration is copied before the type is added.
        Json::Value config = c.config;
        config["type"] = "branch";
        ASSERT_TRUE(entry.Init(config));
        // Init, StartPlaying and one Process, in this order, are enough to finish a branch. Its
        // choice is read only afterwards, through the getters the checks below use.
        ASSERT_EQ(1, entry.StartPlaying());
        entry.Process();
        EXPECT_TRUE(entry.IsFinished());
        EXPECT_EQ(c.type, entry.GetNextBranchType());
        EXPECT_EQ(c.section, entry.GetNextSection());
        EXPECT_EQ(c.item, entry.GetNextItem());
        EXPECT_EQ(c.data, entry.GetNextData());
    }
}

TEST_F(BranchEntry, IndexBranchJumpsIntoAnotherSection) {
    Json::Value jump;
    jump["type"] = "branch";
    jump["branchTest"] = "Loop";
    jump["trueNextBranchType"] = "Index";
    jump["trueNextSection"] = "leadOut";
    // Counted from 1 within leadOut, so 2 means o2. Both o1 and m2 are passed over, and the
    // playlist does not return to the main section.
    jump["trueNextItem"] = 2;
    writePlaylist("jump", playlistOf("jump", Json::Value(), list({ rec("m1"), jump, rec("m2") }),
                                     list({ rec("o1"), rec("o2") })));
    Player::INSTANCE.StartPlaylist("jump");
    runUntilIdle();
    EXPECT_EQ((Words{ "m1", "o2" }), played());
}

TEST_F(BranchEntry, PlaylistBranchPlaysThatPlaylistThenComesBack) {
    Json::Value toOther;
    toOther["type"] = "branch";
    toOther["branchTest"] = "Loop";
    toOther["trueNextBranchType"] = "Playlist";
    toOther["trueBranchPlaylist"] = "other";
    // Both files have to be written before the start, since the branch finds its target by name.
    // Unlike an Index jump, this one returns: m2 follows once o2 is done.
    writePlaylist("other", playlistOf("other", Json::Value(), list({ rec("o1"), rec("o2") }), Json::Value()));
    writePlaylist("main", playlistOf("main", Json::Value(), list({ rec("m1"), toOther, rec("m2") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("main");
    runUntilIdle();
    EXPECT_EQ((Words{ "m1", "o1", "o2", "m2" }), played());
}

// A jump onto the branch itself would evaluate the branch on every step and
// play nothing: refused at load with a warning naming the entry; that side
// goes on to the next entry.
TEST_F(BranchEntry, JumpOntoItselfIsRefusedAtLoadAndGoesOnToTheNextEntry) {
    // Only the side under test is configured. A null item leaves the key out, which is a case of
    // its own and not the same as an item of 0.
    auto branch = [](const char* test, const char* side, Json::Value type, Json::Value item) {
        Json::Value b;
        b["type"] = "branch";
        b["branchTest"] = test; // "Loop" is true on every loop, "MQTT" without a client false
        b[std::string(side) + "NextBranchType"] = type;
        if (!item.isNull()) {
            b[std::string(side) + "NextItem"] = item;
        }
        return b;
    };
    // The rows reach the branch by different routes. An empty type counts as Index and, without an
    // item, leads to the first entry, which here is the branch. An offset of -5 from the first
    // entry would lie before the section and ends on the first entry too.
    struct Case {
        const char* name;
        Json::Value branch;
        // At position 2 an entry a is put before the branch, so that index 2 is the branch itself.
        int position; // 1-based in the main section
        const char* side;
    } cases[] = {
        { "empty type: index, item 1", branch("Loop", "true", "", Json::Value()), 1, "true" },
        { "offset 0", branch("Loop", "true", "Offset", 0), 2, "true" },
        { "offset before the start", branch("Loop", "true", "Offset", -5), 1, "true" },
        { "index of itself in the current section", branch("Loop", "true", "Index", 2), 2, "true" },
        { "index of itself in its named section",
          [&] {
              // Names the section the branch already sits in. A jump with a section name must
              // still be recognised as leading to the same entry.
              Json::Value b = branch("Loop", "true", "Index", 2);
              b["trueNextSection"] = "mainPlaylist";
              return b;
          }(),
          2, "true" },
        { "false side", branch("MQTT", "false", "Offset", 0), 1, "false" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some rows expect the very same text, for example the first and the third, so a warning
        // left from one could hide that a later one raised none.
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
        clearPlayed();
        Json::Value main(Json::arrayValue);
        if (c.position == 2) {
            main.append(rec("a"));
        }
        main.append(c.branch);
        main.append(rec("b"));
        writePlaylist("selfjump", playlistOf("selfjump", Json::Value(), main, Json::Value()));
        ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("selfjump"));
        // A branch that kept jumping onto itself would never let the player go idle; the bounded
        // run turns that into a failure instead of a hang.
        EXPECT_LT(runUntilIdle(), 200) << "the playlist never ended";
        EXPECT_EQ(c.position == 2 ? Words({ "a", "b" }) : Words({ "b" }), played());
        // The whole text is compared, so the playlist name, the entry number counted from 1 and
        // the side must all be right.
        const std::string expected = "Playlist selfjump, main entry " + std::to_string(c.position) +
                                     ": the branch jumps onto itself on its " + c.side +
                                     " branch; it goes on to the next entry instead";
        bool warned = false;
        for (const auto& w : WarningHolder::GetWarnings()) {
            warned = warned || w == expected;
        }
        EXPECT_TRUE(warned) << expected;
        // Leaves the shared player stopped for the next row even when this row's playlist did not
        // end.
        Player::INSTANCE.StopNow(0);
    }
}

TEST_F(BranchEntry, JumpsOntoAnotherEntryAreKept) {
    // A jump back onto the entry before the branch is a loop the user asked
    // for: it is kept, without a warning.
    for (const auto& w : WarningHolder::GetWarnings()) {
        WarningHolder::RemoveWarning(w);
    }
    Json::Value back;
    back["type"] = "branch";
    back["branchTest"] = "Loop"; // true on every loop
    back["trueNextBranchType"] = "Offset";
    // The branch has index 2, so -1 leads to b at index 1. The words run a, b, b, b and so on, and
    // c is not reached.
    back["trueNextItem"] = -1;
    writePlaylist("back",
                  playlistOf("back", Json::Value(), list({ rec("a"), rec("b"), back, rec("c") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("back");
    // This playlist does not end by itself, so it gets a fixed number of steps and is then
    // stopped.
    step(20);
    Player::INSTANCE.StopNow(0);
    Words got = played();
    // Fatal, because the next line reads four words from the start and would run past the end of a
    // shorter list.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ((Words{ "a", "b", "b", "b" }), Words(got.begin(), got.begin() + 4));
    for (const auto& w : WarningHolder::GetWarnings()) {
        EXPECT_EQ(std::string::npos, w.find("jumps onto itself")) << w;
    }
}

// Branches that lead onto one another play nothing for ever; through
// playlists that insert one another they did so within one step until the
// stack ran out. They are stopped with a warning after 100 jumps.
TEST_F(BranchEntry, BranchesJumpingOntoOneAnotherAreStoppedWithAWarning) {
    // target is used only for "Playlist" and item only for the other types; callers pass an empty
    // name or 0 for the one that does not apply.
    auto jump = [](const char* type, const char* target, int item) {
        Json::Value b;
        b["type"] = "branch";
        b["branchTest"] = "Loop"; // true on every loop
        b["trueNextBranchType"] = type;
        if (std::string(type) == "Playlist") {
            b["trueBranchPlaylist"] = target;
        } else {
            b["trueNextItem"] = item;
        }
        return b;
    };
    // After a, entry 2 jumps to entry 3 and entry 3 back to entry 2, so the fourth entry is out of
    // reach. The playlist is set to repeat, yet a is expected once: the stop ends the playlist and
    // not just the current round.
    writePlaylist("ping", playlistOf("ping", Json::Value(),
                                     list({ rec("a"), jump("Index", "", 3), jump("Index", "", 2), rec("never") }),
                                     Json::Value(), 1));
    // Neither playlist holds anything to play, so the expected words for this pair are empty.
    writePlaylist("left", playlistOf("left", Json::Value(), list({ jump("Playlist", "right", 0) }), Json::Value()));
    writePlaylist("right", playlistOf("right", Json::Value(), list({ jump("Playlist", "left", 0) }), Json::Value()));
    const struct {
        const char* start;
        Words played;
        std::vector<std::string> warnedBy; // the playlist that made the last jump
    } cases[] = { { "ping", { "a" }, { "ping" } }, { "left", {}, { "left", "right" } } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
        clearPlayed();
        ASSERT_EQ(1, Player::INSTANCE.StartPlaylist(c.start));
        // The limit passed in and the one checked are the same, so reaching 400 means the player
        // was still busy when the steps ran out.
        EXPECT_LT(runUntilIdle(400), 400) << "the jumps never ended";
        EXPECT_EQ(c.played, played());
        bool warned = false;
        for (const auto& w : WarningHolder::GetWarnings()) {
            // One matching name is enough: left and right take turns, and the test leaves open
            // which of them makes the hundredth jump.
            for (const std::string& name : c.warnedBy) {
                warned = warned || w == "Playlist " + name +
                                            " jumped 100 times from branch to branch without playing an entry; it is "
                                            "stopped";
            }
        }
        EXPECT_TRUE(warned);
    }
}

TEST_F(BranchEntry, ARepeatingPlaylistThatOnlyWaitsForItsBranchGoesOn) {
    // Each loop the branch finds nothing to do and ends the section: the
    // playlist waits, loop after loop, for its test to come true.
    for (const auto& w : WarningHolder::GetWarnings()) {
        WarningHolder::RemoveWarning(w);
    }
    Json::Value wait;
    wait["type"] = "branch";
    wait["branchTest"] = "MQTT"; // false without a client
    wait["falseNextBranchType"] = "Offset";
    // An offset of 1 from the only entry points past the end of the section, so each round ends
    // without playing anything.
    wait["falseNextItem"] = 1;
    writePlaylist("waiting", playlistOf("waiting", Json::Value(), list({ wait }), Json::Value(), 1));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("waiting"));
    // More steps than the 100 jumps after which branches are stopped, to show that a round ended
    // by its branch does not lead to that stop.
    step(300);
    EXPECT_TRUE(Player::INSTANCE.GetStatus() != PLAYER_IDLE);
    for (const auto& w : WarningHolder::GetWarnings()) {
        EXPECT_EQ(std::string::npos, w.find("without playing an entry")) << w;
    }
    Player::INSTANCE.StopNow(0);
}

TEST_F(BranchEntry, DisabledBranchIsPassedWithoutATest) {
    // From midnight to a negative end hour covers the whole day, so the clock need not be set.
    Json::Value off = gate(timeTest("Time", "00:00:00", "-1:00:00")); // would be true
    off["enabled"] = 0;
    // T in the result shows that a disabled branch goes on to the next entry and does not take the
    // jump of its false side.
    EXPECT_EQ((Words{ "T", "after" }), playGate(off));
}

// The MQTT test against a real broker in the binary's own network namespace.
class MqttBranchEntry : public BranchEntry {
protected:
    void TearDown() override {
        // The client is still null when a test fails before creating it. Otherwise the event
        // handler and the global pointer must go first, since both refer to the object that
        // reset() destroys.
        if (client) {
            Events::RemoveEventHandler(client.get());
            mqtt = nullptr;
            client.reset();
        }
        // Settings outlive a test, so they are emptied here, before the base class takes down the
        // rest.
        SetSetting("MQTTSubscribe", "");
        SetSetting("HostName", "");
        BranchEntry::TearDown();
    }
    // Owns the client; the global mqtt is only a plain pointer to it.
    std::unique_ptr<MosquittoClient> client;
};

TEST_F(MqttBranchEntry, TakesTheTrueBranchWhileTheLastPayloadMatches) {
    // A local object, so the broker is gone by the time TearDown removes the client.
    zuvtest::MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    // The settings are in place before the client is built and connects.
    SetSetting("HostName", "stage");
    SetSetting("MQTTSubscribe", "yard/#");
    client = std::make_unique<MosquittoClient>("127.0.0.1", broker.port(), "");
    mqtt = client.get();
    ASSERT_TRUE(client->Init("", "", ""));
    ASSERT_TRUE(zuvtest::waitFor([&] { return client->IsConnected(); }, 10s));
    Events::AddEventHandler(client.get());
    client->Publish("ready", 1);
    // Waits until the broker's log shows the subscription. An ordinary message published before
    // that would not be delivered to this client.
    ASSERT_TRUE(zuvtest::waitFor([&] { return broker.log().find("\tyard/# (QoS") != std::string::npos; }, 10s));

    Json::Value test;
    test["branchTest"] = "MQTT";
    test["mqttTopic"] = "yard/mode";
    test["mqttMessage"] = "party";

    EXPECT_EQ((Words{ "after" }), playGate(test)); // nothing received yet

    // The steps build on one another. When party arrives on yard/mode/sub, the last payload of
    // yard/mode is still calm, so the branch stays false until the fourth step sends party to the
    // exact topic again.
    struct Step {
        const char* topic;
        const char* payload;
        bool taken;
    } steps[] = {
        { "yard/mode", "party", true },
        { "yard/mode", "calm", false },
        { "yard/mode/sub", "party", false }, // only the exact topic counts
        { "yard/mode", "party", true },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.topic) + " " + s.payload);
        ASSERT_TRUE(zuvtest::MqttPublish(broker, s.topic, s.payload));
        // Publishing returns before the client is sure to have the message. Without this wait the
        // branch could be tested against the previous payload.
        ASSERT_TRUE(zuvtest::waitFor([&] { return client->CacheCheckMessage(s.topic, s.payload); }, 10s));
        EXPECT_EQ(s.taken ? Words({ "T", "after" }) : Words({ "after" }), playGate(test));
    }
}

} // namespace
