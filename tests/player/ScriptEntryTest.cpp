// Script entries through the recording stand-in of the event-script wrapper:
// blocking and not, stopped with SIGTERM, and the hold on the child.
#include "player/PlaylistTestSupport.h"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "ChildSpawn.h"
#include "Player.h"
#include "Playlist.h"
#include "PlaylistEntryBase.h"
#include "common.h"
#include "control/ScriptTestSupport.h"
#include "scripts.h"
#include "settings.h"

using zuvtest::PlaylistTest;
using Words = std::vector<std::string>;

namespace {

using namespace std::chrono_literals;

// Marks its start, waits for a "release" file (or for the test's directory
// to be gone) and marks its end; SIGTERM leaves a "terminated" mark. Marks go
// to the scripts directory, its working directory.
const char* const WAIT_SCRIPT = "trap 'touch terminated; exit 0' TERM\n"
                                "touch started\n"
                                "while [ ! -e release ] && [ -e wait.sh ]; do sleep 0.02; done\n"
                                "touch finished\n";

// Each test writes a one-off playlist, starts it on the shared player and watches two traces: the
// words that rec entries record and the mark files that wait.sh leaves. The script cannot end
// until release() is called, SIGTERM arrives or wait.sh disappears, so a test decides when the
// child finishes. A test has to see the "started" mark before it signals or stops the script,
// because the trap is set just before that mark is made.
class ScriptEntry : public PlaylistTest {
protected:
    void SetUp() override {
        PlaylistTest::SetUp();
        zuvtest::reapChildrenInKernel();
        zuvtest::installRecordingEventScript(install.path());
        std::filesystem::create_directories(media.file("scripts"));
        setZUVDDir(install.path());
        zuvtest::writeFile(media.file("scripts/wait.sh"), WAIT_SCRIPT);
    }
    // release() goes first so that a wait.sh still looping, for instance after a failed assertion,
    // ends by itself instead of outliving the test.
    void TearDown() override {
        release();
        PlaylistTest::TearDown();
        setZUVDDir("");
    }

    // Without arguments the scriptArgs key is left out altogether rather than set to an empty
    // text.
    static Json::Value script(const std::string& name, bool blocking, const std::string& args = "") {
        Json::Value e;
        e["type"] = "script";
        e["scriptName"] = name;
        e["blocking"] = blocking;
        if (!args.empty()) {
            e["scriptArgs"] = args;
        }
        return e;
    }
    // The script touches its marks by bare name in its working directory, so they appear beside
    // wait.sh.
    std::string mark(const std::string& name) const { return media.file("scripts/" + name); }
    // Returns false after 20 s without the mark, so callers have to check the result.
    bool waitForMark(const std::string& name) const {
        return zuvtest::waitFor([&] { return FileExists(mark(name)); }, 20s);
    }
    void release() const { zuvtest::writeFile(mark("release"), ""); }
    // Steps the player as the main loop does until the word is recorded.
    bool stepUntilPlayed(const std::string& word) {
        // The step comes before the look, so a word recorded by that very step already counts.
        return zuvtest::waitFor(
            [&] {
                step();
                Words p = played();
                return std::find(p.begin(), p.end(), word) != p.end();
            },
            20s);
    }
    // The wrapper's calls: one JSON object per line.
    std::vector<Json::Value> wrapperCalls() const { return zuvtest::readJsonLines(install.file("record.jsonl")); }

    zuvtest::TempDir install;
};

TEST_F(ScriptEntry, NonBlockingScriptFinishesInTheStepThatStartsIt) {
    writePlaylist("s", playlistOf("s", Json::Value(), list({ script("wait.sh", false, "x \"y z\""), rec("after") }),
                                  Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("s"));
    // One step has to both pass the script entry and play the next one, so "after" is recorded
    // while the child still runs.
    step();
    EXPECT_EQ((Words{ "after" }), played());
    ASSERT_TRUE(waitForMark("started"));
    // Nothing has written "release" yet, so the loop in wait.sh cannot have ended.
    EXPECT_FALSE(FileExists(mark("finished"))); // it runs on by itself
    auto calls = wrapperCalls();
    ASSERT_EQ(1u, calls.size());
    Json::Value expected(Json::arrayValue);
    // The empty text stands for the script's full path, which is known only at run time. The
    // quotes keep "y z" together, so the arguments x "y z" give three words: path, x, y z.
    for (const char* a : { "", "x", "y z" }) {
        expected.append(a[0] ? std::string(a) : mark("wait.sh"));
    }
    EXPECT_EQ(expected, calls[0]["argv"]);
    EXPECT_EQ("wait.sh", calls[0]["env"]["ZUV_SCRIPT"].asString());
}

TEST_F(ScriptEntry, BlockingScriptHoldsThePlaylistUntilItEnds) {
    writePlaylist("s", playlistOf("s", Json::Value(), list({ script("wait.sh", true), rec("after") }), Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("s"));
    // No step comes before this wait, so StartPlaylist itself has to launch the script.
    ASSERT_TRUE(waitForMark("started"));
    // Five steps would be enough to reach "after" if the entry did not hold the playlist.
    step(5);
    clock.advanceSeconds(3);
    EXPECT_TRUE(played().empty());

    Json::Value status;
    Player::INSTANCE.GetCurrentStatus(status);
    EXPECT_EQ("script", status["current_playlist"]["type"].asString());
    EXPECT_EQ("wait.sh", status["current_sequence"].asString());
    // The status gives the 3 s advanced above as text, while the entry's own info below gives them
    // as a number.
    EXPECT_EQ("3", status["seconds_played"].asString());
    Json::Value entry = Player::INSTANCE.GetInfo()["currentEntry"];
    EXPECT_EQ("wait.sh", entry["scriptFilename"].asString());
    EXPECT_TRUE(entry["blocking"].asBool());
    EXPECT_EQ(3, entry["secondsElapsed"].asInt());
    Json::Value mqttItem = Player::INSTANCE.GetMqttStatusJSON()["activePlaylists"][0]["currentItems"][0];
    EXPECT_EQ("script", mqttItem["type"].asString());
    EXPECT_EQ("wait.sh", mqttItem["scriptFilename"].asString());

    release();
    // The script ends on its own time, so the player is stepped until it notices and moves on.
    ASSERT_TRUE(stepUntilPlayed("after"));
    // "after" may play only once the child has ended, so the mark must exist by now without
    // another wait. With no "terminated" mark, the script ended by its loop and not by a signal.
    EXPECT_TRUE(FileExists(mark("finished")));
    EXPECT_FALSE(FileExists(mark("terminated")));
}

TEST_F(ScriptEntry, BlockingScriptIsTerminatedWhenThePlaylistStopsFirst) {
    writePlaylist("s", playlistOf("s", Json::Value(), list({ script("wait.sh", true), rec("after") }), Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("s"));
    ASSERT_TRUE(waitForMark("started"));
    step();
    Player::INSTANCE.StopNow(1);
    // "release" is never written here before teardown, so this mark can only come from the SIGTERM
    // trap.
    EXPECT_TRUE(waitForMark("terminated"));
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    EXPECT_TRUE(played().empty());
}

// No missing.sh is ever written, so there is no child whose end could release the hold. A blocking
// entry must then give way at once, or the playlist would wait forever.
TEST_F(ScriptEntry, BlockingScriptThatCannotStartFinishesAtTheNextStep) {
    writePlaylist("s",
                  playlistOf("s", Json::Value(), list({ script("missing.sh", true), rec("after") }), Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("s"));
    step();
    EXPECT_EQ((Words{ "after" }), played());
}

TEST_F(ScriptEntry, ChildWatchSignalsOnlyAChildThatStillRuns) {
    pid_t pid = RunScript("wait.sh", "");
    ASSERT_GT(pid, 0);
    ChildWatch running(pid);
    // A signal sent before the trap is set would kill the shell without leaving the "terminated"
    // mark.
    ASSERT_TRUE(waitForMark("started"));
    EXPECT_TRUE(running.Running());
    EXPECT_TRUE(running.Signal(SIGTERM));
    ASSERT_TRUE(waitForMark("terminated"));
    // The trap touches the mark before it exits, so the process can still be running when the mark
    // appears; hence the polling.
    ASSERT_TRUE(zuvtest::waitFor([&] { return !running.Running(); }, 20s));
    // Ended and reaped: its id may belong to another process by now.
    EXPECT_FALSE(running.Signal(SIGTERM));

    // To kill(), a pid of -1 means every process the caller may signal, so a watch on a failed
    // start must never pass it on.
    ChildWatch none(-1);
    EXPECT_FALSE(none.Running());
    EXPECT_FALSE(none.Signal(SIGTERM));
}

} // namespace
