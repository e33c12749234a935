// The player: scheduled stops, stop-time adjustment, "/player", the
// playlist topics and every playlist command over the command API.
#include "player/PlaylistTestSupport.h"

#include <cstdlib>
#include <thread>

#include "APIServer.h"
#include "Events.h"
#include "Player.h"
#include "Playlist.h"
#include "common.h"
#include "support/CurlClient.h"

using zuvtest::curlRequest;
using zuvtest::LogCapture;
using zuvtest::PlaylistTest;
using Words = std::vector<std::string>;

namespace {

// Drives the global player by direct calls, playlist topics and HTTP requests, then checks what it
// reports. Each test gets two fresh playlist files: "show" has five 100-second pauses, with the
// lead-in at position 1, main at 2 to 4 and the lead-out at 5, while "ins" has two main pauses and
// no other section. Time comes from the test clock, which stands still until a test advances it,
// and the player acts on the new time when step() is called. One server serves the whole suite.
class PlayerTest : public PlaylistTest {
protected:
    // Port 0 lets the system pick a free port, so parallel runs do not collide; port() later gives
    // the number really in use.
    static void SetUpTestSuite() {
        server = std::make_unique<APIServer>(0, "127.0.0.1");
        server->Init();
        server->Start();
    }
    // Ends the server with the suite instead of leaving it to static destruction, whose order
    // across source files is not fixed.
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        PlaylistTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no request goes to a
        // port that was never opened.
        ASSERT_GT(server->GetPort(), 0);
        // Lead-in one pause, main three pauses, lead-out one pause.
        writePlaylist("show", playlistOf("show", list({ pause(100) }), list({ pause(100), pause(100), pause(100) }),
                                         list({ pause(100) }), 1));
        // With neither lead-in nor lead-out, position 1 is the first main entry, and going on from
        // position 2 ends the playlist.
        writePlaylist("ins", playlistOf("ins", Json::Value(), list({ pause(100), pause(100) }), Json::Value()));
    }

    int port() const { return server->GetPort(); }
    // The path goes into the URL as given, so callers write spaces as %20; slashes part the
    // command name from its arguments.
    zuvtest::HttpAnswer command(const std::string& path) { return curlRequest(port(), "GET", "/command/" + path); }

    static std::unique_ptr<APIServer> server;
};

std::unique_ptr<APIServer> PlayerTest::server;

// A scheduled show that reaches its planned stop time ends at once with stop method 1, yet does
// not count as force-stopped. On the way the log counts down the time left.
TEST_F(PlayerTest, ScheduledCountdownAndStop) {
    LogCapture log(media);
    time_t now = clock.seconds();
    Player::INSTANCE.StartScheduledPlaylist("show", -1, 1, 3, 2, now, now + 700, 1);
    EXPECT_TRUE(Player::INSTANCE.WasScheduled());
    // One step per second matters, because the countdown is logged as particular remaining times
    // are reached: step 100 leaves 600 seconds, step 699 leaves 1, and step 700 stops the show.
    for (int i = 0; i < 700; i++) {
        clock.advanceSeconds(1);
        step();
    }
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    EXPECT_FALSE(Player::INSTANCE.WasForceStopped());

    std::vector<int> seen;
    std::string text = log.text();
    const std::string marker = "will switch to 'Hard Stop' in ";
    // The search goes on one character past each hit, which yields the messages in the order they
    // were logged.
    for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + 1)) {
        char* end = nullptr;
        // strtol leaves end at the first character after the number, where the unit begins.
        int n = (int)strtol(text.c_str() + pos + marker.size(), &end, 10);
        seen.push_back(n);
        // The newline is part of the comparison, so "1 seconds" or trailing text fails; "
        // second\n" has 8 characters and " seconds\n" has 9.
        EXPECT_EQ(n == 1 ? " second\n" : " seconds\n", std::string(end, n == 1 ? 8 : 9));
    }
    // Comparing the whole list in order catches a missed, repeated or extra message as well as a
    // wrong number.
    std::vector<int> expected = { 600, 300, 240, 180, 120, 60, 50, 40, 30, 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 };
    EXPECT_EQ(expected, seen);
}

// Whether a scheduled stop counts as forced depends on the direction of the adjustment: pulling it
// forward marks it forced, pushing it back does not.
TEST_F(PlayerTest, ShorteningMakesTheStopForced) {
    time_t now = clock.seconds();
    Player::INSTANCE.StartScheduledPlaylist("show", -1, 1, 0, 1, now, now + 700, 1);
    // 700 - 600 leaves 100 seconds, which is what the clock is advanced by next.
    EXPECT_TRUE(Player::INSTANCE.AdjustPlaylistStopTime(-600));
    clock.advanceSeconds(100);
    step();
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    EXPECT_TRUE(Player::INSTANCE.WasForceStopped());

    // The clock has moved on by 100 seconds, so the second schedule needs a fresh reading; the old
    // one would put its stop in the past.
    now = clock.seconds();
    // Stop method 0 asks for a graceful stop. The end moves from 10 to 15 seconds, and at 15 the
    // player is still busy with status 2 rather than idle.
    Player::INSTANCE.StartScheduledPlaylist("show", -1, 1, 0, 1, now, now + 10, 0);
    EXPECT_TRUE(Player::INSTANCE.AdjustPlaylistStopTime(5));
    clock.advanceSeconds(15);
    step();
    EXPECT_EQ(2, Player::INSTANCE.GetStatus()); // graceful: the lead-out comes next
    EXPECT_FALSE(Player::INSTANCE.WasForceStopped());
}

// An adjustment needs a playlist that was started by schedule, and each single change must lie
// between -10800 and 43200 seconds, that is three hours earlier to twelve hours later, both ends
// included.
TEST_F(PlayerTest, AdjustStopTimeBounds) {
    EXPECT_FALSE(Player::INSTANCE.AdjustPlaylistStopTime(10)); // nothing plays
    Player::INSTANCE.StartPlaylist("show");
    EXPECT_FALSE(Player::INSTANCE.AdjustPlaylistStopTime(10)); // started by hand
    time_t now = clock.seconds();
    // The long run of 100000 seconds keeps the adjusted stop far in the future, so only the limits
    // on the change itself are tested.
    Player::INSTANCE.StartScheduledPlaylist("show", -1, 1, 0, 1, now, now + 100000, 0);
    EXPECT_TRUE(Player::INSTANCE.AdjustPlaylistStopTime(43200));
    EXPECT_TRUE(Player::INSTANCE.AdjustPlaylistStopTime(-10800));
    EXPECT_FALSE(Player::INSTANCE.AdjustPlaylistStopTime(43201));
    EXPECT_FALSE(Player::INSTANCE.AdjustPlaylistStopTime(-10801));
    // Accepted changes add up and refused ones leave no trace: 100000 + 43200 - 10800 gives a stop
    // 132400 seconds after the start.
    EXPECT_EQ(now + 100000 + 43200 - 10800, Player::INSTANCE.GetStopTime());
}

// Starting the playlist that already plays keeps the first start time, while switching to another
// name takes the current time. The clock moves only once, so the second start time is exactly 30
// seconds later.
TEST_F(PlayerTest, ManualRestartOfTheSamePlaylistKeepsItsStartTime) {
    Player::INSTANCE.StartPlaylist("show");
    time_t started = Player::INSTANCE.GetStartTime();
    clock.advanceSeconds(30);
    Player::INSTANCE.StartPlaylist("show");
    EXPECT_EQ(started, Player::INSTANCE.GetStartTime());
    Player::INSTANCE.StartPlaylist("ins");
    EXPECT_EQ(started + 30, Player::INSTANCE.GetStartTime());
}

// The main loop steps a playing playlist every few milliseconds and sleeps
// longer while none plays: a start or a stop from another thread (HTTP, a
// command) wakes it, a pass that changes nothing does not.
TEST_F(PlayerTest, AStartAndAStopWakeTheMainLoop) {
    // Uses up a wake-up that may be pending from earlier, so that the next wait can only be
    // answered by the start below. The result does not matter here.
    zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0));
    // The start runs on another thread, as an HTTP request would, but join() makes sure it has
    // finished before the checks.
    std::thread([] { Player::INSTANCE.StartPlaylist("show"); }).join();
    ASSERT_EQ(Player::INSTANCE.GetStatus(), 1);
    // Ten seconds is only the upper limit; the wait ends as soon as the wake-up arrives.
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(std::chrono::seconds(10))) << "start";
    Player::INSTANCE.GetRepeat();
    // A zero wait is enough, since a wake-up caused by the read would already be pending. It also
    // shows that the previous wait used up the one from the start.
    EXPECT_FALSE(zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0))) << "a look at the player";
    std::thread([] { Player::INSTANCE.StopNow(1); }).join();
    ASSERT_EQ(Player::INSTANCE.GetStatus(), 0);
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(std::chrono::seconds(10))) << "stop";
}

// The main loop cleans up after a playlist it saw end; a playlist another
// thread started in between keeps its entries and plays on.
TEST_F(PlayerTest, CleanupAfterAnEndSparesAPlaylistStartedSince) {
    Player::INSTANCE.StartPlaylist("show");
    Player::INSTANCE.StopNow(1);
    ASSERT_EQ(Player::INSTANCE.GetStatus(), 0);
    // No step lies between the stop and this start, so the Cleanup() below comes late, for a
    // playlist that has already been replaced.
    Player::INSTANCE.StartPlaylist("ins");
    Player::INSTANCE.Cleanup();
    step(3);
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 1);
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "ins");
    // Both entries of "ins" are still there; a cleanup that went by the earlier end would have
    // emptied the list.
    EXPECT_EQ(Player::INSTANCE.GetInfo()["size"].asInt(), 2);
}

// "/player" and "/player/status" answer with the same document. Other paths and methods get a
// plain-text 404, even where the path exists for GET.
TEST_F(PlayerTest, PlayerResource) {
    Player::INSTANCE.StartPlaylist("show");
    auto whole = curlRequest(port(), "GET", "/player");
    auto status = curlRequest(port(), "GET", "/player/status");
    EXPECT_EQ(200, whole.status);
    EXPECT_EQ("application/json", whole.contentType);
    Json::Value doc = LoadJsonFromString(whole.body);
    EXPECT_EQ("show", doc["playlists"][0]["name"].asString());
    // Comparing parsed documents keeps spacing and key order in the text from mattering.
    EXPECT_EQ(doc, LoadJsonFromString(status.body));
    for (auto [method, path] :
         { std::pair{ "GET", "/player/other" }, { "POST", "/player" }, { "PUT", "/player/status" } }) {
        auto a = curlRequest(port(), method, path, "{}");
        EXPECT_EQ(404, a.status) << method << " " << path;
        EXPECT_EQ("Not Found", a.body);
    }
}

TEST_F(PlayerTest, PlaylistTopics) {
    // An empty payload starts at the first entry, and a start by topic turns on repeat and sets
    // priority 1.
    Events::InvokeCallback("/set/playlist/#", "/set/playlist/show/start", "");
    EXPECT_EQ("show", Player::INSTANCE.GetPlaylistName());
    EXPECT_EQ(1, Player::INSTANCE.GetPriority());
    EXPECT_EQ(1, Player::INSTANCE.GetRepeat());
    EXPECT_EQ(1, Player::INSTANCE.GetPosition());
    // Any name addresses the running playlist.
    Events::InvokeCallback("/set/playlist/#", "/set/playlist/other/next", "");
    EXPECT_EQ(2, Player::INSTANCE.GetPosition());
    Events::InvokeCallback("/set/playlist/#", "/set/playlist/show/repeat", "0");
    EXPECT_EQ(0, Player::INSTANCE.GetRepeat());
    // A topic without an action and one with an unknown action are both ignored, and the show
    // plays on.
    Events::InvokeCallback("/set/playlist/#", "/set/playlist/nonsense", "");
    Events::InvokeCallback("/set/playlist/#", "/set/playlist/show/bogus", "");
    EXPECT_EQ(1, Player::INSTANCE.GetStatus());
    Events::InvokeCallback("/set/playlist/#", "/set/playlist/ALLPLAYLISTS/stop/now", "");
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    // The payload is a zero-based item while GetPosition() counts from one, so "3" lands on
    // position 4.
    Events::InvokeCallback("/set/playlist/#", "/set/playlist/show/start", "3");
    EXPECT_EQ(4, Player::INSTANCE.GetPosition());
}

// A start that cannot start (no such playlist, a file that is no valid
// JSON, one with nothing to play) leaves the show that plays as it was, by
// whichever way it is asked: the same entry plays on, and the scheduled
// show keeps its stop time and priority. The answer names the failure and
// says that nothing was changed.
TEST_F(PlayerTest, AStartThatCannotStartLeavesTheShowPlaying) {
    // The array and the object are never closed, so parsing fails, unlike the next file, which is
    // valid JSON with an empty main section.
    zuvtest::writeFile(playlistPath("broken"), R"({"name": "broken", "mainPlaylist": [)");
    writePlaylist("empty", playlistOf("empty", Json::Value(), Json::Value(Json::arrayValue), Json::Value()));
    const time_t now = clock.seconds();
    ASSERT_EQ(1, Player::INSTANCE.StartScheduledPlaylist("show", -1, 1, 3, 2, now, now + 700, 1));
    // Moves to position 2 so that an unwanted restart, which would go back to 1, becomes visible.
    Player::INSTANCE.NextItem();
    ASSERT_EQ(2, Player::INSTANCE.GetPosition());
    // A path that begins with a slash is sent as a topic. Topics return no answer, so status and
    // text are left unused in those rows.
    const struct {
        const char* path; // a command, or an MQTT topic
        int status;
        std::string says;
    } cases[] = {
        { "Start%20Playlist/nosuch", 404, "Playlist nosuch does not exist; nothing was changed" },
        { "Start%20Playlist/broken", 400, playlistPath("broken") + " is not valid JSON; nothing was changed" },
        { "Start%20Playlist/empty", 400, "Playlist empty has nothing to play; nothing was changed" },
        { "Start%20Playlist/missing.vseq", 404,
          "sequence file missing.vseq does not exist (looked for it in " + media.file("sequences") +
              "); nothing was changed" },
        { "Start%20Playlist/gone.mp3", 404, "media file gone.mp3 does not exist (looked for it in " },
        { "Toggle%20Playlist/nosuch", 404, "Playlist nosuch does not exist; nothing was changed" },
        { "Start%20Playlist%20At%20Item/nosuch/2", 404, "Playlist nosuch does not exist; nothing was changed" },
        { "Start%20Playlist%20At%20Random%20Item/nosuch", 404, "Playlist nosuch does not exist; nothing was changed" },
        { "/set/playlist/nosuch/start", 0, "" },
        { "/set/playlist/broken/start", 0, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.path[0] == '/') {
            Events::InvokeCallback("/set/playlist/#", c.path, "");
        } else {
            auto a = command(c.path);
            EXPECT_EQ(c.status, a.status);
            // A substring search lets the row for gone.mp3 give only the start of its message.
            EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
        }
        // A few steps let a queued change take effect. The clock stands still and the entry lasts
        // 100 seconds, so the position can only move if the failed start disturbed something.
        step(3);
        EXPECT_EQ(1, Player::INSTANCE.GetStatus());
        EXPECT_EQ("show", Player::INSTANCE.GetPlaylistName());
        EXPECT_EQ(2, Player::INSTANCE.GetPosition()) << "the same entry plays on";
        EXPECT_TRUE(Player::INSTANCE.WasScheduled());
        EXPECT_EQ(now + 700, Player::INSTANCE.GetStopTime());
        EXPECT_EQ(2, Player::INSTANCE.GetPriority());
    }
    // The stop time has to work as well as be reported, so the clock now goes to exactly now +
    // 700.
    clock.advanceSeconds(700);
    step();
    EXPECT_EQ(0, Player::INSTANCE.GetStatus()) << "stopped at its scheduled time";
}

TEST_F(PlayerTest, StartStopAndStepCommands) {
    // The rows run in order on one player, each starting from the state the row before left, so
    // inserting or moving a row changes what later ones expect. Status 0 is idle, 1 playing, 2
    // stopping gracefully, 3 stopping after the loop and 5 paused. An empty reply is not compared,
    // and position -1 means a random main entry. The stop option is case-sensitive: "now" ends in
    // status 2, "Now" in status 0.
    struct Step {
        const char* path;
        int status;
        const char* reply;
        int expectStatus;
        int expectPosition;
    } steps[] = {
        { "Start%20Playlist", 500, "Playlist is a requirement argument", 0, 0 },
        { "Start%20Playlist/show/true", 200, "Playlist Starting", 1, 1 },
        { "Next%20Playlist%20Item", 200, "Next Item Playing", 1, 2 },
        { "Next%20Playlist%20Item", 200, "Next Item Playing", 1, 3 },
        { "Prev%20Playlist%20Item", 200, "Prev Item Playing", 1, 2 },
        { "Restart%20Playlist%20Item", 200, "Restarting", 1, 2 },
        { "Start%20Playlist/show/true/1", 200, "Playlist Starting", 1, 2 }, // if not running: unchanged
        { "Start%20Playlist%20At%20Item/show/4/true/1", 200, "Playlist Starting", 1, 2 },
        { "Start%20Playlist%20At%20Item/show/4/true", 200, "Playlist Starting", 1, 4 },
        // Item 0 and text without a number start at the beginning; with
        // ifNotRunning on the current playlist nothing changes.
        { "Start%20Playlist%20At%20Item/show/0/true/1", 200, "Playlist Starting", 1, 4 },
        { "Start%20Playlist%20At%20Item/show/0", 200, "Playlist Starting", 1, 1 },
        { "Start%20Playlist%20At%20Item/show/4/true", 200, "Playlist Starting", 1, 4 },
        { "Start%20Playlist%20At%20Item/show/abc", 200, "Playlist Starting", 1, 1 },
        { "Pause%20Playlist", 200, "Playlist Paused", 5, 1 },
        { "Resume%20Playlist", 200, "Playlist Resumed", 1, 1 },
        { "Stop%20Gracefully/true", 200, "Stopping", 3, 1 },
        { "Stop%20Now", 200, "Stopped", 0, 0 },
        { "Start%20Playlist%20At%20Random%20Item/show/true", 200, "Playlist Starting", 1, -1 },
        { "Toggle%20Playlist/show/true/now", 200, "Playlist Stopping", 2, -1 },
        { "Toggle%20Playlist/show/true/Now", 200, "Playlist Stopping", 0, 0 },
        { "Toggle%20Playlist/show/false/Now", 200, "Playlist Starting", 1, 1 },
        { "Toggle%20Playlist/show/false/After%20Loop", 200, "Playlist Stopping", 3, 1 },
        { "Toggle%20Playlist", 500, "", 3, 1 },
        { "Start%20Playlist%20At%20Item/show", 500, "", 3, 1 },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.path);
        auto a = command(s.path);
        EXPECT_EQ(s.status, a.status);
        if (*s.reply) {
            EXPECT_EQ(s.reply, a.body);
        }
        EXPECT_EQ(s.expectStatus, Player::INSTANCE.GetStatus());
        if (s.expectPosition >= 0) {
            EXPECT_EQ(s.expectPosition, Player::INSTANCE.GetPosition());
        } else {
            // The main section of "show" covers positions 2 to 4, so a random start must not pick
            // the lead-in or the lead-out.
            EXPECT_GE(Player::INSTANCE.GetPosition(), 2); // a main entry
            EXPECT_LE(Player::INSTANCE.GetPosition(), 4);
        }
    }
    // Stops asked for by command set this flag, unlike a scheduled stop that runs its full time.
    EXPECT_TRUE(Player::INSTANCE.WasForceStopped());
}

// An item no playlist can have is refused before "item - 1" is worked out:
// the minimum int would overflow there.
TEST_F(PlayerTest, StartAtItemRefusesItemsOutOfRange) {
    // Begins at item 4, because a refused command that still restarted the playlist would show up
    // as position 1.
    ASSERT_EQ(200, command("Start%20Playlist%20At%20Item/show/4/true").status);
    ASSERT_EQ(4, Player::INSTANCE.GetPosition());
    // One above the maximum int, the minimum int, a small negative number, and a number too long
    // even for 64 bits.
    for (const char* item : { "2147483648", "-2147483648", "-1", "99999999999999999999" }) {
        SCOPED_TRACE(item);
        auto a = command(std::string("Start%20Playlist%20At%20Item/show/") + item);
        EXPECT_EQ(400, a.status);
        EXPECT_NE(a.body.find("out of range"), std::string::npos) << a.body;
        EXPECT_EQ(1, Player::INSTANCE.GetStatus());
        EXPECT_EQ(4, Player::INSTANCE.GetPosition()) << "the playlist plays on where it was";
    }
    // The maximum int is accepted: item - 1 is 2147483646, which fits an int but lies past the
    // five entries.
    EXPECT_EQ(200, command("Start%20Playlist%20At%20Item/show/2147483647").status);
    EXPECT_EQ(1, Player::INSTANCE.GetPosition()) << "beyond the last item starts at the first";
}

TEST_F(PlayerTest, InsertCommands) {
    auto a = command("Insert%20Playlist%20After%20Current/ins/2");
    EXPECT_EQ("Playlist Inserted", a.body);
    EXPECT_EQ("ins", Player::INSTANCE.GetPlaylistName()); // idle: plays at once, from item 2
    EXPECT_EQ(2, Player::INSTANCE.GetPosition());
    // Back to idle, so the next insert is made over a playlist started on purpose.
    Player::INSTANCE.StopNow(0);

    command("Start%20Playlist/show/true");
    a = command("Insert%20Playlist%20Immediate/ins/0/0");
    EXPECT_EQ("Playlist Inserted", a.body);
    // The running show is paused at once, but the inserted playlist only takes over at the next
    // step.
    EXPECT_EQ(5, Player::INSTANCE.GetStatus());
    step();
    EXPECT_EQ("ins", Player::INSTANCE.GetPlaylistName());
    EXPECT_EQ(1, Player::INSTANCE.GetPosition());
    // Already the current one with ifNotRunning: nothing inserted.
    command("Insert%20Playlist%20After%20Current/ins/1/1/true");
    // The two calls go from item 1 to item 2 and then past the end. The return to "show" also
    // confirms that the insert above queued nothing.
    Player::INSTANCE.NextItem();
    Player::INSTANCE.NextItem(); // no lead-out: ends the inserted playlist
    step();
    EXPECT_EQ("show", Player::INSTANCE.GetPlaylistName());
    EXPECT_EQ(1, Player::INSTANCE.GetStatus());

    // With true the item cuts in: "ins" plays after one step although the clock has not moved and
    // the entry of "show" is unfinished.
    a = command("Insert%20Random%20Item%20From%20Playlist/ins/true");
    EXPECT_EQ("Playlist Inserted", a.body);
    step();
    EXPECT_EQ("ins", Player::INSTANCE.GetPlaylistName());
    // Every command that names a playlist refuses to run without the name.
    for (const char* path : { "Insert%20Playlist%20Immediate", "Insert%20Random%20Item%20From%20Playlist",
                              "Insert%20Playlist%20After%20Current", "Start%20Playlist%20At%20Random%20Item" }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(500, command(path).status);
        EXPECT_EQ("ins", Player::INSTANCE.GetPlaylistName());
    }
}

// Clients build their command forms from these descriptions, so wording, argument order, defaults
// and limits are checked literally, down to the double space in the text.
TEST_F(PlayerTest, CommandDescriptions) {
    auto a = curlRequest(port(), "GET", "/commands/Insert%20Playlist%20Immediate");
    Json::Value d = LoadJsonFromString(a.body);
    EXPECT_EQ("If possible, pauses the currently running playlist and then runs the new playlist.  When complete, "
              "resumes the original playlist where it was paused.",
              d["description"].asString());
    ASSERT_EQ(4u, d["args"].size());
    EXPECT_EQ("startItem", d["args"][1]["name"].asString());
    EXPECT_EQ("0", d["args"][1]["default"].asString());
    EXPECT_EQ(100, d["args"][1]["max"].asInt());
    a = curlRequest(port(), "GET", "/commands/Toggle%20Playlist");
    d = LoadJsonFromString(a.body);
    EXPECT_EQ("api/playlists/playable", d["args"][0]["contentListUrl"].asString());
    // The stop options offered to clients, of which "Gracefully" applies when the argument is left
    // out.
    EXPECT_EQ(3u, d["args"][2]["contents"].size());
    EXPECT_EQ("Gracefully", d["args"][2]["default"].asString());
}

} // namespace
