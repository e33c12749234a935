// Stopping playlists: the status and sections over time, and the stop
// presets that announce it.
#include "playlist/PlaylistTestSupport.h"

#include "Player.h"
#include "commands/Commands.h"
#include "common.h"
#include "playlist/Playlist.h"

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
        for (const auto& w : recorder->waitFor(count))
            if (w.rfind("preset ", 0) == 0)
                presets.push_back(w);
        return presets;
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

} // namespace
