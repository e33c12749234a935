// The topics a playlist publishes and the deprecated topics it answers.
#include "player/PlaylistTestSupport.h"

#include <mutex>

#include "Events.h"
#include "Player.h"
#include "Playlist.h"

using zuvtest::PlaylistTest;

namespace {

// Keeps each published message as "topic=data" so that a test can look for it. The callback
// methods are empty because the tests call Events::InvokeCallback themselves.
class RecordingTransport : public EventHandler {
public:
    bool Publish(const std::string& topic, const std::string& data) override {
        std::lock_guard lock(m);
        published.push_back(topic + "=" + data);
        return true;
    }
    // Forwards to the text overload, which takes the lock, so the value 1 is stored just like the
    // text "1".
    bool Publish(const std::string& topic, const int value) override { return Publish(topic, std::to_string(value)); }
    void RegisterCallback(const std::string&) override {}
    void RemoveCallback(const std::string&) override {}
    void PrepareForShutdown() override {}

    // Matches the whole entry anywhere in the history, so it shows that a message was sent, not
    // when or whether it was the last.
    bool saw(const std::string& entry) {
        std::lock_guard lock(m);
        return std::find(published.begin(), published.end(), entry) != published.end();
    }
    void clear() {
        std::lock_guard lock(m);
        published.clear();
    }

    std::mutex m;
    std::vector<std::string> published;
};

class PlaylistTopics : public PlaylistTest {
protected:
    void SetUp() override {
        PlaylistTest::SetUp();
        // Added after the base SetUp, so the player's first Init runs without this transport; a
        // test that needs it there calls Init again.
        Events::AddEventHandler(&transport);
    }
    void TearDown() override {
        // The player stops while the transport is still registered. It must be removed before the
        // fixture, which holds it as a member, is destroyed.
        PlaylistTest::TearDown();
        Events::RemoveEventHandler(&transport);
    }
    RecordingTransport transport;
};

TEST_F(PlaylistTopics, PublishesStartSectionsAndIdle) {
    writePlaylist("t", playlistOf("t", list({ rec("a") }), list({ rec("b") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("t", 1);
    EXPECT_TRUE(transport.saw("playlist/name/status=t"));
    EXPECT_TRUE(transport.saw("playlist/repeat/status=1"));
    EXPECT_TRUE(transport.saw("status=playing"));
    EXPECT_TRUE(transport.saw("playlist/section/status=LeadIn"));
    EXPECT_TRUE(transport.saw("playlist/sectionPosition/status=0"));
    // One step is enough to finish the single lead-in entry and enter the main section.
    step();
    EXPECT_TRUE(transport.saw("playlist/section/status=MainPlaylist"));
    Player::INSTANCE.StopNow(1);
    // No step comes between StopNow and these checks, so the stop itself must publish the idle
    // status, the empty name and the repeat of 0.
    EXPECT_TRUE(transport.saw("status=idle"));
    EXPECT_TRUE(transport.saw("playlist/name/status="));
    EXPECT_TRUE(transport.saw("playlist/repeat/status=0"));
}

TEST_F(PlaylistTopics, DeprecatedTopicsReachThePlaylistThatPlays) {
    // Two pauses give sectionPosition a valid entry 1 to jump to, and as the clock stands still,
    // neither ends by itself.
    writePlaylist("t", playlistOf("t", Json::Value(), list({ pause(10), pause(10) }), Json::Value()));
    writePlaylist("u", playlistOf("u", Json::Value(), list({ pause(10) }), Json::Value()));
    // The player registers them when a transport is there at its start.
    Player::INSTANCE.Init();
    Player::INSTANCE.StartPlaylist("t");
    Events::InvokeCallback("/playlist/repeat/set", "/playlist/repeat/set", "1");
    // The file has repeat 0 and the start passes none, so the 1 can only come from the topic.
    EXPECT_EQ(1, Player::INSTANCE.GetRepeat());
    Events::InvokeCallback("/playlist/sectionPosition/set", "/playlist/sectionPosition/set", "1");
    EXPECT_TRUE(transport.saw("playlist/position/status=1"));
    Events::InvokeCallback("/playlist/name/set", "/playlist/name/set", "u");
    EXPECT_EQ("u", Player::INSTANCE.GetPlaylistName());
}

} // namespace
