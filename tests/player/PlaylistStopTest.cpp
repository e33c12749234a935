// Stopping playlists: the status and sections over time, and the stop
// presets that announce it.
#include "player/PlaylistTestSupport.h"

#include <algorithm>

#include "Commands.h"
#include "Player.h"
#include "Playlist.h"
#include "Plugin.h"
#include "PluginManager.h"
#include "common.h"

using zuvtest::LogCapture;
using zuvtest::PlaylistTest;
using Words = std::vector<std::string>;

namespace {

class PlaylistStop : public PlaylistTest {
protected:
    // Every playlist start and stop preset records "<preset> <playlist>".
    void writeStopPresets() {
        Json::Value commands(Json::arrayValue);
        for (const char* preset : { "PLAYLIST_STARTED", "PLAYLIST_STOPPING_GRACEFULLY", "PLAYLIST_STOPPING_AFTER_LOOP",
                                    "PLAYLIST_STOPPING_NOW", "PLAYLIST_STOPPED" }) {
            Json::Value c;
            c["name"] = preset;
            c["command"] = "Record";
            c["args"].append(std::string("preset ") + preset + " %PLAYLIST_NAME%");
            commands.append(c);
        }
        Json::Value file;
        file["commands"] = commands;
        zuvtest::writeFile(media.file("config/commandPresets.json"), SaveJsonToString(file));
        CommandManager::INSTANCE.LoadPresets();
    }

    // Waits until count words were recorded; returns those the presets recorded.
    Words presetsAfter(std::size_t count) {
        Words presets;
        for (const auto& w : recorder->waitFor(count)) {
            if (w.rfind("preset ", 0) == 0) {
                presets.push_back(w);
            }
        }
        return presets;
    }

    // The player's status and section after each step.
    struct Trace {
        int status;
        std::string section;
        std::string name;
        bool operator==(const Trace&) const = default;
        friend void PrintTo(const Trace& t, std::ostream* os) {
            *os << "{" << t.status << ", " << t.section << ", " << t.name << "}";
        }
    };
    Trace now() {
        std::string section = playlist ? playlist->GetCurrentSectionName() : "";
        return { Player::INSTANCE.GetStatus(), section, Player::INSTANCE.GetPlaylistName() };
    }
};

TEST_F(PlaylistStop, StopGracefullyWhileIdleDoesNothing) {
    writeStopPresets();
    LogCapture log(media);
    for (int afterLoop : { 0, 1 }) {
        Player::INSTANCE.StopGracefully(0, afterLoop);
        EXPECT_EQ(0, Player::INSTANCE.GetStatus());
        step(2);
        EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    }
    EXPECT_EQ(std::string::npos, log.text().find("outside of section")) << log.text();

    // Presets run in order: a playlist played afterwards shows that no stop
    // was announced before it.
    writePlaylist("p", playlistOf("p", Json::Value(), list({ rec("a") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("p");
    runUntilIdle();
    EXPECT_EQ((Words{ "preset PLAYLIST_STARTED p", "preset PLAYLIST_STOPPED p" }), presetsAfter(3));
}

// A schedule's graceful end reached while a button-inserted playlist plays:
// the inserted one ends, then the show finishes its entry and its lead-out.
TEST_F(PlaylistStop, GracefulStopDuringAnInsertedPlaylistFinishesTheShow) {
    writeStopPresets();
    writePlaylist("show", playlistOf("show", Json::Value(), list({ pause(10), rec("m2") }), list({ rec("o1") }), 1));
    writePlaylist("ins", playlistOf("ins", Json::Value(), list({ pause(5) }), Json::Value()));
    Player::INSTANCE.StartPlaylist("show");
    clock.advanceSeconds(2);
    step();
    Player::INSTANCE.InsertPlaylistImmediate("ins", -1, -1);
    step();
    ASSERT_EQ((Trace{ PLAYER_PLAYING, "MainPlaylist", "ins" }), now());

    Player::INSTANCE.StopGracefully(0, 0);
    EXPECT_EQ((Trace{ PLAYER_STOPPING_GRACEFULLY, "MainPlaylist", "ins" }), now());
    clock.advanceSeconds(6);
    step();
    // The show's paused entry plays its remaining 8 seconds, then the lead-out.
    EXPECT_EQ((Trace{ PLAYER_STOPPING_GRACEFULLY, "MainPlaylist", "show" }), now());
    clock.advanceSeconds(9);
    step();
    EXPECT_EQ((Trace{ PLAYER_STOPPING_GRACEFULLY, "LeadOut", "show" }), now());
    runUntilIdle(20);
    EXPECT_EQ(PLAYER_IDLE, Player::INSTANCE.GetStatus());

    EXPECT_EQ((Words{ "preset PLAYLIST_STARTED show", "preset PLAYLIST_STARTED ins",
                      "preset PLAYLIST_STOPPING_GRACEFULLY ins", "preset PLAYLIST_STOPPING_GRACEFULLY show",
                      "preset PLAYLIST_STOPPED ins", "preset PLAYLIST_STOPPED show" }),
              presetsAfter(7));
    Words p = played();
    EXPECT_EQ(std::find(p.begin(), p.end(), "m2"), p.end());
    EXPECT_NE(std::find(p.begin(), p.end(), "o1"), p.end());
}

// A playlist inserted at once while the show winds down after a graceful
// stop: the show keeps its stop and ends with its lead-out after the insert.
TEST_F(PlaylistStop, InsertDuringAGracefulStopKeepsTheStop) {
    writePlaylist("show", playlistOf("show", Json::Value(), list({ pause(10), rec("m2") }), list({ rec("o1") }), 1));
    writePlaylist("ins", playlistOf("ins", Json::Value(), list({ pause(5) }), Json::Value()));
    Player::INSTANCE.StartPlaylist("show");
    clock.advanceSeconds(2);
    step();
    Player::INSTANCE.StopGracefully(0, 0);
    Player::INSTANCE.InsertPlaylistImmediate("ins", -1, -1);
    EXPECT_EQ((Trace{ PLAYER_PAUSED, "MainPlaylist", "show" }), now());
    step();
    EXPECT_EQ((Trace{ PLAYER_PLAYING, "MainPlaylist", "ins" }), now());
    clock.advanceSeconds(6);
    step();
    EXPECT_EQ((Trace{ PLAYER_STOPPING_GRACEFULLY, "MainPlaylist", "show" }), now());
    clock.advanceSeconds(9);
    step();
    EXPECT_EQ((Trace{ PLAYER_STOPPING_GRACEFULLY, "LeadOut", "show" }), now());
    runUntilIdle(20);
    EXPECT_EQ(PLAYER_IDLE, Player::INSTANCE.GetStatus());
    EXPECT_EQ((Words{ "o1" }), played());
}

// A playlist-event plug-in that notes each playlist callback's action.
class CallbackProbe : public ZUVPlugins::Plugin, public ZUVPlugins::PlaylistEventPlugin {
public:
    explicit CallbackProbe(Words& j) : ZUVPlugins::Plugin("probe"), journal(j) {}
    void mediaCallback(const Json::Value&, const MediaDetails&) override {}
    void playlistCallback(const Json::Value&, const std::string& action, const std::string& section,
                          int item) override {
        journal.push_back(action + " " + section + " " + std::to_string(item));
    }
    Words& journal;
};

// Each way of stopping announces itself with its own preset and then
// PLAYLIST_STOPPED; the plug-ins hear the start first and the stop once.
TEST_F(PlaylistStop, EachStopIsAnnouncedToPresetsAndPlugins) {
    writeStopPresets();
    Words callbacks;
    PluginManager::INSTANCE.addPlugin(new CallbackProbe(callbacks));
    struct Case {
        const char* name;
        void (*stop)();
        const char* preset;
        bool leadOut; // the stop lets the lead-out play
    } cases[] = {
        { "now", [] { Player::INSTANCE.StopNow(0); }, "PLAYLIST_STOPPING_NOW", false },
        { "gracefully", [] { Player::INSTANCE.StopGracefully(0, 0); }, "PLAYLIST_STOPPING_GRACEFULLY", true },
        { "after the loop", [] { Player::INSTANCE.StopGracefully(0, 1); }, "PLAYLIST_STOPPING_AFTER_LOOP", true },
    };
    size_t words = 0;
    Words expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        callbacks.clear();
        writePlaylist("p", playlistOf("p", Json::Value(), list({ pause(5) }), list({ rec("o") }), 1));
        Player::INSTANCE.StartPlaylist("p");
        step();
        c.stop();
        clock.advanceSeconds(6);
        runUntilIdle(20);
        EXPECT_EQ(PLAYER_IDLE, Player::INSTANCE.GetStatus());
        words += c.leadOut ? 4 : 3;
        for (const char* p : { "PLAYLIST_STARTED", c.preset, "PLAYLIST_STOPPED" }) {
            expected.push_back(std::string("preset ") + p + " p");
        }
        EXPECT_EQ(expected, presetsAfter(words));
        Words p = played();
        EXPECT_EQ(c.leadOut, std::find(p.begin(), p.end(), "o") != p.end());
        ASSERT_FALSE(callbacks.empty());
        EXPECT_EQ("start MainPlaylist 0", callbacks.front());
        const auto stops = std::count_if(callbacks.begin(), callbacks.end(),
                                         [](const std::string& a) { return a.rfind("stop ", 0) == 0; });
        EXPECT_EQ(1, stops);
    }
    PluginManager::INSTANCE.Cleanup();
}

} // namespace
